// Node power state changes against the power command's stand-in: the rules
// and reasons, the record of a change, the suspension of idle nodes with its
// reports to the central manager, the wait for woken nodes, the wake after a
// policy change, the list of nodes in S3, running steps that keep a node
// awake, and a woken node's own report (257).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "PowerKit.h"
#include "fwork/InetListenInfo.h"
#include "job/JobStateChangeRmEvent.h"
#include "job/Node.h"
#include "resmgr/PowerPolicyManager.h"
#include "resmgr/ResMgrStep.h"
#include "standins/peer/PeerConnection.h"
#include "thread/LockTrace.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"
#include "util/PowerClock.h"

namespace {

using powerkit::PowerFixture;
using powerkit::Report;

// Matches the text anywhere in the log, so an expectation that must pin the end of a message
// carries the closing newline in its text.
bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// Inserts the names one by one in the order given. The tests compare node lists in order, so a
// list built here must not be sorted on the way.
Vector<string> vec(const std::vector<std::string>& names) {
    Vector<string> v(0, 5);
    for (const std::string& n : names) v.insert(string(n.c_str()));
    return v;
}

// Copies the names out, so the result stays usable after the Vector is changed or deleted, and two
// lists can be compared whole, order included.
std::vector<std::string> plain(const Vector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.emplace_back(v[i].data());
    return out;
}

// Sleeps of the power clock are counted, not slept.
std::atomic<int> g_sleeps{0};
// Ignores the length asked for and counts calls only, so an expected number of sleeps is a number
// of calls and not of seconds.
void countSleep(int) { g_sleeps.fetch_add(1); }

// Adds job steps and the power clock to the base fixture. A step made by runStep sits in the
// daemon's step tree and in steps_, and the test owns one reference to it until TearDown.
// suspendIdle runs a suspension and hands back what it logged.
class PowerState : public PowerFixture {
protected:
    void SetUp() override {
        PowerFixture::SetUp();
        // A fatal failure in the base SetUp only returns from that function. Without this check
        // probe() would run on a fixture that was not fully set up.
        if (HasFatalFailure()) return;
        probe();
    }
    void TearDown() override {
        // The clock's functions are shared by the whole process, so a fake time or sleep left in
        // place would carry over into the next test.
        PowerClock::set(nullptr, nullptr);
        for (ResMgrStep* s : steps_) {
            // The key for the dequeue is read from the step itself, so the step leaves the tree
            // before the test's reference to it is dropped. The write lock keeps others from
            // walking the tree meanwhile.
            WRITE_LOCK(d_->global_steppath.lock, "global_steppath");
            d_->global_steppath.do_dequeue(&s->id());
            RELEASE_LOCK(d_->global_steppath.lock, "global_steppath");
            s->rel_ref("test");
        }
        // The base goes last because the loop above still uses the daemon through d_.
        PowerFixture::TearDown();
    }
    // A step in the tree whose one node holds the machine.
    ResMgrStep* runStep(const char* id, Step::state_code state, QvMachine* m) {
        // Takes the test's own reference first, then sets id, state and node, and enqueues the
        // step last. Whoever walks the tree therefore never meets a step without its state or
        // machine. The reference is given back in TearDown, or by a test that empties steps_
        // itself.
        auto* s = new ResMgrStep();
        s->get_ref("test");
        s->id(id);
        s->insertState(state);
        auto* node = new Node();
        UiLink<QvMachine>* link = nullptr;
        node->addMachine(*m, link);
        s->addNode(node);
        // The write lock matters even in a test: one test adds a step while a suspension is
        // running on another thread.
        WRITE_LOCK(d_->global_steppath.lock, "global_steppath");
        d_->global_steppath.do_enqueue(s, &s->id());
        RELEASE_LOCK(d_->global_steppath.lock, "global_steppath");
        steps_.push_back(s);
        return s;
    }
    // switchPowerState over the nodes, its log.
    std::string suspendIdle(const std::vector<std::string>& names) {
        // The capture starts before the call and is taken after it returns, so the text covers the
        // whole suspension, both ordinary and full debug messages.
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        switchPowerState(new Vector<string>(vec(names)));
        return log.take();
    }
    std::vector<ResMgrStep*> steps_;
};

// checkNodeState answers 0 when the change may go ahead and otherwise a code that getReason turns
// into words. For example, a wake of a node in PowerWorking gives 7, and entry 7 below reads "in
// the working state". The last three rows show that an operation other than suspend and wake gives
// 0 whatever the state tried, even PowerOff.
TEST_F(PowerState, WhetherANodeMayChangeAndWhyNot) {
    const struct {
        int op, state, code;
    } rows[] = {
        {POWER_SUSPEND, PowerWorking, 0},  {POWER_WAKE, PowerWorking, 7},    {POWER_SUSPEND, PowerAutoS3, 2},
        {POWER_WAKE, PowerAutoS3, 0},      {POWER_SUSPEND, PowerManualS3, 3}, {POWER_WAKE, PowerManualS3, 0},
        {POWER_SUSPEND, PowerStateW2S, 4}, {POWER_WAKE, PowerStateW2S, 4},   {POWER_SUSPEND, PowerStateS2W, 5},
        {POWER_WAKE, PowerStateS2W, 5},    {POWER_SUSPEND, PowerError, 8},   {POWER_WAKE, PowerError, 8},
        {POWER_SUSPEND, PowerOff, 10},     {POWER_WAKE, PowerOff, 10},       {POWER_SUSPEND, PowerUnknown, 6},
        {POWER_WAKE, PowerUnknown, 6},     {POWER_SUSPEND, 0, 6},            {POWER_WAKE, 3, 6},
        {2, PowerWorking, 0},              {2, PowerOff, 0},                 {-1, 0, 0},
    };
    for (const auto& r : rows)
        EXPECT_EQ(d_->checkNodeState(r.op, r.state), r.code) << "op " << r.op << " state " << r.state;

    const char* unknown = "in the unknown state";
    // Indexed by reason code. Codes 1, 9 and 11 come from none of the rows above, yet they have
    // texts of their own; 0, 6 and 12 share the unknown text.
    const char* texts[] = {unknown,
                           "has running jobs",
                           "in the standby state (by policy)",
                           "in the standby state (by command)",
                           "in the pending state (working to standby)",
                           "in the pending state (standby to working)",
                           unknown,
                           "in the working state",
                           "in the error state (need to reboot)",
                           "Quarv_startd is down",
                           "in the power off state",
                           "too many suspend times",
                           unknown};
    for (int code = 0; code <= 12; ++code) {
        // The string starts with other text, so a getReason that appended, or left it alone for
        // some code, would fail the comparison.
        string t("previous");
        d_->getReason(code, t);
        EXPECT_EQ(std::string(t.data()), texts[code]) << code;
    }
    string t;
    // A negative code must fall back to the unknown text and not be used as an index.
    d_->getReason(-3, t);
    EXPECT_EQ(std::string(t.data()), unknown);
}

// The rows run in order on one machine, so each starts from the list the row before left.
// PowerAutoS3 puts the node in the list, PowerStateS2W keeps it there because it is not awake yet,
// and PowerWorking takes it out. PowerManualS3 adds it again, PowerError keeps it, and PowerOff
// after PowerWorking does not add it.
TEST_F(PowerState, ARecordedChangeSetsPendingOnlyWhileUnderWayAndKeepsTheS3List) {
    d_->capping = true;
    const struct {
        PowerStates state;
        bool pending;
        bool in_s3_list;
    } rows[] = {
        {PowerStateW2S, true, false}, {PowerAutoS3, false, true},   {PowerStateS2W, true, true},
        {PowerWorking, false, false}, {PowerManualS3, false, true}, {PowerError, false, true},
        {PowerWorking, false, false}, {PowerOff, false, false},
    };
    QvMachine* m = machine("pwa.pw.test");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.state);
        // The flag is first set to the opposite of what is expected, so the check passes only if
        // the call itself wrote it.
        m->PendingState(!r.pending);
        // The second name belongs to no node the test sets up. It shows that a name like that does
        // not stop the change for the other one.
        d_->chg_power_state(vec({"pwa.pw.test", "nosuch.pw.test"}), r.state);
        EXPECT_EQ(m->PowerFlags(), r.state);
        EXPECT_EQ(m->PendingState(), r.pending);
        EXPECT_EQ(d_->S3nodelist.find(string("pwa.pw.test")) != 0, r.in_s3_list);
    }
    // Without capping the list is left alone.
    d_->capping = false;
    // PowerAutoS3 is the state that added the node in the rows above, and the last row left the
    // list empty. A size of 0 here therefore shows that the list was not touched.
    d_->chg_power_state(vec({"pwa.pw.test"}), PowerAutoS3);
    EXPECT_EQ(d_->S3nodelist.size(), 0);
}

