// Power mode requests (258) over loopback against the power command's
// stand-in: the command's answers and the central manager's 259s, a
// schedd's wake with its refusals and the abandoned request, the senders a
// source allows, and a region manager's power state query (266).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "FrameKit.h"
#include "PowerKit.h"
#include "fwork/InetListenInfo.h"
#include "fwork/RouteDaemon.h"
#include "job/Node.h"
#include "resmgr/ResMgrStep.h"
#include "thread/LockTrace.h"
#include "resmgr/ChangePowerModeCmdInboundTransaction.h"
#include "resmgr/PowerTransactions.h"
#include "security/PeerIdentity.h"
#include "standins/peer/PeerConnection.h"
#include "util/PowerClock.h"

namespace {

using powerkit::PowerFixture;
using powerkit::Report;

bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// Stands in for the wait in the power code, so a request that would pause returns at once; the
// requested length is ignored.
void noSleep(int) {}
constexpr time_t kTue1000 = 1781604000;  // Tue 16 Jun 2026 10:00 UTC
// Clock function for the daily limit tests: it returns one fixed moment, so the calendar day
// cannot change between setting a stamp and checking it.
time_t tuesday() { return kTue1000; }

class PowerMode : public PowerFixture {
protected:
    // The order matters: the commands are registered before the listener starts, so a connection
    // made as soon as the port is known finds its handler.
    void SetUp() override {
        PowerFixture::SetUp();
        // A fatal failure in the base SetUp leaves just that function, so it has to be asked for
        // here before the daemon is used.
        if (HasFatalFailure()) return;
        probe();
        d_->registerCommands();
        auto* li = new InetListenInfo(0, "power mode test");
        ASSERT_EQ(d_->startListener(li), 0);
        // The listener was made with port 0, so the system picks a free one; the number is read
        // after the start and kept for the connections of the tests.
        port_ = li->port();
        // Just the sleep is replaced here. Tests that depend on the date call this again with
        // tuesday as the clock.
        PowerClock::set(nullptr, noSleep);
    }
    // Undoes what the tests put into the daemon while it still exists: the steps leave its tree
    // first, and the base TearDown comes last.
    void TearDown() override {
        PowerClock::set(nullptr, nullptr);
        for (ResMgrStep* st : steps_) {
            // The step is taken out of the tree under the write lock before the test's reference
            // goes, so the tree is not left with an entry that this test has given up.
            WRITE_LOCK(d_->global_steppath.lock, "global_steppath");
            d_->global_steppath.do_dequeue(&st->id());
            RELEASE_LOCK(d_->global_steppath.lock, "global_steppath");
            st->rel_ref("test");
        }
        PowerFixture::TearDown();
    }
    // A running step in the tree whose one node holds the machine.
    void runStep(const char* id, QvMachine* m) {
        auto* st = new ResMgrStep();
        // The test holds its own reference, released under the same label in TearDown, so the
        // pointer kept in steps_ stays valid until then.
        st->get_ref("test");
        st->id(id);
        st->insertState(Step::STATE_RUNNING);
        auto* node = new Node();
        // addMachine takes the link by name and needs a variable for it; the test has no further
        // use for the value.
        UiLink<QvMachine>* link = nullptr;
        node->addMachine(*m, link);
        st->addNode(node);
        // The step gets its id, state and node before it enters the tree, so a daemon thread that
        // walks the tree under the lock does not meet a half-built one.
        WRITE_LOCK(d_->global_steppath.lock, "global_steppath");
        d_->global_steppath.do_enqueue(st, &st->id());
        RELEASE_LOCK(d_->global_steppath.lock, "global_steppath");
        steps_.push_back(st);
    }
    std::vector<ResMgrStep*> steps_;
    // A 258 from the address; the command's answer when it gets one.
    std::optional<std::vector<std::string>> request(const char* from, int source, int op,
                                                    const std::vector<std::string>& hosts, int version = 238,
                                                    const char* step = nullptr, int count = -1) {
        auto conn = PeerConnection::tcp("127.0.0.1", port_, from, 20);
        EXPECT_TRUE(conn);
        if (!conn) return std::nullopt;
        Outgoing o = Outgoing(ChangePowerModeCmd).from(QV_XactAPI).to(QV_XactResd).version(version).putInt(source);
        // The step id sits between the source and the operation. Null leaves the field out, while
        // an empty string is still sent, which is how the empty step id case is made.
        if (step != nullptr) o.putString(step);
        // A negative count means the true number of hosts; another value is sent as it stands,
        // even if it disagrees with the list.
        o.putInt(op).putInt(count < 0 ? static_cast<int>(hosts.size()) : count);
        for (const std::string& h : hosts) o.putString(h);
        EXPECT_TRUE(conn->send(o));
        std::optional<std::vector<std::string>> out;
        // Just the command's source is answered with a record: a count, then that many texts and
        // nothing after them. For other sources the function returns no value, so those tests look
        // at the log and the machine states instead.
        if (source == QV_XactAPI) {
            std::optional<BodyReader> r = conn->readRecord();
            if (r) {
                std::vector<std::string> texts;
                const int n = r->readInt();
                // Stopping at the first failed read keeps a wrong count from spinning the loop;
                // the check below then reports the failure.
                for (int i = 0; i < n && r->ok(); ++i) texts.push_back(r->readString());
                EXPECT_TRUE(r->ok() && r->atEnd());
                out = texts;
            }
        } else {
            // The next request on the connection is answered: this one has run.
            EXPECT_TRUE(conn->send(framekit::query().version(version)));
            // Reading the query's ending here also shows that the request before it wrote no
            // answer of its own.
            EXPECT_EQ(framekit::endingInteger(*conn), 2);
        }
        conn->endOfTransmission();
        return out;
    }
    PowerStates state(const std::string& n) { return machine(n)->PowerFlags(); }
    int port_ = 0;
};

// The parts build on each other: the suspension leaves a in PowerManualS3 and b working, and the
// refusal table and the S3-off part expect exactly that.
TEST_F(PowerMode, TheCommandGetsOneTextPerHostAndTheManagerEveryChange) {
    const std::string a = powerkit::nodes()[0], b = powerkit::nodes()[1];
    // n = 0: the count 0.
    auto none = request("127.0.0.97", QV_XactAPI, POWER_SUSPEND, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // A suspension: pending first, then the result.
    size_t before = reportCount();
    auto r = request("127.0.0.97", QV_XactAPI, POWER_SUSPEND, {a, "nosuch.pw.test"});
    ASSERT_TRUE(r);
    // Texts come back in the order of the hosts asked for. An empty text means the host was
    // accepted, so one unknown name does not stop the suspension of a.
    EXPECT_EQ(*r, (std::vector<std::string>{"", ChangePowerModeCmdInboundTransaction::UnknownHostText}));
    std::vector<Report> got = reports(before, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].nodes, std::vector<std::string>{a}) << "the unknown host is not reported";
    EXPECT_EQ(got[0].states, std::vector<int>{PowerStateW2S});
    EXPECT_EQ(got[1].states, std::vector<int>{PowerManualS3});
    EXPECT_EQ(state(a), PowerManualS3);
    EXPECT_FALSE(machine(a)->PendingState());

    // The states each request finds.
    const struct {
        const char* what;
        int op;
        std::string host;
        const char* text;
    } rows[] = {
        {"a wake of a working node", POWER_WAKE, b, "in the working state"},
        {"a suspension of a suspended node", POWER_SUSPEND, a, "in the standby state (by command)"},
        {"an operation of no kind", 7, b, ChangePowerModeCmdInboundTransaction::UnknownOperationText},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const PowerStates was = state(row.host);
        auto t = request("127.0.0.97", QV_XactAPI, row.op, {row.host});
        ASSERT_TRUE(t);
        EXPECT_EQ(*t, std::vector<std::string>{row.text});
        EXPECT_EQ(state(row.host), was);
    }

    // A peer below 230 is not read and not answered.
    auto old = PeerConnection::tcp("127.0.0.1", port_, "127.0.0.97", 20);
    ASSERT_TRUE(old);
    // The body is a lone integer, not a full request. The query sent behind it on the same
    // connection must still be understood, so the skipped record may not upset the reading of the
    // next one.
    ASSERT_TRUE(old->send(Outgoing(ChangePowerModeCmd).from(QV_XactAPI).to(QV_XactResd).version(229).putInt(8)));
    ASSERT_TRUE(old->send(framekit::query().version(229)));
    EXPECT_EQ(framekit::endingInteger(*old), 2) << "the query's answer comes first";
    old->endOfTransmission();

    // S3 off: every text says so and nothing changes.
    d_->_s3_support = false;
    auto off = request("127.0.0.97", QV_XactAPI, POWER_WAKE, {a, b});
    ASSERT_TRUE(off);
    // With S3 on, b would have been answered with its working state and a would have been woken.
    // Both get the same text, so the switch is looked at before the state of a node.
    EXPECT_EQ(*off, (std::vector<std::string>{"S3 function is disabled.", "S3 function is disabled."}));
    EXPECT_EQ(state(a), PowerManualS3);
}

TEST_F(PowerMode, AWholeFailureRestoresTheNodesAndReportsTheirPreviousStates) {
    const std::string a = powerkit::nodes()[0];
    standin("fail", "power controller unreachable");
    const size_t before = reportCount();
    auto r = request("127.0.0.97", QV_XactAPI, POWER_SUSPEND, {a});
    ASSERT_TRUE(r);
    // The size is asserted before the first element is used below.
    ASSERT_EQ(r->size(), 1u);
    EXPECT_TRUE(has((*r)[0], "power controller unreachable")) << (*r)[0];
    std::vector<Report> got = reports(before, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].states, std::vector<int>{PowerWorking});
    EXPECT_EQ(state(a), PowerWorking);
    EXPECT_FALSE(machine(a)->PendingState());
}

