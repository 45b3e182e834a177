// The timed power policies at work, on a set clock in UTC far from the real
// one (the queue's own timer never finds these entries due): entries
// processed directly with the threads they start, the window checks, the
// first events at start-up, the one-minute check through its timer, the
// sorting of machine-group members and the moves of a reconfiguration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "PowerKit.h"
#include "job/Node.h"
#include "resmgr/ResMgrStep.h"
#include "thread/LockTrace.h"
#include "resmgr/PowerPolicyManager.h"
#include "resmgr/PowerPolicyQueue.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"
#include "util/PowerClock.h"

namespace {

using powerkit::PowerFixture;
using powerkit::Report;

// Monday 2030-01-07 08:45:00 UTC.
constexpr time_t kMonday0845 = 1894005900;
// 45 minutes earlier, the start of that Monday's window under kWorkdays.
constexpr time_t kMonday0800 = kMonday0845 - 2700;
// Atomic because daemon threads may read the clock while the test moves it.
std::atomic<time_t> g_now{kMonday0845};
time_t setNow() { return g_now.load(); }
void noSleep(int) {}
std::atomic<int> g_slept{0};
// Adds up the requested seconds without waiting, so a delay of minutes can be checked at once.
void countSleep(int s) { g_slept.fetch_add(s); }

// Five crontab fields and then the length in minutes: 08:00 from Monday to Friday, for one hour.
const char* const kWorkdays = "0 8 * * 1-5 60";

bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// What the tests compare of a queue entry: its due time and its phase. The stream operator below
// lets a failed comparison print both.
struct Entry {
    time_t at;
    int phase;
    bool operator==(const Entry& o) const { return at == o.at && phase == o.phase; }
};
std::ostream& operator<<(std::ostream& os, const Entry& e) { return os << "(" << e.at << ", " << e.phase << ")"; }

class PowerPolicyRun : public PowerFixture {
protected:
    // Zone and clock are set before the base SetUp, so what is started there already sees the set
    // time. UTC makes the crontab hours agree with the constants above.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        g_now = kMonday0845;
        PowerClock::set(setNow, noSleep);
        PowerFixture::SetUp();
        if (HasFatalFailure()) return;
        probe();
    }
    // Runs in the reverse order: the fixture is taken down while the set clock is still in force,
    // and only then do clock, zone and environment go back.
    void TearDown() override {
        PowerFixture::TearDown();
        PowerClock::set(nullptr, nullptr);
        unsetenv("TZ");
        unsetenv("POWER_LAST_CHECK");
        unsetenv("POWERINIT");
        tzset();
    }
    // Sets the text on the machine and also enters the node in the policy list, since the tests
    // use both places. The list of names must not be empty, because the manager returned is that
    // of the first one. Nothing is queued here.
    PowerPolicyManager* policy(const std::vector<std::string>& names, const char* text = kWorkdays) {
        for (const std::string& n : names) {
            machine(n)->set_power_management_policy(text);
            d_->power_policies.addNode(string(n.c_str()), string(text), false, 0);
        }
        return d_->power_policies.findMachinePMO(string(names.front().c_str()));
    }
    // Copies the queue in its own order. The callback is passed with plain untyped pointers and
    // captures nothing, so the result vector travels through the first of them.
    std::vector<Entry> queued() {
        std::vector<Entry> out;
        d_->policy_queue.scan(
            [](PowerPolicyObject* e, void* v, void*) {
                static_cast<std::vector<Entry>*>(v)->push_back({e->getPowerManagementStartTime(),
                                                                e->getPowerManagementPhase()});
            },
            &out, nullptr);
        return out;
    }
    // Queues an entry due (on the set clock) and processes it as the timer would.
    int runEntry(PowerPolicyManager* pm, int phase) {
        auto* e = new PowerPolicyObject(pm, g_now.load(), phase);
        // process refuses an entry that is not in the queue, so it has to be queued first.
        d_->policy_queue.enqueue(e);
        return d_->policy_queue.process(e);
    }
};