// Each node is held back by a different cause, so each log line can be traced to one check: a
// running step, the policy "off", a standby state, a startd that is down, a policy without a
// manager, and a name without a machine.
TEST_F(PowerState, IdleNodesInRangeAreSuspendedAndTheOthersSayWhy) {
    machine("pwa.pw.test")->set_power_management_policy("all");
    machine("pwb.pw.test")->set_power_management_policy("off");
    machine("pwc.pw.test")->PowerFlags(PowerAutoS3);
    machine("pwd.pw.test")->set_startd_state("Down");
    runStep("pwx.1.0", Step::STATE_RUNNING, machine("pwa.pw.test"));
    // A named policy without a manager is out of range.
    QvMachine* e = machine("pwe.pw.test");
    // The state and the startd are set to values that would allow a suspension, which leaves the
    // policy as the only thing that holds this node back.
    e->PowerFlags(PowerWorking);
    e->set_startd_state("Idle");
    e->set_power_management_policy("0 8 * * 1-5 60");

    // Reports are counted from here on, so what setting up the fixture may have reported does not
    // matter.
    const size_t before = reportCount();
    const std::string text = suspendIdle({"pwa.pw.test", "pwb.pw.test", "pwc.pw.test", "pwd.pw.test", "pwe.pw.test", "pwz"});
    EXPECT_TRUE(has(text, ": 1 jobs are running on node pwa.pw.test.\n")) << text;
    EXPECT_TRUE(has(text, ": node pwb.pw.test is out of the time range.\n")) << text;
    EXPECT_TRUE(has(text, ": node pwc.pw.test can not be suspended due to in the standby state (by policy).\n")) << text;
    EXPECT_TRUE(has(text, ": node pwd.pw.test can not be suspended due to Quarv_startd is down.\n")) << text;
    EXPECT_TRUE(has(text, ": node pwe.pw.test is out of the time range.\n")) << text;
    // The number in brackets is the zero-based place in the list, so the sixth name shows as 5.
    // The text (nil) is how glibc prints a null pointer, here for a name that has no machine.
    EXPECT_TRUE(has(text, ": [5] name = pwz, (nil).\n")) << text;
    // Nobody was a candidate: no command and no report.
    EXPECT_EQ(journal(), "");
    EXPECT_EQ(reportCount(), before);
    EXPECT_EQ(machine("pwa.pw.test")->PowerFlags(), PowerWorking);
    EXPECT_EQ(machine("pwb.pw.test")->PowerFlags(), PowerWorking);

    // Once the step has ended the idle node with "all" goes to S3.
    steps_.back()->insertState(Step::STATE_COMPLETED);
    const std::string second = suspendIdle({"pwa.pw.test", "pwb.pw.test"});
    // A suspension that goes through gives two reports: the pending state before the outcome is
    // known, then the final state.
    const std::vector<Report> got = reports(before, 2);
    ASSERT_EQ(got.size(), 2u) << second;
    EXPECT_EQ(got[0].nodes, (std::vector<std::string>{"pwa.pw.test"}));
    EXPECT_EQ(got[0].states, (std::vector<int>{PowerStateW2S}));
    EXPECT_EQ(got[1].nodes, (std::vector<std::string>{"pwa.pw.test"}));
    EXPECT_EQ(got[1].states, (std::vector<int>{PowerAutoS3}));
    EXPECT_EQ(machine("pwa.pw.test")->PowerFlags(), PowerAutoS3);
    EXPECT_FALSE(machine("pwa.pw.test")->PendingState());
    // The command is given the short name, without the domain that the daemon's own lists carry.
    EXPECT_TRUE(has(journal(), "op=suspend nodes=pwa option= exit=0\n")) << journal();
}