TEST_F(PowerMode, ASchedulersWakeRefusesWhatCannotWakeAndGivesBackWhatItAccepted) {
    const std::string a = powerkit::nodes()[0], b = powerkit::nodes()[1], c = powerkit::nodes()[2];
    // Without this flag a schedd's request from pwself is refused at the sender check, and none of
    // the cases below would be reached.
    machine("pwself")->set_schedd_runs_here(1);
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    // All working: nothing to do.
    request("127.0.0.98", QV_XactSchedd, POWER_WAKE, {a, b}, 238, "pwself.1.0");
    EXPECT_TRUE(has(log.take(), "All nodes needed for the job are already in working state, run the job.\n"));

    // One node in error: no command runs, and the accepted one goes back.
    machine(a)->PowerFlags(PowerAutoS3);
    machine(b)->PowerFlags(PowerError);
    // Journal and report count are taken just before the request, so the checks see what this
    // request alone added.
    const std::string journal_before = journal();
    const size_t before = reportCount();
    // The host order is chosen so that a is accepted before b turns out to be in error; that makes
    // the daemon give a back instead of never touching it.
    request("127.0.0.98", QV_XactSchedd, POWER_WAKE, {a, b}, 238, "pwself.2.0");
    const std::string text = log.take();
    EXPECT_TRUE(has(text, "QV will not wake up the nodes to run the job because some nodes are in error state.\n"));
    EXPECT_EQ(journal(), journal_before) << "no power command";
    EXPECT_EQ(state(a), PowerAutoS3);
    // A pending mark left behind would make a look as if it were still on its way up, as c does in
    // the last case.
    EXPECT_FALSE(machine(a)->PendingState());
    std::vector<Report> got = reports(before, 1);
    ASSERT_EQ(got.size(), 1u) << "the accepted node's state again";
    EXPECT_EQ(got[0].nodes, std::vector<std::string>{a});
    EXPECT_EQ(got[0].states, std::vector<int>{PowerAutoS3});

    // A node on its way up already: no command, a wait, and the state kept.
    machine(c)->PowerFlags(PowerStateS2W);
    request("127.0.0.98", QV_XactSchedd, POWER_WAKE, {c}, 238, "pwself.3.0");
    EXPECT_TRUE(has(log.take(), "nodes needed for the job are already in pending state"));
    EXPECT_EQ(state(c), PowerStateS2W);
    EXPECT_EQ(journal(), journal_before);
}