// The entries a and b are due together, so the window length decides: 30 minutes goes before 90,
// although b was queued later. c is due 50 seconds sooner and leads, although it was queued last.
TEST_F(PowerPolicyRun, EntriesAreOrderedByDueTimeThenByTheShorterWindow) {
    PowerPolicyManager* longer = policy({"pwa.pw.test"}, "0 8 * * * 90");
    PowerPolicyManager* shorter = policy({"pwb.pw.test"}, "0 8 * * * 30");
    auto* a = new PowerPolicyObject(longer, kMonday0845 + 100, POWER_POLICY_START);
    auto* b = new PowerPolicyObject(shorter, kMonday0845 + 100, POWER_POLICY_END);
    auto* c = new PowerPolicyObject(longer, kMonday0845 + 50, POWER_POLICY_LAST_END);
    // A result of 1 puts the first argument behind the second. Swapping the two must give -1 and
    // an entry against itself 0, or the queue could not keep a stable order.
    EXPECT_EQ(PowerPolicyQueue::PowerPolicyStartTimeCompare(a, b), 1);
    EXPECT_EQ(PowerPolicyQueue::PowerPolicyStartTimeCompare(b, a), -1);
    EXPECT_EQ(PowerPolicyQueue::PowerPolicyStartTimeCompare(a, a), 0);
    d_->policy_queue.enqueue(a);
    d_->policy_queue.enqueue(b);
    d_->policy_queue.enqueue(c);
    EXPECT_EQ(queued(), (std::vector<Entry>{{kMonday0845 + 50, POWER_POLICY_LAST_END},
                                            {kMonday0845 + 100, POWER_POLICY_END},
                                            {kMonday0845 + 100, POWER_POLICY_START}}));
    // An entry that is no longer queued is refused.
    auto* gone = new PowerPolicyObject(longer, kMonday0845, POWER_POLICY_START);
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(d_->policy_queue.process(gone), 0);
    EXPECT_TRUE(has(log.take(), "ENERGY: ERROR: Can't dequeue")) ;
    // The refused entry is still the caller's, so the test frees it; the three entries that were
    // queued are left to the queue.
    delete gone;
}

// Three of the four nodes get a different obstacle each, so the refusal texts show which check
// stopped which node, and the reports must name pwb alone.
TEST_F(PowerPolicyRun, AWindowsStartSuspendsWhoMayGoAndQueuesItsEnd) {
    const std::vector<std::string> four = powerkit::nodes();
    PowerPolicyManager* pm = policy(four);
    ASSERT_NE(pm, nullptr);
    // One runs a job, one's startd is down, one is in S3 already; pwb may go.
    machine("pwc.pw.test")->PowerFlags(PowerAutoS3);
    machine("pwd.pw.test")->set_startd_state("Down");
    ResMgrStep* step = new ResMgrStep();
    // The test's own reference keeps the step alive while it is in the tree; it is dropped at the
    // end, after the step has been taken out again.
    step->get_ref("test");
    step->id("pwq.1.0");
    step->insertState(Step::STATE_RUNNING);
    auto* node = new Node();
    UiLink<QvMachine>* link = nullptr;
    node->addMachine(*machine("pwa.pw.test"), link);
    step->addNode(node);
    WRITE_LOCK(d_->global_steppath.lock, "global_steppath");
    d_->global_steppath.do_enqueue(step, &step->id());
    RELEASE_LOCK(d_->global_steppath.lock, "global_steppath");

    const size_t before = reportCount();
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    EXPECT_EQ(runEntry(pm, POWER_POLICY_START), 1);
    // The end is counted from the due time of the start entry. The helper makes that 08:45, so 60
    // minutes lead to 09:45 and not to the 09:00 of the crontab text.
    EXPECT_EQ(queued(), (std::vector<Entry>{{kMonday0845 + 3600, POWER_POLICY_END}}));
    const std::vector<Report> got = reports(before, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].nodes, (std::vector<std::string>{"pwb.pw.test"}));
    EXPECT_EQ(got[0].states, (std::vector<int>{PowerStateW2S}));
    EXPECT_EQ(got[1].nodes, (std::vector<std::string>{"pwb.pw.test"}));
    // A policy leaves a node in PowerAutoS3, whereas a suspension by command ends in
    // PowerManualS3; the refusal texts tell the two apart as well.
    EXPECT_EQ(got[1].states, (std::vector<int>{PowerAutoS3}));
    const std::string text = log.take();
    EXPECT_TRUE(has(text, "[EA]: Can not change power state on pwa.pw.test: has running jobs\n")) << text;
    EXPECT_TRUE(has(text, "[EA]: Can not change power state on pwc.pw.test: in the standby state (by policy)\n"));
    EXPECT_TRUE(has(text, "[EA]: Can not change power state on pwd.pw.test: Quarv_startd is down\n"));
    EXPECT_EQ(machine("pwb.pw.test")->PowerFlags(), PowerAutoS3);

    // The step leaves the daemon's tree under the lock before the reference is released, and
    // before TearDown ends the daemon.
    WRITE_LOCK(d_->global_steppath.lock, "global_steppath");
    d_->global_steppath.do_dequeue(&step->id());
    RELEASE_LOCK(d_->global_steppath.lock, "global_steppath");
    step->rel_ref("test");
}