// Both rows start from the same three working nodes. When the command fails as a whole, all of
// them go back to PowerWorking. When one node is in error, only that node becomes PowerError and
// its neighbours still reach PowerAutoS3.
TEST_F(PowerState, FailedSuspendsReportTheCandidatesInTheirOrder) {
    const std::vector<std::string> three = {"pwa.pw.test", "pwb.pw.test", "pwc.pw.test"};
    const struct {
        const char* name;
        const char* error_node;
        const char* fail;
        std::vector<int> final_states;
    } rows[] = {
        {"whole failure", nullptr, "controller down", {PowerWorking, PowerWorking, PowerWorking}},
        {"one node in error", "pwb", nullptr, {PowerAutoS3, PowerError, PowerAutoS3}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        for (const std::string& n : three) {
            machine(n)->PowerFlags(PowerWorking);
            std::filesystem::remove(state_dir() / "error" / n.substr(0, 3));
        }
        // Removing a file that is not there is no error for std::filesystem::remove, so the first
        // row needs no special case.
        std::filesystem::remove(state_dir() / "fail");
        if (r.error_node) standin(std::string("error/") + r.error_node, "Error: stuck in BIOS");
        if (r.fail) standin("fail", r.fail);
        const size_t before = reportCount();
        suspendIdle(three);
        const std::vector<Report> got = reports(before, 2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].nodes, three);
        EXPECT_EQ(got[0].states, (std::vector<int>{PowerStateW2S, PowerStateW2S, PowerStateW2S}));
        // The second report names the nodes in the order of the first, even where their results
        // differ, so that states[i] belongs to nodes[i].
        EXPECT_EQ(got[1].nodes, three);
        EXPECT_EQ(got[1].states, r.final_states);
        for (size_t i = 0; i < three.size(); ++i) {
            EXPECT_EQ(machine(three[i])->PowerFlags(), r.final_states[i]) << three[i];
            EXPECT_FALSE(machine(three[i])->PendingState()) << three[i];
        }
    }
}