// The day is that of the local zone, so the same moment is tried east of UTC, west of it and at
// it. For JST-9, Tuesday starts at 15:00 UTC on Monday, nine hours before UTC midnight; for EST5
// it starts at 05:00 UTC, five hours after.
TEST_F(PowerMode, TheDailyLimitCountsSuspensionsOfTheLocalCalendarDay) {
    PowerClock::set(tuesday, noSleep);
    d_->_settings.cluster_power_policy = 1;
    // With a limit of 1, a stamp of today and a count of 1 is already enough to refuse the next
    // suspension.
    d_->_settings.s3_daily_limit = 1;
    const std::string a = powerkit::nodes()[0];
    const struct {
        const char* tz;
        int64_t utc_midnight_offset;  // the local midnight of Tuesday, from 00:00 UTC
    } zones[] = {{"JST-9", -9 * 3600}, {"EST5", 5 * 3600}, {"UTC", 0}};
    for (const auto& z : zones) {
        SCOPED_TRACE(z.tz);
        setenv("TZ", z.tz, 1);
        // The C library keeps the zone it last read, so a changed TZ is picked up reliably by
        // calling tzset.
        tzset();
        // The fixed moment is 10:00 UTC, so ten hours back gives 1781568000, the UTC midnight that
        // the offsets in the table refer to.
        const int64_t utc_midnight = kTue1000 - 10 * 3600;
        const int64_t today = ResMgrDaemon::localDayStart(kTue1000);
        EXPECT_EQ(today, utc_midnight + z.utc_midnight_offset);
        // The fixture hands out the base type, while the S3 stamp and counter are reached through
        // ResMgrMachine here.
        auto* m = dynamic_cast<ResMgrMachine*>(machine(a));
        ASSERT_NE(m, nullptr);
        // Today's count at the limit: refused, nothing changed.
        m->PowerFlags(PowerWorking);
        m->setS3TimeStamp(today);
        m->setS3PerDay(1);
        auto r = request("127.0.0.97", QV_XactAPI, POWER_SUSPEND, {a});
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, std::vector<std::string>{"too many suspend times"});
        EXPECT_EQ(state(a), PowerWorking);
        // A stamp of another day starts the count again.
        m->setS3TimeStamp(today - 86400);
        // The setters above may have marked the fields as changed. Clearing the bits and the
        // daemon's update flag makes the checks below prove that the suspension itself set them.
        m->changeBits().resetChangeBits();
        d_->need_update(0);
        r = request("127.0.0.97", QV_XactAPI, POWER_SUSPEND, {a});
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, std::vector<std::string>{""});
        EXPECT_EQ(state(a), PowerManualS3);
        // The stamp moves from yesterday to the start of today, not to 10:00, so later suspensions
        // on this day compare equal to it.
        EXPECT_EQ(m->s3TimeStamp(), today);
        EXPECT_EQ(m->s3PerDay(), 1) << "reset, then this suspension";
        // Both go with the next forwarding of the machine's data.
        EXPECT_TRUE(m->changeBitIsSet(QV_VarMachineS3TimeStamp));
        EXPECT_TRUE(m->changeBitIsSet(QV_VarMachineS3PerDay));
        EXPECT_EQ(d_->need_update(), 1);
    }
    // The zone belongs to the whole process, so it is put back for the tests that run after this
    // one.
    unsetenv("TZ");
    tzset();
}