// Covers both ways a wake can fail: pwb gets an error from the command itself, and pwa is woken
// but does not report back in time. pwc is awake already and must stay out of the command and the
// reports.
TEST_F(PowerPolicyRun, AWindowsEndWakesItsNodesAndReportsThoseThatStayAway) {
    PowerPolicyManager* pm = policy({"pwa.pw.test", "pwb.pw.test", "pwc.pw.test"});
    machine("pwa.pw.test")->PowerFlags(PowerAutoS3);
    machine("pwb.pw.test")->PowerFlags(PowerAutoS3);
    standin("error/pwb", "Error: no answer");
    // The settings are shared with the daemon's threads, so the test changes them under their lock
    // too.
    WRITE_LOCK(d_->settings_lock, "settings");
    // A small limit keeps the wait for returning nodes short, as no node reports back in this
    // test.
    d_->_settings.resume_wait_time = 2;
    RELEASE_LOCK(d_->settings_lock, "settings");
    g_now = kMonday0800 + 3600;
    const size_t before = reportCount();
    LogCapture log(D_FULLDEBUG);
    EXPECT_EQ(runEntry(pm, POWER_POLICY_END), 1);
    // The next start: Tuesday 08:00.
    EXPECT_EQ(queued(), (std::vector<Entry>{{kMonday0800 + 86400, POWER_POLICY_START}}));
    const std::vector<Report> got = reports(before, 2);
    ASSERT_EQ(got.size(), 2u);
    // The first report goes out before any result is known, so it still shows both nodes on their
    // way up.
    EXPECT_EQ(got[0].nodes, (std::vector<std::string>{"pwa.pw.test", "pwb.pw.test"}));
    EXPECT_EQ(got[0].states, (std::vector<int>{PowerStateS2W, PowerStateS2W}));
    // pwb failed in the command, pwa never reported itself back.
    EXPECT_EQ(got[1].nodes, (std::vector<std::string>{"pwb.pw.test", "pwa.pw.test"}));
    // Both kinds of failure end in PowerError and share one report.
    EXPECT_EQ(got[1].states, (std::vector<int>{PowerError, PowerError}));
    EXPECT_TRUE(has(log.take(), "[EA]: Can not change power state on pwc.pw.test: in the working state\n"));
    // The command is run once for both nodes, and the error for pwb alone is enough for exit
    // status 1.
    EXPECT_TRUE(has(journal(), "op=wake nodes=pwa,pwb option= exit=1\n")) << journal();
}

TEST_F(PowerPolicyRun, AStartWithoutNodesStillQueuesItsEnd) {
    PowerPolicyManager* pm = policy({"pwa.pw.test"});
    // The node list is changed under the manager's own write lock. The manager itself stays
    // registered without nodes, so pm remains usable below.
    pm->writeLock();
    pm->removeNode(string("pwa.pw.test"));
    pm->unLock();
    LogCapture log(D_FULLDEBUG);
    EXPECT_EQ(runEntry(pm, POWER_POLICY_START), 1);
    EXPECT_TRUE(has(log.take(), ": No machine need to change power state.\n"));
    // The end must be queued even though nobody was suspended; it is the end entry that queues the
    // next start, so without it the policy would stop running.
    EXPECT_EQ(queued(), (std::vector<Entry>{{kMonday0845 + 3600, POWER_POLICY_END}}));
}