// A node already on its way to standby must not get a second suspend command. The reason is logged
// and the command's journal stays empty.
TEST_F(PowerState, ASecondRunFindsTheNodePendingAndLeavesIt) {
    machine("pwa.pw.test")->PowerFlags(PowerStateW2S);
    const std::string text = suspendIdle({"pwa.pw.test"});
    EXPECT_TRUE(has(text, "can not be suspended due to in the pending state (working to standby).\n")) << text;
    EXPECT_EQ(journal(), "");
}

TEST_F(PowerState, NodesInsideTheirPolicyWindowAreSuspendedWithTenMinutesLeft) {
    // The policy's hours are read as local time, so the zone is fixed for the test. tzset makes
    // the C library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    // Monday 2026-12-28 08:45:00 UTC; the window opens at 08:00 for an hour.
    static const time_t monday0845 = 1798447500;
    // The policies are added at 07:45, before the window opens. The time is a static, so the
    // lambda can use it without a capture.
    PowerClock::set([] { return monday0845 - 3600; }, countSleep);
    for (const std::string& n : powerkit::nodes()) machine(n)->set_power_management_policy("0 8 * * 1-5 60");
    // Every node carries the policy text, but only pwa and pwb get a manager. That difference
    // decides the suspension at the end of the test.
    d_->power_policies.addNode(string("pwa.pw.test"), string("0 8 * * 1-5 60"), false, 0);
    d_->power_policies.addNode(string("pwb.pw.test"), string("0 8 * * 1-5 60"), false, 0);
    PowerPolicyManager* pm = d_->power_policies.findMachinePMO(string("pwa.pw.test"));
    ASSERT_NE(pm, nullptr);
    const struct {
        time_t at;
        int dec;
        int in;
    } rows[] = {
        {monday0845, 600, 1}, {monday0845 + 360, 600, 0}, {monday0845 + 900, 0, 1}, {monday0845 + 901, 0, 0},
        {monday0845 - 2700 - 1, 0, 0},
    };
    // The third argument moves the end of the window forward. With 600 the window ends at 08:50,
    // so 08:45 is inside and 08:51 is outside. With 0 it ends at 09:00: that second still counts,
    // the one after does not. The last row is 07:59:59, one second before the opening.
    for (const auto& r : rows) EXPECT_EQ(d_->check_in_time_range(pm, r.at, r.dec), r.in) << r.at;
    // No manager gives -1, which is neither inside nor outside. A caller has to compare with 1,
    // because -1 would also count as true.
    EXPECT_EQ(d_->check_in_time_range(nullptr, monday0845, 0), -1);

    // At 08:45 a quarter of an hour is left, more than the ten minutes needed, so pwa is a
    // candidate. pwc has the same policy text but no manager and stays awake.
    PowerClock::set([] { return monday0845; }, countSleep);
    const size_t before = reportCount();
    suspendIdle({"pwa.pw.test", "pwc.pw.test"});
    const std::vector<Report> got = reports(before, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].nodes, (std::vector<std::string>{"pwa.pw.test"}));
    EXPECT_EQ(machine("pwc.pw.test")->PowerFlags(), PowerWorking);
    // The zone belongs to the whole process, so it is put back for the tests that follow.
    unsetenv("TZ");
    tzset();
}