// Two reasons to refuse hold at once: a running step, and a count of 5 against a limit of 1. The
// answer must name the running job, which fixes the order of the two checks.
TEST_F(PowerMode, ARunningStepKeepsItsNodeAwakeEvenOverTheDailyLimit) {
    PowerClock::set(tuesday, noSleep);
    d_->_settings.cluster_power_policy = 1;
    d_->_settings.s3_daily_limit = 1;
    const std::string a = powerkit::nodes()[0];
    auto* m = dynamic_cast<ResMgrMachine*>(machine(a));
    ASSERT_NE(m, nullptr);
    m->setS3TimeStamp(ResMgrDaemon::localDayStart(kTue1000));
    m->setS3PerDay(5);
    runStep("pwz.1.0", m);
    auto r = request("127.0.0.97", QV_XactAPI, POWER_SUSPEND, {a});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::vector<std::string>{"has running jobs"});
    EXPECT_EQ(state(a), PowerWorking);
}

TEST_F(PowerMode, BadRequestsAreLoggedAndLeftUnanswered) {
    const std::string a = powerkit::nodes()[0];
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    // More hosts counted than the record holds: nothing read past it.
    auto conn = PeerConnection::tcp("127.0.0.1", port_, "127.0.0.97", 20);
    ASSERT_TRUE(conn);
    // The record claims a million hosts and carries one. The reader has to stop at the end of the
    // record and suspend nobody, not even the one host it did read.
    ASSERT_TRUE(conn->send(Outgoing(ChangePowerModeCmd).from(QV_XactAPI).to(QV_XactResd).putInt(QV_XactAPI)
                               .putInt(POWER_SUSPEND).putInt(1000000).putString(a)));
    ASSERT_TRUE(conn->send(framekit::query()));
    EXPECT_EQ(framekit::endingInteger(*conn), 2) << "no answer came before the query's";
    conn->endOfTransmission();
    EXPECT_TRUE(has(log.take(), "Error receiving host list. \n"));
    EXPECT_EQ(state(a), PowerWorking);

    // A schedd's source from a machine that runs no schedd: refused, unanswered.
    machine("pwself")->set_schedd_runs_here(0);
    // The same sender and source are accepted in the schedd wake test; the flag cleared above is
    // what makes the difference.
    request("127.0.0.98", QV_XactSchedd, POWER_WAKE, {a}, 238, "pwself.9.0");
    EXPECT_TRUE(has(log.take(), "a request of source 2 from pwself is refused.\n"));
    // This daemon's own source from another machine likewise.
    machine(a)->PowerFlags(PowerAutoS3);
    // The node was put to sleep first, so a wake that slipped through would show as a changed
    // state.
    request("127.0.0.97", QV_XactResd, POWER_WAKE, {a});
    EXPECT_TRUE(has(log.take(), "a request of source 12 from pwcm is refused.\n"));
    EXPECT_EQ(state(a), PowerAutoS3);
    // An empty step id from a schedd.
    machine("pwself")->set_schedd_runs_here(1);
    request("127.0.0.98", QV_XactSchedd, POWER_WAKE, {a}, 238, "");
    EXPECT_TRUE(has(log.take(), "Error receiving empty step id from schedd. \n"));
    EXPECT_EQ(state(a), PowerAutoS3);
}