// The result is the start of the window that holds the given time, or 0 if there is none. With a
// start at 08:00 and 3600 seconds, 08:30 and exactly 09:00 both give 08:00, so the end counts as
// inside, while 10:00 gives 0.
TEST_F(PowerPolicyRun, WindowChecksOnACrontabRecord) {
    PowerPolicyManager* pm = policy({"pwa.pw.test"}, "0 8 * * * 60");
    QV_crontab_time* rec = pm->power_mgmt_crontab_time;
    const struct {
        time_t at;
        int rc;
    } rows[] = {
        {kMonday0800 + 1800, static_cast<int>(kMonday0800)},
        {kMonday0800 + 3600, static_cast<int>(kMonday0800)},
        {kMonday0800 + 7200, 0},
        // Sunday 23:00: inside no window, yesterday's started and ended.
        {kMonday0800 - 9 * 3600, 0},
    };
    for (const auto& r : rows) EXPECT_EQ(d_->check_curr_timerange(rec, 3600, r.at), r.rc) << r.at;
}

// A window already running is caught up on only if enough time is left. At 08:40 twenty minutes
// remain and three entries are queued; at 08:55 five remain, and just Tuesday's start is. A
// POWER_LAST_CHECK of 3600 raises the bar to an hour, so even the 50 minutes left at 08:10 are too
// few.
TEST_F(PowerPolicyRun, FirstEventsAtStartUpCatchUpOnARunningWindowWithTimeLeft) {
    const struct {
        const char* name;
        time_t now;
        const char* last_check;
        std::vector<Entry> entries;
    } rows[] = {
        // 20 minutes before the end: suspend now, wake at 09:00, then Tuesday.
        {"twenty minutes left", kMonday0800 + 2400, nullptr,
         {{kMonday0800, POWER_POLICY_LAST_START}, {kMonday0800 + 3600, POWER_POLICY_LAST_END},
          {kMonday0800 + 86400, POWER_POLICY_START}}},
        {"five minutes left", kMonday0800 + 3300, nullptr, {{kMonday0800 + 86400, POWER_POLICY_START}}},
        {"check time out of range", kMonday0800 + 3300, "4000", {{kMonday0800 + 86400, POWER_POLICY_START}}},
        {"check time of an hour", kMonday0800 + 600, "3600", {{kMonday0800 + 86400, POWER_POLICY_START}}},
        // Before the window: its start.
        {"outside", kMonday0800 - 600, nullptr, {{kMonday0800, POWER_POLICY_START}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Managers and queue entries of the previous row are cleared, or they would be counted
        // again for this one.
        d_->power_policies.clearPowerPolicyManagerList();
        d_->CleanupTimerQueue();
        g_now = r.now;
        if (r.last_check) setenv("POWER_LAST_CHECK", r.last_check, 1);
        else unsetenv("POWER_LAST_CHECK");
        // The node must be entered after the clearing and before the start-up call, which makes
        // its entries from the registered policies.
        policy({"pwa.pw.test"});
        d_->init_power_management();
        EXPECT_EQ(queued(), r.entries);
    }
    d_->CleanupTimerQueue();
    // The cleanup has to leave the queue empty, which the loop above also relies on between rows.
    EXPECT_EQ(d_->policy_queue.size(), 0);
}

TEST_F(PowerPolicyRun, TheMinuteCheckSuspendsTheListedNodesAndEmptiesTheList) {
    d_->addNodePolicyChkList(string("pwa.pw.test"));
    d_->addNodePolicyChkList(string("pwb.pw.test"));
    d_->addNodePolicyChkList(string("pwa.pw.test"));
    // pwa was added twice and is kept once, so the later report names it a single time.
    EXPECT_EQ(d_->policy_chk_nodes.size(), 2);
    const size_t before = reportCount();
    LogCapture log(D_FULLDEBUG);
    // Fires the timer by hand, so the test need not wait a minute and still goes through the real
    // timer path.
    d_->_pm_chk_timer.wakeup();
    const std::vector<Report> got = reports(before, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].nodes, (std::vector<std::string>{"pwa.pw.test", "pwb.pw.test"}));
    EXPECT_EQ(got[1].states, (std::vector<int>{PowerAutoS3, PowerAutoS3}));
    // The last report can arrive before the check has finished, so its closing log line is waited
    // for, up to 20 seconds, before the list is looked at.
    for (int i = 0; i < 2000 && !has(log.text(), "check_power_policy() ends.\n"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(has(log.text(), ": Energy: try to suspend node list with size = 2.\n")) << log.text();
    // The list is shared with the checking thread, so its size is read under the power lock.
    WRITE_LOCK(d_->power_lock, "test");
    EXPECT_EQ(d_->policy_chk_nodes.size(), 0);
    RELEASE_LOCK(d_->power_lock, "test");
}

// One node for each outcome: pwa under "all", pwb "off", pwc timed, and pwd timed but running a
// schedd. The last must get no policy even though its text equals that of pwc.
TEST_F(PowerPolicyRun, GroupMembersAreSortedIntoTheirPlaces) {
    machine("pwa.pw.test")->set_power_management_policy("all");
    machine("pwb.pw.test")->set_power_management_policy("off");
    machine("pwc.pw.test")->set_power_management_policy(kWorkdays);
    machine("pwd.pw.test")->set_power_management_policy(kWorkdays);
    machine("pwd.pw.test")->set_schedd_runs_here(1);
    WRITE_LOCK(d_->settings_lock, "settings");
    d_->_settings.cluster_power_policy = 1;
    RELEASE_LOCK(d_->settings_lock, "settings");
    LogCapture log(D_FULLDEBUG);
    d_->loopMachineGroups();
    const std::string text = log.take();
    auto names = [](const Vector<string>& v) {
        std::vector<std::string> out;
        for (int i = 0; i < v.size(); ++i) out.emplace_back(v[i].data());
        return out;
    };
    EXPECT_EQ(names(d_->policy_all_nodes), (std::vector<std::string>{"pwa.pw.test"}));
    // A single manager proves that neither "all" nor "off" made a timed policy of its own.
    ASSERT_EQ(d_->power_policies.size(false), 1);
    EXPECT_EQ(d_->power_policies.findMachinePMO(string("pwc.pw.test")), d_->power_policies._power_policies[0]);
    EXPECT_EQ(d_->power_policies.findMachinePMO(string("pwd.pw.test")), nullptr);
    // With the cluster-wide setting every capable member counts, "off" too.
    std::vector<std::string> all = names(d_->all_compute_nodes);
    // Sorted first, so the comparison does not depend on the order in which the group was walked.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"pwa.pw.test", "pwb.pw.test", "pwc.pw.test"}));
    EXPECT_TRUE(has(text, "disable S3 for pwd.pw.test\n")) << text;
}

// Moves nodes in each direction at once: timed to off, timed to another time, "all" to off, and no
// policy to timed. Nodes that slept under their old policy are woken even if the new one is timed
// as well, as pwb is.
TEST_F(PowerPolicyRun, AReconfigurationMovesNodesAndWakesThoseLeavingS3) {
    // Before: pwa and pwb under the workday policy, pwc under "all", pwd nowhere.
    policy({"pwa.pw.test", "pwb.pw.test"});
    d_->policy_all_nodes.insert(string("pwc.pw.test"));
    for (const std::string& n : powerkit::nodes()) machine(n)->PowerFlags(PowerAutoS3);
    // pwd is the one node awake, so it changes policy without being woken or reported.
    machine("pwd.pw.test")->PowerFlags(PowerWorking);
    // After: pwa off, pwb on a new text, pwc off, pwd timed.
    machine("pwa.pw.test")->set_power_management_policy("off");
    // A window from 20:30 every day, 120 minutes long. pwd gets the same text below, so the two
    // must end up under one manager.
    machine("pwb.pw.test")->set_power_management_policy("30 20 * * * 120");
    machine("pwc.pw.test")->set_power_management_policy("off");
    machine("pwd.pw.test")->set_power_management_policy("30 20 * * * 120");
    const size_t before = reportCount();
    EXPECT_EQ(d_->powerReconfig(), 0);

    PowerPolicyManager* old_pm = d_->power_policies._power_policies[0];
    // The old manager keeps its place in the list with no nodes left, so index 0 still finds it.
    EXPECT_EQ(old_pm->node_list.size(), 0);
    PowerPolicyManager* fresh = d_->power_policies.findMachinePMO(string("pwd.pw.test"));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(d_->power_policies.findMachinePMO(string("pwb.pw.test")), fresh);
    // The new manager is marked as added by the reconfiguration and has its timer, which matches
    // the single start entry checked below.
    EXPECT_TRUE(fresh->isAddByReconfig() && fresh->hasTimer());
    EXPECT_EQ(d_->policy_all_nodes.size(), 0);
    // One first start for the new policy: Monday 20:30.
    EXPECT_EQ(queued(), (std::vector<Entry>{{kMonday0800 + 12 * 3600 + 1800, POWER_POLICY_START}}));
    const std::vector<Report> got = reports(before, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].nodes, (std::vector<std::string>{"pwa.pw.test", "pwb.pw.test", "pwc.pw.test"}));
    // After the wake command the nodes are reported as PowerUnknown, not as working.
    EXPECT_EQ(got[0].states, (std::vector<int>{PowerUnknown, PowerUnknown, PowerUnknown}));
    EXPECT_EQ(machine("pwd.pw.test")->PowerFlags(), PowerWorking);
    EXPECT_TRUE(has(journal(), "op=wake nodes=pwa,pwb,pwc option= exit=0\n")) << journal();
}

// The rows differ in what is set up. With policies, the policy nodes are read, the delay in
// minutes is waited ("5" gives 300 seconds, "soon" gives 0) and one start is queued. With the
// cluster-wide setting alone, the compute nodes are read instead, and neither delay nor entry nor
// check interval follows.
TEST_F(PowerPolicyRun, TheStartUpThreadReadsStatesWaitsItsDelayThenSchedules) {
    const struct {
        const char* name;
        const char* powerinit;
        bool enhanced;
        int slept;
        PowerStates pwb, pwc;
        size_t entries;
        int interval;
    } rows[] = {
        // Policy nodes pwa (timed) and pwb ("all"); pwc is no policy node.
        {"policies, five minutes' delay", "5", false, 300, PowerManualS3, PowerUnknown, 1, 60000},
        {"policies, a delay that is no number", "soon", false, 0, PowerManualS3, PowerUnknown, 1, 60000},
        // The cluster-wide setting alone: every compute node is read, nothing scheduled.
        {"cluster-wide setting only", "5", true, 0, PowerUnknown, PowerOff, 0, 0},
    };
    standin("state/pwb", "suspend");
    standin("state/pwc", "off");
    // Before the window: one start entry.
    g_now = kMonday0800 - 600;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Set back to 0, so that an interval of 0 in the last row is not hidden by the 60000 of
        // the rows before it.
        d_->_pm_chk_timer.update_interval(0);
        d_->power_policies.clearPowerPolicyManagerList();
        d_->CleanupTimerQueue();
        d_->policy_all_nodes.clear();
        d_->all_compute_nodes.clear();
        d_->S3nodelist.clear();
        // The states found for the last row are wiped, or a node that was not read could still
        // show an earlier result.
        for (const char* n : {"pwb.pw.test", "pwc.pw.test"}) machine(n)->PowerFlags(PowerUnknown);
        WRITE_LOCK(d_->settings_lock, "settings");
        d_->_settings.cluster_power_policy = r.enhanced ? 1 : 0;
        RELEASE_LOCK(d_->settings_lock, "settings");
        if (r.enhanced) {
            d_->all_compute_nodes.insert(string("pwc.pw.test"));
        } else {
            policy({"pwa.pw.test"});
            d_->policy_all_nodes.insert(string("pwb.pw.test"));
        }
        setenv("POWERINIT", r.powerinit, 1);
        g_slept = 0;
        PowerClock::set(setNow, countSleep);
        // Switched on just for this call, so that the nodes found in S3 are entered in S3nodelist.
        d_->capping = true;
        // The thread's function is called directly, so its work is done when it returns and needs
        // no waiting.
        powerInitThread();
        d_->capping = false;
        EXPECT_EQ(g_slept.load(), r.slept);
        EXPECT_EQ(machine("pwb.pw.test")->PowerFlags(), r.pwb);
        EXPECT_EQ(machine("pwc.pw.test")->PowerFlags(), r.pwc);
        EXPECT_EQ(queued().size(), r.entries);
        EXPECT_EQ(d_->_pm_chk_timer.get_interval(), r.interval);
        // The nodes found in S3 are counted for capping.
        EXPECT_EQ(d_->S3nodelist.find(string("pwb.pw.test")) != 0, r.pwb == PowerManualS3);
    }
}

}  // namespace