// chk_wakeup_timeout returns the nodes that did not come back and takes them out of the list it
// was given. With a wait of 0 it does not look: pwb is still waking, yet nothing is missing and
// nobody sleeps. With 3 it sleeps three times and then moves pwb to the missing. A name without a
// record uses up the whole wait but stays in the given list.
TEST_F(PowerState, TheWakeWaitPollsOnceASecondForTheWaitTime) {
    PowerClock::set(nullptr, countSleep);
    // A node that comes back, one that never does, one without a record.
    machine("pwa.pw.test")->PowerFlags(PowerWorking);
    machine("pwb.pw.test")->PowerFlags(PowerStateS2W);
    const struct {
        int wait;
        std::vector<std::string> given, missing, left;
        int sleeps;
    } rows[] = {
        {0, {"pwa.pw.test", "pwb.pw.test"}, {}, {"pwa.pw.test", "pwb.pw.test"}, 0},
        {3, {"pwa.pw.test", "pwb.pw.test", "pwz"}, {"pwb.pw.test"}, {"pwa.pw.test", "pwz"}, 3},
        {3, {"pwa.pw.test"}, {}, {"pwa.pw.test"}, 0},
        {2, {"pwz"}, {}, {"pwz"}, 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.wait);
        // The setting is shared with the daemon's own code, so even the test writes it under its
        // lock.
        WRITE_LOCK(d_->settings_lock, "settings");
        d_->_settings.resume_wait_time = r.wait;
        RELEASE_LOCK(d_->settings_lock, "settings");
        g_sleeps = 0;
        Vector<string> nodes = vec(r.given);
        LogCapture log(D_FULLDEBUG);
        Vector<string>* missing = d_->chk_wakeup_timeout(nodes);
        const std::string text = log.take();
        EXPECT_EQ(plain(*missing), r.missing);
        EXPECT_EQ(plain(nodes), r.left);
        EXPECT_EQ(g_sleeps.load(), r.sleeps);
        // The message goes by the empty result alone, so it also appears for a wait of 0 and for a
        // name without a record.
        if (r.missing.empty()) {
            EXPECT_TRUE(has(text, "[EA]: All node were recovered.\n")) << text;
        }
        for (const std::string& n : r.missing)
            EXPECT_TRUE(has(text, "[EA]: node " + n + " was not recovered after " + std::to_string(r.wait) + " s.\n"));
        // The returned list belongs to the caller, even when it is empty.
        delete missing;
    }
}

// The first half shows that a list of working nodes causes neither a command nor a report. The
// second half mixes both kinds, and only the sleeping ones are sent the wake.
TEST_F(PowerState, APolicyChangeWakesOnlyTheSuspendedNodes) {
    const size_t before = reportCount();
    Vector<string> awake = vec({"pwa.pw.test", "pwb.pw.test"});
    d_->wakeUpNodesForReconfig(awake);
    EXPECT_EQ(journal(), "");
    EXPECT_EQ(reportCount(), before);

    machine("pwa.pw.test")->PowerFlags(PowerAutoS3);
    machine("pwc.pw.test")->PowerFlags(PowerManualS3);
    // Set beforehand so that the check further down shows the wake clearing it.
    machine("pwc.pw.test")->PendingState(true);
    Vector<string> nodes = vec({"pwa.pw.test", "pwb.pw.test", "pwc.pw.test"});
    d_->wakeUpNodesForReconfig(nodes);
    const std::vector<Report> got = reports(before, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].nodes, (std::vector<std::string>{"pwa.pw.test", "pwc.pw.test"}));
    // After the wake command the nodes are recorded as PowerUnknown and not as working; the
    // command's success does not yet prove that they are up.
    EXPECT_EQ(got[0].states, (std::vector<int>{PowerUnknown, PowerUnknown}));
    EXPECT_EQ(machine("pwa.pw.test")->PowerFlags(), PowerUnknown);
    EXPECT_EQ(machine("pwb.pw.test")->PowerFlags(), PowerWorking);
    EXPECT_FALSE(machine("pwc.pw.test")->PendingState());
    EXPECT_TRUE(has(journal(), "op=wake nodes=pwa,pwc option= exit=0\n")) << journal();
}