// Calls the check directly, without a daemon or a connection. The null last argument stands for a
// peer with no known machine, which must refuse the two sources that depend on one, even for a
// daemon identity.
TEST(PowerModeSenders, EachSourceComesOnlyFromItsSender) {
    PeerIdentity daemon = PeerIdentity::daemon();
    PeerIdentity user;
    user.kind = PeerIdentity::User;
    user.userName = "nobody";
    const struct {
        const char* what;
        int source;
        const PeerIdentity* who;
        bool allowed;
    } rows[] = {
        {"a command from a daemon", QV_XactAPI, &daemon, true},
        {"a command from a user", QV_XactAPI, &user, false},
        {"a schedd's request without a peer machine", QV_XactSchedd, &daemon, false},
        {"this daemon's own without a peer machine", QV_XactResd, &daemon, false},
        {"an unknown source", 5, &daemon, false},
        {"no identity", QV_XactAPI, nullptr, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(ChangePowerModeCmdInboundTransaction::senderMay(r.source, r.who, nullptr), r.allowed) << r.what;
}

TEST_F(PowerMode, ARegionsNodesAndStatesAnswerTheRegionManager) {
    // Giving the last node a different state makes a wrong order or a shifted list of states
    // visible.
    machine(powerkit::nodes()[3])->PowerFlags(PowerAutoS3);
    auto conn = PeerConnection::tcp("127.0.0.1", port_, "127.0.0.98", 20);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send(Outgoing(GetPowerStateCmd).from(QV_XactRegMgr).to(QV_XactResd).putString("pwr")));
    std::optional<BodyReader> r = conn->readRecord();
    ASSERT_TRUE(r);
    const int n = r->readInt();
    // A fatal check, because n bounds both read loops below.
    ASSERT_EQ(n, 4);
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(r->readString());
    std::vector<int> states;
    // All names come before all states, so the lists are read one after the other and matched by
    // position.
    for (int i = 0; i < n; ++i) states.push_back(r->readInt());
    EXPECT_TRUE(r->ok() && r->atEnd());
    EXPECT_EQ(names, powerkit::nodes());
    EXPECT_EQ(states, (std::vector<int>{PowerWorking, PowerWorking, PowerWorking, PowerAutoS3}));
    // A region without nodes: 0.
    ASSERT_TRUE(conn->send(Outgoing(GetPowerStateCmd).from(QV_XactRegMgr).to(QV_XactResd).putString("empty")));
    r = conn->readRecord();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->readInt(), 0);
    EXPECT_TRUE(r->atEnd());
    conn->endOfTransmission();
}