// An add gives 0 for a new name and 1 for one already listed, which leaves the list as it was. A
// removal gives 0, or -1 when the name is not there.
TEST_F(PowerState, TheS3ListHoldsEachNameOnce) {
    EXPECT_EQ(d_->addToS3List(string("pwa.pw.test"), false), 0);
    EXPECT_EQ(d_->addToS3List(string("pwb.pw.test"), false), 0);
    EXPECT_EQ(d_->addToS3List(string("pwa.pw.test"), false), 1);
    EXPECT_EQ(plain(d_->S3nodelist), (std::vector<std::string>{"pwa.pw.test", "pwb.pw.test"}));
    EXPECT_EQ(d_->removeFromS3List(string("pwa.pw.test")), 0);
    EXPECT_EQ(d_->removeFromS3List(string("pwa.pw.test")), -1);

    // Two nodes by policy and one by command are gathered; pwb stays once.
    machine("pwa.pw.test")->PowerFlags(PowerAutoS3);
    machine("pwb.pw.test")->PowerFlags(PowerAutoS3);
    machine("pwc.pw.test")->PowerFlags(PowerManualS3);
    LogCapture log(D_FULLDEBUG);
    EXPECT_EQ(d_->gatherS3List(), 3);
    const std::string text = log.take();
    for (const char* n : {"pwa.pw.test", "pwb.pw.test", "pwc.pw.test"})
        EXPECT_TRUE(has(text, std::string("gatherS3List(): ") + n + " is in S3 state.\n")) << text;
    // pwb comes first because it was still in the list from before. pwa had been removed and is
    // added again behind it, and pwc follows.
    EXPECT_EQ(plain(d_->S3nodelist), (std::vector<std::string>{"pwb.pw.test", "pwa.pw.test", "pwc.pw.test"}));
}

// The name of a state does not tell how it counts: STATE_IDLE keeps the node awake while
// STATE_PENDING does not. One step goes through all the states, and hasRunningJob must agree with
// isRunningLike each time.
TEST_F(PowerState, RunningLikeStepsKeepTheirNodesAwake) {
    const struct {
        Step::state_code state;
        bool running;
    } rows[] = {
        {Step::STATE_IDLE, true},           {Step::STATE_PENDING, false},       {Step::STATE_STARTING, true},
        {Step::STATE_RUNNING, true},        {Step::STATE_COMPLETE_PENDING, true}, {Step::STATE_REJECT_PENDING, true},
        {Step::STATE_REMOVE_PENDING, true}, {Step::STATE_VACATE_PENDING, true}, {Step::STATE_COMPLETED, false},
        {Step::STATE_HOLD, false},          {Step::STATE_PREEMPT_PENDING, true}, {Step::STATE_RESUME_PENDING, true},
        {Step::STATE_MIGRATE_PENDING, false}, {Step::STATE_MIGRATE_TERMINATING, false},
    };
    QvMachine* m = machine("pwb.pw.test");
    ResMgrStep* s = runStep("pwy.1.0", Step::STATE_IDLE, m);
    for (const auto& r : rows) {
        s->insertState(r.state);
        EXPECT_EQ(d_->isRunningLike(s), r.running) << Step::stateName(r.state);
        EXPECT_EQ(d_->hasRunningJob(m), r.running ? 1 : 0) << Step::stateName(r.state);
    }
    EXPECT_FALSE(d_->isRunningLike(nullptr));
    EXPECT_EQ(d_->hasRunningJob(machine("pwc.pw.test")), 0);
}

// Each node's check walks the tree as it is at that call, with full
// debugging on (every step traced) and off: a tree of many steps where one
// node's only running step is among hundreds of others, another is held by
// a record of the same name outside the machine table, and a third has only
// steps that are not running.
TEST_F(PowerState, EachNodesRunningCheckFollowsTheTreeAtItsCall) {
    QvMachine* a = machine("pwa.pw.test");
    QvMachine* b = machine("pwb.pw.test");
    QvMachine* c = machine("pwc.pw.test");
    QvMachine* dn = machine("pwd.pw.test");
    // This record has the name of pwb but is not the one in the machine table. A running step on
    // it must still count for pwb, so the match has to be by name and not by pointer.
    auto* twin = new QvMachine("pwb.pw.test");
    twin->get_ref("test");
    const Step::state_code quiet[] = {Step::STATE_COMPLETED, Step::STATE_PENDING, Step::STATE_HOLD,
                                      Step::STATE_MIGRATE_PENDING};
    // Even numbers go to pwc and odd ones to pwd, 200 steps each. So pwc gets only completed and
    // held steps, pwd only pending and migrate-pending ones, and none of them may count as
    // running.
    for (int i = 0; i < 400; ++i)
        runStep(("pwt." + std::to_string(i) + ".0").c_str(), quiet[i % 4], i % 2 == 0 ? c : dn);
    ResMgrStep* on_a = runStep("pwt.200.1", Step::STATE_RUNNING, a);
    ResMgrStep* on_twin = runStep("pwt.9999.0", Step::STATE_COMPLETED, twin);
    for (const uint64_t mask : {D_ALWAYS, D_ALWAYS | D_FULLDEBUG}) {
        SCOPED_TRACE(mask);
        LogCapture log(mask);
        // The round before left both states changed, so each round sets its starting point again.
        on_a->insertState(Step::STATE_RUNNING);
        on_twin->insertState(Step::STATE_COMPLETED);
        EXPECT_EQ(d_->hasRunningJob(a), 1);
        EXPECT_EQ(d_->hasRunningJob(b), 0);
        EXPECT_EQ(d_->hasRunningJob(c), 0);
        EXPECT_EQ(d_->hasRunningJob(dn), 0);
        // Between two checks the tree changes: the next check sees it.
        on_a->insertState(Step::STATE_COMPLETED);
        on_twin->insertState(Step::STATE_STARTING);
        EXPECT_EQ(d_->hasRunningJob(a), 0);
        EXPECT_EQ(d_->hasRunningJob(b), 1);
        EXPECT_EQ(d_->hasRunningJob(c), 0);
        // A step that leaves the tree no longer counts.
        WRITE_LOCK(d_->global_steppath.lock, "global_steppath");
        // The step leaves the tree but not memory: the reference taken in runStep keeps it alive
        // until it is put back below.
        d_->global_steppath.do_dequeue(&on_twin->id());
        RELEASE_LOCK(d_->global_steppath.lock, "global_steppath");
        EXPECT_EQ(d_->hasRunningJob(b), 0);
        WRITE_LOCK(d_->global_steppath.lock, "global_steppath");
        d_->global_steppath.do_enqueue(on_twin, &on_twin->id());
        RELEASE_LOCK(d_->global_steppath.lock, "global_steppath");
        const std::string text = log.take();
        // Shows that the two rounds really differ: the trace of each step is written only with
        // full debugging on.
        EXPECT_EQ(has(text, "name = pwb.pw.test, ma = "), (mask & D_FULLDEBUG) != 0) << text;
    }
    // The steps go before the record they name.
    for (ResMgrStep* s : steps_) {
        WRITE_LOCK(d_->global_steppath.lock, "global_steppath");
        d_->global_steppath.do_dequeue(&s->id());
        RELEASE_LOCK(d_->global_steppath.lock, "global_steppath");
        s->rel_ref("test");
    }
    steps_.clear();
    twin->rel_ref("test");
}