// A value outside 1 to 10 falls back to one minute and is not cut to the nearest bound: "11" gives
// 60 seconds, not 600, while "3" gives 180.
TEST(PowerModeWait, SuspendWaitIsOneToTenMinutesElseOne) {
    const struct {
        const char* value;  // null: unset
        int seconds;
    } rows[] = {{nullptr, 60}, {"0", 60}, {"11", 60}, {"text", 60}, {"1", 60}, {"10", 600}, {"3", 180}, {"", 60}};
    for (const auto& r : rows) {
        if (r.value) setenv("SUSPEND_WAIT", r.value, 1);
        else unsetenv("SUSPEND_WAIT");
        EXPECT_EQ(suspendWaitSeconds(), r.seconds) << (r.value ? r.value : "unset");
    }
    unsetenv("SUSPEND_WAIT");
}

// The daemon a node-return thread was started for, recording what it is
// handed; the thread's wait is held at a gate the test opens.
std::mutex g_gate_lock;
std::condition_variable g_gate_cv;
bool g_gate_open = false;
int g_waits_entered = 0;
// Counts the arrival before blocking, so the test can tell that a thread is really inside its
// wait. The same condition variable serves both directions: arrivals wake the test, and the gate
// wakes the thread.
void gatedSleep(int) {
    std::unique_lock<std::mutex> g(g_gate_lock);
    ++g_waits_entered;
    g_gate_cv.notify_all();
    // The condition is tested first, so a thread that arrives at an open gate passes straight
    // through.
    g_gate_cv.wait(g, [] { return g_gate_open; });
}
void gate(bool open) {
    std::lock_guard<std::mutex> g(g_gate_lock);
    g_gate_open = open;
    g_gate_cv.notify_all();
}
// The counter is not reset between threads, so n is a running total: 1 for the first wait, 2 for
// the second. The limit of 60 seconds turns a missing thread into a failure instead of a hang.
bool waitsEntered(int n) {
    std::unique_lock<std::mutex> g(g_gate_lock);
    return g_gate_cv.wait_for(g, std::chrono::seconds(60), [n] { return g_waits_entered >= n; });
}

std::mutex g_handed_lock;
std::vector<std::string> g_handed;
class ChkDaemon : public ResMgrDaemon {
public:
    // Stops the timers while the object is still a ChkDaemon; once this destructor has finished,
    // virtual calls on the object no longer reach the override below.
    ~ChkDaemon() override { stopTimers(); }
    void addNodePolicyChkList(const string& node) override {
        // The override runs on the node-return thread while the test reads the list, hence the
        // lock here and in handed().
        std::lock_guard<std::mutex> g(g_handed_lock);
        g_handed.push_back(node.data());
    }
};
std::vector<std::string> handed() {
    std::lock_guard<std::mutex> g(g_handed_lock);
    return g_handed;
}

// A woken node the step did not use goes back to the policy check after
// the wait, on the daemon that started the thread. A daemon that ends
// meanwhile cuts the wait short and waits for the thread, which then hands
// nothing to it.
TEST(PowerModeWait, NodesGoBackToThePolicyCheckOnlyWhileTheDaemonLives) {
    PowerClock::set(nullptr, gatedSleep);
    gate(false);
    auto d = std::make_unique<ChkDaemon>();
    auto* list = new Vector<string>(0, 5);
    list->insert(string("chk1"));
    d->startPowerChkList(list);
    ASSERT_TRUE(waitsEntered(1));
    gate(true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The hand-over happens some time after the gate opens, so it is polled for, with a time
    // limit.
    while (handed().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(handed(), std::vector<std::string>{"chk1"});

    gate(false);
    list = new Vector<string>(0, 5);
    list->insert(string("chk2"));
    d->startPowerChkList(list);
    ASSERT_TRUE(waitsEntered(2));
    // reset() clears the unique_ptr before it deletes the daemon, so the ending daemon can be
    // watched only through a pointer taken beforehand. It stays usable in the loop because the
    // destructor waits for the thread that the closed gate is holding.
    ChkDaemon* raw = d.get();
    // The destructor blocks until the gate opens, and this test is what opens it; run on the same
    // thread, the two would wait for each other for ever.
    std::thread ender([&d] { d.reset(); });
    while (!raw->powerChecksEnding() && std::chrono::steady_clock::now() < end + std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Opened only after the daemon has announced its end. Any earlier, the thread could return
    // chk2 in the normal way, as it did with chk1.
    gate(true);
    ender.join();
    EXPECT_EQ(handed(), std::vector<std::string>{"chk1"});
    // The sleep function is put back after the join, when the second thread can no longer be
    // inside it.
    PowerClock::set(nullptr, nullptr);
}

}  // namespace