// Without full debugging one walk of the tree answers the nodes of a
// suspension while the tree stays as it was. The run is held at the third
// node's lock while a step starts there and the last node's step ends: the
// nodes checked after the changes see them.
TEST_F(PowerState, ASuspensionSeesTheTreeAsItIsAtEachNodesCheck) {
    QvMachine* a = machine("pwa.pw.test");
    QvMachine* c = machine("pwc.pw.test");
    QvMachine* dn = machine("pwd.pw.test");
    for (int i = 0; i < 50; ++i) runStep(("pwq." + std::to_string(i) + ".0").c_str(), Step::STATE_COMPLETED, a);
    runStep("pwq.d.0", Step::STATE_RUNNING, dn);
    // Without D_FULLDEBUG, so that the suspension goes the way in which one walk of the tree
    // serves several nodes.
    LogCapture log(D_ALWAYS);
    // The run takes the nodes in order and stops at this lock, with pwa and pwb already handled
    // and pwc and pwd still to come.
    lockMachine(c, "test");
    std::thread run([] { switchPowerState(new Vector<string>(vec(powerkit::nodes()))); });
    bool passed = false;
    // Waits for at most 2000 turns of 10 ms, about 20 seconds. Once pwb is in PowerStateW2S the
    // run has passed it.
    for (int i = 0; i < 2000 && !passed; ++i) {
        passed = machine("pwb.pw.test")->PowerFlags() == PowerStateW2S;
        if (!passed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An expectation and not an assertion: leaving here would keep the machine locked and destroy
    // a thread that has not been joined, which ends the whole process.
    EXPECT_TRUE(passed);
    EXPECT_EQ(a->PowerFlags(), PowerStateW2S);
    runStep("pwq.c.0", Step::STATE_RUNNING, c);
    qvr_state_change_event_data_t data{};
    // The id needs memory of its own because the event takes a plain char pointer, which a string
    // literal does not give.
    std::string id = "pwq.d.0@pwsched";
    data.job_step_state = QVR_STATE_COMPLETED;
    data.job_step_id = id.data();
    EXPECT_EQ(d_->changeStepState(&data), 0);
    unlockMachine(c, "test");
    run.join();
    EXPECT_EQ(a->PowerFlags(), PowerAutoS3);
    EXPECT_EQ(machine("pwb.pw.test")->PowerFlags(), PowerAutoS3);
    EXPECT_EQ(c->PowerFlags(), PowerWorking);
    EXPECT_EQ(dn->PowerFlags(), PowerAutoS3);
    // One command names the three nodes. pwc is missing since its step started before its check,
    // and pwd is in since its step ended before its own.
    EXPECT_TRUE(has(journal(), "op=suspend nodes=pwa,pwb,pwd option= exit=0\n")) << journal();
}

TEST_F(PowerState, AWokenNodesReportEndsItsWake) {
    // The commands are registered before the listener starts, so no connection can arrive for a
    // command that is not known yet.
    d_->registerCommands();
    auto* li = new InetListenInfo(0, "test");
    ASSERT_EQ(d_->startListener(li), 0);
    // The listener was asked for port 0, so the system picks a free one, and the number is known
    // only after the start.
    const int port = li->port();
    const struct {
        PowerStates before, after;
        bool reported;
    } rows[] = {
        {PowerStateS2W, PowerWorking, true},
        {PowerAutoS3, PowerAutoS3, false},
        {PowerWorking, PowerWorking, false},
    };
    QvMachine* m = machine("pwb.pw.test");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.before);
        m->PowerFlags(r.before);
        // Set in each row, so that in the first one the cleared flag can only come from the node's
        // report.
        m->PendingState(true);
        const size_t before = reportCount();
        LogCapture log(D_FULLDEBUG);
        auto conn = PeerConnection::tcp("127.0.0.1", port, "127.0.0.162", 20);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->send(Outgoing(SendPowerModeCmd).from(QV_XactStartd).to(QV_XactResd).put([](QvStream& s) {
            string n("pwb.pw.test");
            return s.route(n) != 0;
        })));
        conn->endOfTransmission();
        // The report is handled apart from the test. Waiting for the handler's last message, for
        // about 20 seconds at most, keeps the checks below from looking too early.
        for (int i = 0; i < 2000 && !has(log.text(), "SendPowerModeCmdInboundTransaction: leave.\n"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string text = log.take();
        ASSERT_TRUE(has(text, "SendPowerModeCmdInboundTransaction: leave.\n")) << text;
        EXPECT_EQ(m->PowerFlags(), r.after);
        if (r.reported) {
            EXPECT_FALSE(m->PendingState());
            EXPECT_EQ(m->previousPowerFlags(), PowerStateS2W);
            const std::vector<Report> got = reports(before, 1);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].nodes, (std::vector<std::string>{"pwb.pw.test"}));
            EXPECT_EQ(got[0].states, (std::vector<int>{PowerWorking}));
        } else {
            // A node that was not being woken keeps its state: the handler says so in the log and
            // sends nothing to the central manager.
            EXPECT_TRUE(has(text, "Keep the current power state")) << text;
            EXPECT_EQ(reportCount(), before);
        }
    }
}

}  // namespace
