// A step's limits against peers playing its starter (on the starter's Unix
// path), the central manager and the master (on ports): the wall-clock
// timers and their threads, the CPU limit check, what an exceeded limit
// does, the wall-clock extension (35) and the reached limit (90) from their
// senders, and the three checkpoint queues.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <thread>

#include "api/common/ZelmarCkptParms.h"
#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/MachineQueue.h"
#include "fwork/MachineStreamQueue.h"
#include "job/Credential.h"
#include "job/DispatchUsage.h"
#include "job/Node.h"
#include "job/Task.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/NetRecordStream.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "startd/CkptIntervalQueue.h"
#include "startd/CkptQueueStep.h"
#include "startd/ExtendWallClockLimitsInboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StepLimitCommand.h"
#include "RecordingStep.h"
#include "startd/tests/QuickQueues.h"
#include "thread/Timer.h"
#include "thread/tests/LogCapture.h"

namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// The condition is tried before the clock, so one that already holds returns at once with no
// sleep. A false result comes only after a failed try past the deadline, which lets the caller's
// assertion fail instead of hanging. done runs on the test's own thread, so it must take whatever
// lock guards the data it reads.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A recording step whose wall clock and checkpoint operations are the real
// ones; the checkpoint order it would send is recorded.
class LimitStep : public RecordingStep {
public:
    // orders may be null for tests that do not look at checkpoint orders. The vector belongs to
    // the test and has to outlive the step.
    LimitStep(CallLog* log, std::vector<std::string>* orders) : RecordingStep(log), orders_(orders) {}
    // The call names StartdStep explicitly to pass over the recording base class, so real timers
    // and threads come into play.
    int setupWallClock() override { return StartdStep::setupWallClock(); }
    void stopCkptInterval() override { StartdStep::stopCkptInterval(); }
    void ckpt_and_continue_order() override {
        // Orders are pushed from a queue's thread while the test polls the same vector, so both
        // sides take this lock.
        std::lock_guard<std::mutex> g(lock_);
        if (orders_ != nullptr) orders_->push_back(id().data());
    }
    // A test picks the answer through preemption_rc. In the interval cases below, with process
    // tracking on, 1 makes the interval be dropped and 2 lets the order go out.
    int can_checkpoint_with_preemption(int) override { return preemption_rc; }
    int preemption_rc = 2;
    // One lock for the whole class, because several steps push into the same vector; a lock per
    // step would not keep them apart.
    static std::mutex lock_;

private:
    std::vector<std::string>* orders_;
};
std::mutex LimitStep::lock_;

// Builds the smallest job a limit can act on: one running step with one task and one node. The
// step is reached through the job, and the destructor only drops the reference taken here, so a
// test must not use step after its Held has left scope.
struct Held {
    Held(CallLog* log, const char* id, std::vector<std::string>* orders = nullptr) {
        job = new Job;
        job->get_ref("test");
        step = new LimitStep(log, orders);
        step->id(string(id));
        step->taskcount(1);
        step->own_status.state(Status::STATE_RUNNING);
        job->addStep(step);
        // The master task runs here: this is the step's primary node.
        Node* n = new Node;
        n->addTask(new Task(Task::MASTER));
        step->addNode(n);
    }
    ~Held() { job->rel_ref("test"); }
    Job* job;
    LimitStep* step;
};

// Set anew by SetUp for each test and read by starterPath. A peer must therefore ask for its path
// inside the test body, after SetUp has run.
std::string dir_;

class LimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = queues.begin("/tmp/startd-limits-XXXXXX");
        d.Starters.setSlots(&slots);
        slots.max_starters = 8;
    }
    void TearDown() override {
        // slots is declared after d and so is destroyed before it. Taking the pointer back here
        // keeps d.Starters from holding the address of a dead object while d itself is being
        // destroyed.
        d.Starters.setSlots(nullptr);
        queues.end();
    }
    // A peer playing the starter of a step whose starter is pid.
    std::string starterPath(int pid) { return dir_ + "/." + std::to_string(pid) + "_startd_sun"; }

    Startd d{1};
    StarterSlots slots{"nodeLim"};
    CallLog log;
    startdtest::QuickQueues queues;
};

// The limit type and the limit of a 78 as the starter reads them.
struct Limit78 {
    // Starts at -1 because 0 is a real type, that of the hard CPU limit; a message that was not
    // read cannot pass for one.
    int type = -1;
    int64_t hard = 0, soft = 0;
};
Limit78 read78(const Received& r) {
    Limit78 l;
    BodyReader b = r.reader();
    // The type comes ahead of the limit in the message, and the reader moves forward as it reads,
    // so these two reads cannot change places.
    l.type = b.readInt();
    b.read([&](QvStream& s) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) return false;
        auto* q = dynamic_cast<QvLimit*>(e);
        if (q != nullptr) {
            // The values are copied out before the element is discarded. If the decoded element is
            // not a QvLimit, hard and soft stay 0 and the caller's comparison with the real limits
            // fails.
            l.hard = q->hard;
            l.soft = q->soft;
        }
        Element::discard(e);
        return q != nullptr;
    });
    return l;
}

// ---- wall clock

TEST_F(LimitsTest, WallClockTimersArmSoftFirstAndEachExpiryGoesToTheCentralManager) {
    Peer cm;
    const int cport = cm.listenTcp("127.0.0.1");
    ASSERT_GT(cport, 0);
    QvMachine* m = QvMachine::get_machine("127.0.0.1");
    d.setNegotiatorQueue(new MachineStreamQueue("negotiator", cport, AfInet, MachineQueue::QV_TOL), m);
    // The central manager's peer answers each 90 with 1, the same value StepLimitCommand gives for
    // a request it accepts.
    cm.on(StepLimitCmd, [](Exchange& x) { x.answer(1); });
    struct Case {
        // A limit of -1 means none. With only a hard limit the first call arms the hard timer;
        // with both, it arms the soft one and leaves the hard one for a second call; with neither
        // it arms nothing and returns 0.
        const char* id;
        int64_t hard, soft;
        bool first_hard, first_soft;  // what the first call arms
    } cases[] = {
        {"wc.1.0", 3600, -1, true, false},
        {"wc.2.0", 3600, 1, false, true},
        {"wc.3.0", -1, -1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The capture sits outside the block that holds the step, because the "is being deleted"
        // lines are logged once the step goes and must still land in this text.
        LogCapture cap(D_ALWAYS | D_FILTER);
        {
            Held h(&log, c.id);
            h.step->getStepVars().wallClockLimit.hard = c.hard;
            h.step->getStepVars().wallClockLimit.soft = c.soft;
            const int rc = h.step->setupWallClock();
            EXPECT_EQ(rc != 0, c.first_hard || c.first_soft);
            EXPECT_EQ(h.step->wallClockTimer(true) != nullptr, c.first_hard);
            EXPECT_EQ(h.step->wallClockTimer(false) != nullptr, c.first_soft);
            if (c.soft != -1) {
                // The second call arms the hard timer, a third nothing.
                EXPECT_TRUE(h.step->wallClockToArm());
                h.step->setupWallClock();
                EXPECT_NE(h.step->wallClockTimer(true), nullptr);
                // The two timer threads reach their waits in their own time after setupWallClock
                // has returned, so their lines are polled for instead of being checked once.
                ASSERT_TRUE(waitFor([&] { return has(cap.text(), "Waiting on hard limit\n"); }));
                ASSERT_TRUE(waitFor([&] { return has(cap.text(), "Waiting on soft limit\n"); }));
                // The soft limit of 1 s runs out: 90 of kind 3, then the
                // thread waits again.
                auto got = cm.next(StepLimitCmd, 30000);
                ASSERT_TRUE(got);
                BodyReader r = got->reader();
                EXPECT_EQ(r.readString(), c.id);
                EXPECT_EQ(r.readInt(), 3);
                // The peer can have the message before the sending thread has logged it, so its
                // arrival does not prove that the log line is there yet.
                ASSERT_TRUE(waitFor([&] {
                    return has(cap.text(), std::string("Sent STEP_LIMIT (90) for Soft Wall Clock limit for step ") +
                                               c.id + " to 127.0.0.1");
                }));
                ASSERT_TRUE(waitFor([&] {
                    return has(cap.text(), std::string("WALL_CLOCK_LIMIT_SOFT exceeded for step ") + c.id);
                }));
            }
            // Holds for each row by a different road: wc.1.0 armed its only timer at the first
            // call, wc.2.0 armed the hard one at the second, and wc.3.0 had none to arm. A further
            // call must then return 0.
            EXPECT_FALSE(h.step->wallClockToArm());
            EXPECT_EQ(h.step->setupWallClock(), 0);
        }
        // The step's end ends each waiting thread.
        if (c.first_hard || c.soft != -1) {
            // A hard timer exists in wc.1.0 from the first call and in wc.2.0 from the second,
            // while wc.3.0 has no thread whose end could be awaited.
            ASSERT_TRUE(waitFor([&] {
                return has(cap.text(), std::string("WALL_CLOCK_LIMIT_HARD timer for step ") + c.id +
                                           " is being deleted\n");
            }));
        }
        if (c.soft != -1) {
            ASSERT_TRUE(waitFor([&] {
                return has(cap.text(), std::string("WALL_CLOCK_LIMIT_SOFT timer for step ") + c.id +
                                           " is being deleted\n");
            }));
        }
    }
    d.setNegotiatorQueue(nullptr, nullptr);
}

TEST_F(LimitsTest, TheTableArmsBothWallClockTimersOfAStep) {
    Held h(&log, "wt.1.0");
    h.step->getStepVars().wallClockLimit.hard = 7200;
    h.step->getStepVars().wallClockLimit.soft = 3600;
    // Enforcement is switched on before the step enters the table, since addEntry is what arms the
    // timers here. One addEntry has to do what took two setupWallClock calls in the test above.
    h.step->startdEnforceWallClock(1);
    ASSERT_EQ(d.Starters.addEntry(h.step), 1);
    EXPECT_NE(h.step->wallClockTimer(false), nullptr);
    EXPECT_NE(h.step->wallClockTimer(true), nullptr);
    d.Starters.removeEntry(h.step);
}

TEST_F(LimitsTest, AdjustingProlongsRunningTimersAndIgnoringSuspendsThem) {
    Held h(&log, "adj.1.0");
    // A reference to the step's own limit, not a copy, so the checks below see what
    // adjustWallClock writes.
    QvLimit& w = h.step->getStepVars().wallClockLimit;
    w.hard = 3600;
    h.step->setupWallClock();
    LogCapture cap(D_ALWAYS);
    // Both flags are set, but only a hard timer was armed. The hard limit goes from 3600 to 3660
    // and its timer is prolonged, while the soft side finds no timer to prolong and logs it as
    // already expired.
    h.step->adjustWallClock(60, 1, 1);
    EXPECT_EQ(w.hard, 3660);
    EXPECT_EQ(w.soft, 59);  // -1 + 60: only the recorded limit
    std::string text = cap.take();
    EXPECT_TRUE(has(text, "Calling StartdStep::adjustWallClock: inc_sec=60, inc_hard=1, inc_soft=1.\n"));
    EXPECT_TRUE(has(text, "Current Hard Wall Clock Limit: old:  3600 sec. new: 3660 sec.\n"));
    EXPECT_TRUE(has(text, "_hard_wall_clock_timer prolonged by 60 sec.\n"));
    EXPECT_TRUE(has(text, "_soft_wall_clock_timer is already expired.\n"));
    // A limit grows to 32 bits at most.
    h.step->adjustWallClock(INT64_MAX / 2, 1, 0);
    // 3660 plus half of INT64_MAX still fits in 64 bits, so it is the 32-bit bound that cuts the
    // result to 2147483647.
    EXPECT_EQ(w.hard, INT32_MAX);

    // The result depends on how long the test has run, so only its range is checked. The pair
    // matters more: ignoreWallClock suspends the hard timer and monitorWallClock makes the same
    // timer active again.
    const int used = h.step->ignoreWallClock();
    EXPECT_GE(used, 0);
    EXPECT_LE(used, INT32_MAX);
    EXPECT_EQ(h.step->wallClockTimer(true)->status(), Timer::SUSPENDED);
    EXPECT_GE(h.step->monitorWallClock(), 0);
    EXPECT_EQ(h.step->wallClockTimer(true)->status(), Timer::TIMER_ACTIVE);
    // Without timers nothing changes state.
    Held none(&log, "adj.2.0");
    EXPECT_EQ(none.step->ignoreWallClock(), 0);
    EXPECT_EQ(none.step->monitorWallClock(), 0);
}

// ---- CPU limits

TEST(StartdLimitsFactor, ScalesByTheTaskCountAndSaturates) {
    const struct {
        int64_t limit;
        int tasks;
        int64_t want;
    } cases[] = {
        {int64_t(1) << 62, 4, INT64_MAX}, {INT64_MAX, 3, INT64_MAX}, {-1, 5, -1}, {-7, 2, -7},
        {10, 1, 10},                      {10, 3, 30},               {0, 4, 0},   {INT64_MAX / 2, 2, INT64_MAX - 1},
    };
    // 2^62 times 4 would be 2^64 and saturates to INT64_MAX. Negative limits pass unscaled, so -7
    // with 2 tasks stays -7 and -1 keeps meaning no limit. INT64_MAX is odd, so half of it doubled
    // gives INT64_MAX - 1, which fits and must not be cut.
    for (const auto& c : cases) EXPECT_EQ(StartdStep::limitsFactor(c.limit, c.tasks), c.want) << c.limit;
}

TEST_F(LimitsTest, EachCpuLimitReachedIsActedOnOnceThroughTheStarter) {
    Peer starter;
    // The peer listens before any limit is checked, and the step's pid below has to be the number
    // used in this path, as that is how the 78 finds it.
    ASSERT_TRUE(starter.listenUnix(starterPath(4242)));
    Held h(&log, "cpu.1.0");
    h.step->pid(4242);
    h.step->getStepVars().stepCpuLimit.hard = 10;
    h.step->getStepVars().stepCpuLimit.soft = 5;
    h.step->cpuStepLimits(10, 5);
    auto* du = new DispatchUsage;
    h.step->dispatchUsage(du);  // the step holds the one reference
    EXPECT_TRUE(h.step->jobLimits());
    struct Tick {
        int64_t utime, utime_us, stime, stime_us, ckpt;
        int type;  // the 78 it sends, -1 none
    } ticks[] = {
        {2, 0, 2, 0, 0, -1},            // 4 s
        {2, 600000, 2, 500000, 0, 1},   // 4 s and 1.1 s of microseconds: the soft limit
        {3, 0, 2, 0, 0, -1},            // soft already acted on
        {3, 0, 2, 0, 5, 0},             // with 5 s before the last restart: the hard limit
        {30, 0, 0, 0, 0, -1},           // both acted on
    };
    for (const Tick& t : ticks) {
        SCOPED_TRACE(t.utime);
        // The step was handed this very object, so writing the usage in place is enough for the
        // next check to see it.
        rusage64& u = du->stepRusage().usage();
        // The microseconds have to be carried: in the second row 2.6 s and 2.5 s make 5.1 s and
        // reach the soft limit of 5, while whole seconds alone would give 4 and miss it.
        u.ru_utime = {t.utime, t.utime_us};
        u.ru_stime = {t.stime, t.stime_us};
        // Time from before the last restart is added to the current usage. In the fourth row 3 + 2
        // + 5 gives exactly 10, which shows that reaching the hard limit is enough; it need not be
        // passed.
        du->stepRusage().ckptTime(t.ckpt);
        LogCapture cap(D_ALWAYS);
        // Messages from earlier ticks stay in the peer's list, so each tick waits for one more
        // than it found.
        const size_t before = starter.received().size();
        // The check is called with the step's lock held, as are the direct calls of redline_cpu in
        // the tests below.
        h.step->lock();
        h.step->job_limit_check();
        h.step->unlock();
        if (t.type < 0) {
            EXPECT_FALSE(has(cap.text(), "exceeded the"));
            continue;
        }
        const char* name = t.type == 0 ? "task cpu hard" : "task cpu soft";
        EXPECT_TRUE(has(cap.text(), std::string("startd: Children of starter 4242 exceeded the ") + name +
                                        " limit of " + (t.type == 0 ? "10" : "5") + "\n"));
        ASSERT_TRUE(starter.waitForCount(before + 1, JobLimitCmd));
        const Limit78 l = read78(starter.received().back());
        EXPECT_EQ(l.type, t.type);
        EXPECT_EQ(l.hard, 10);
        EXPECT_EQ(l.soft, 5);
        // Only the hard limit marks the step as killed; after the soft one the flag must still be
        // clear.
        EXPECT_EQ(h.step->isFlagSet(StartdStep::STEP_FLAG_KILLED) != 0, t.type == 0);
        // Acting on a limit also keeps a snapshot of the usage. Its user time must be that of the
        // tick that reached the limit, so a snapshot left from the soft limit would fail at the
        // hard one: 2 against 3.
        ASSERT_NE(h.step->usageSnapshot(), nullptr);
        EXPECT_EQ(h.step->usageSnapshot()->stepRusage().usage().ru_utime.tv_sec, t.utime);
    }
    EXPECT_TRUE(h.step->isFlagSet(StartdStep::STEP_FLAG_SOFT_CPU_LIMIT));
    EXPECT_TRUE(h.step->isFlagSet(StartdStep::STEP_FLAG_HARD_CPU_LIMIT));
    // The 78 goes out through the step's queue. Waiting for it to empty lets the sending finish
    // before the step and the peer are torn down.
    ASSERT_TRUE(waitFor([&] { return h.step->unixStreamQueue()->queuedCount() == 0; }));
}

TEST_F(LimitsTest, ALimitWithoutAStarterRemovesTheStep) {
    Held h(&log, "cpu.2.0");
    // A pid of 0 stands for a step with no starter process. There is nobody to send a 78 to, so
    // the step is set to REMOVED and processStatus is called to act on that.
    h.step->pid(0);
    QvLimit l(QvLimit::LIMIT_TASK_CPU);
    LogCapture cap(D_ALWAYS);
    h.step->lock();
    h.step->redline_cpu(0, "task cpu hard", 3, l);
    h.step->unlock();
    EXPECT_TRUE(has(cap.text(), "redline_cpu: no starter process active for step cpu.2.0.\n"));
    EXPECT_EQ(h.step->own_status.state(), Status::STATE_REMOVED);
    const auto calls = log.take();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "processStatus"), calls.end());
}

TEST_F(LimitsTest, ASoftCheckpointTimeLimitSendsTheAbortToTheMaster) {
    Peer master;
    const int port = master.listenTcp("127.0.0.1");
    ASSERT_GT(port, 0);
    // The port is static and shared by the tests of this program, so it is put back at the end.
    const int saved = Machine::master_stream_port;
    Machine::master_stream_port = port;
    Held h(&log, "ck.1.0");
    h.step->pid(4343);
    h.step->zelmarNvxHostname(string("127.0.0.1"));
    h.step->zelmarJobID(string("z-77"));
    QvLimit l(QvLimit::LIMIT_CKPT_TIME);
    l.soft = 30;
    LogCapture cap(D_ALWAYS);
    h.step->lock();
    // Kind 5 is the soft checkpoint limit. Unlike kinds 0 and 1 it goes to the master, on the host
    // named by zelmarNvxHostname, and not to the starter.
    h.step->redline_cpu(5, "CHECKPOINT TIME", 30, l);
    h.step->unlock();
    EXPECT_TRUE(has(cap.text(), "Sending CKPT_ABORT order for step ck.1.0 to master on 127.0.0.1.\n"));
    // The master answers nothing: the order is sent once.
    auto got = master.next(CkptOrderCmd, 30000);
    ASSERT_TRUE(got);
    ZelmarCkptParms p(CMD_FROM_USER);
    BodyReader b = got->reader();
    bool decoded = b.read([&](QvStream& s) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) return false;
        auto* z = dynamic_cast<ZelmarCkptParms*>(e);
        if (z != nullptr) {
            EXPECT_EQ(z->getFlags(), CMD_FROM_STARTD);
            EXPECT_EQ(z->type, CkptParms::CKPT_ABORT);
            EXPECT_EQ(std::string(z->stepId.data()), "ck.1.0");
            EXPECT_EQ(std::string(z->jobId.data()), "z-77");
            EXPECT_EQ(z->softLimitExceeded, 1);
            EXPECT_EQ(z->port, -1);
        }
        Element::discard(e);
        return z != nullptr;
    });
    EXPECT_TRUE(decoded);
    // Aborting a checkpoint leaves the step itself running, so it must not be marked as killed.
    EXPECT_FALSE(h.step->isFlagSet(StartdStep::STEP_FLAG_KILLED));
    Machine::master_stream_port = saved;
}

TEST(ZelmarCkptParmsDefaults, HoldTheirValuesAndOneCredentialReference) {
    ZelmarCkptParms p(CMD_FROM_STARTD);
    EXPECT_EQ(p.getFlags(), CMD_FROM_STARTD);
    EXPECT_EQ(p.type, CkptParms::CKPT_AND_CONTINUE);
    EXPECT_EQ(p.waitOption, CkptParms::WAIT);
    EXPECT_EQ(p.port, -1);
    EXPECT_EQ(p.adminCmd, 0);
    EXPECT_TRUE(p.stepId.empty() && p.jobId.empty() && p.scheddHost.empty() && p.ckptDir.empty());
    EXPECT_EQ(p.softLimitExceeded, 0);
    for (const QvLimit* l : {&p.ckptTimeLimit, &p.ckptTimeLimit2}) {
        EXPECT_EQ(l->type, QvLimit::LIMIT_CKPT_TIME);
        EXPECT_EQ(l->hard, -1);
        EXPECT_EQ(l->soft, -1);
    }
    EXPECT_EQ(p.credential(), nullptr);
    auto* a = new Credential;
    auto* b = new Credential;
    // The test's own reference keeps each credential alive after p lets go of it, so that its
    // count can still be read. The count is 2 while p holds the credential and back to 1 once it
    // is replaced or cleared.
    a->get_ref("test");
    b->get_ref("test");
    p.credential(a);
    EXPECT_EQ(a->display_ref(), 2);
    p.credential(b);
    EXPECT_EQ(a->display_ref(), 1);
    EXPECT_EQ(b->display_ref(), 2);
    p.credential(nullptr);
    EXPECT_EQ(b->display_ref(), 1);
    a->rel_ref("test");
    b->rel_ref("test");
}

// ---- 35 and 90 from their senders

struct Wire {
    // The test's end of a socket pair, on which it plays the sender; stream is the handler's end.
    // Requests are written in full before the handler runs, so one thread can play both sides.
    int peer = -1;
    QvStream* stream = nullptr;
    Wire() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer = sv[1];
        stream = new QvStream(new FileDesc(sv[0]), 5);
    }
    ~Wire() {
        delete stream;
        if (peer >= 0) close(peer);
    }
    // Each stream made on the test's side gets a duplicate descriptor, so peer itself stays usable
    // for answer() after the request stream is gone.
    QvStream out() { return QvStream(new FileDesc(dup(peer)), 5); }
    // The int the handler answered, or INT_MIN for none.
    int answer() {
        // The handler's end is dropped before reading. With no writer left, a missing answer shows
        // as a failed read and gives INT_MIN, which cannot be mistaken for the answers 0 and 1.
        delete stream;
        // Cleared so that the destructor does not delete the stream a second time.
        stream = nullptr;
        QvStream in(new FileDesc(dup(peer)), 5);
        in.decode();
        int v = INT_MIN;
        if (!in.route(v)) return INT_MIN;
        return v;
    }
};

TEST_F(LimitsTest, ExtensionsAreTakenFromTheStepsScheddOnly) {
    Held h(&log, "ext.1.0");
    // The name the sender is held against: an extension counts only if it comes from this host.
    h.job->scheddHost(string("schedd.example"));
    h.step->getStepVars().wallClockLimit.hard = 100;
    h.step->getStepVars().wallClockLimit.soft = 50;
    ASSERT_EQ(d.Starters.addEntry(h.step), 1);
    struct Case {
        // The rows build on each other. The first takes hard from 100 to 130, the second takes
        // soft from 50 to 70, and the last two, from a foreign host and for an unknown step, must
        // leave 130 and 70 as they are.
        const char* from;
        const char* step;
        int64_t sec;
        int hard, soft;
        int64_t want_hard, want_soft;
    } cases[] = {
        {"schedd.example", "ext.1.0", 30, 1, 0, 130, 50},
        {"schedd.example", "ext.1.0", 20, 0, 1, 130, 70},
        {"other.example", "ext.1.0", 500, 1, 1, 130, 70},
        {"schedd.example", "ext.9.0", 500, 1, 1, 130, 70},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.step);
        Wire w;
        {
            QvStream o = w.out();
            o.encode();
            string id(c.step);
            int64_t sec = c.sec;
            int hard = c.hard, soft = c.soft;
            // The fields go out in the order the handler reads them: step id, seconds, hard flag,
            // soft flag, then the end of the record.
            ASSERT_TRUE(o.route(id) && o.route(sec) && o.route(hard) && o.route(soft) && o.endofrecord(TRUE));
        }
        Machine* m = Machine::get_machine(c.from);
        LogCapture cap(D_ALWAYS);
        {
            ExtendWallClockLimitsInboundTransaction t(*w.stream, m);
            t.do_command();
        }
        EXPECT_EQ(h.step->getStepVars().wallClockLimit.hard, c.want_hard);
        EXPECT_EQ(h.step->getStepVars().wallClockLimit.soft, c.want_soft);
        EXPECT_EQ(w.answer(), INT_MIN);  // nothing is answered
        if (std::string(c.step) == "ext.9.0") {
            EXPECT_TRUE(has(cap.text(), "EXTEND_WALLCLOCK_LIMIT: Unable to locate job data for step ext.9.0.\n"));
        }
    }
    d.Starters.removeEntry(h.step);
}

TEST_F(LimitsTest, AReachedLimitFromTheCentralManagerTellsTheStarter) {
    Peer starter;
    ASSERT_TRUE(starter.listenUnix(starterPath(4444)));
    Peer cm;
    const int cport = cm.listenTcp("127.0.0.1");
    // The port is the peer's, but the machine is named cm.example. That name decides which sender
    // of a 90 is accepted.
    d.setNegotiatorQueue(new MachineStreamQueue("negotiator", cport, AfInet, MachineQueue::QV_TOL),
                         QvMachine::get_machine("cm.example"));
    Held h(&log, "sl.1.0");
    h.step->pid(4444);
    h.step->getStepVars().wallClockLimit.hard = 3;
    h.step->getStepVars().wallClockLimit.soft = 2;
    ASSERT_EQ(d.Starters.addEntry(h.step), 1);
    h.step->change_state(StartdStep::STARTD_JOB_RUNNING);
    struct Case {
        // Kind 3 is the soft limit: the starter is told and the step runs on. Kind 2 is the hard
        // limit and moves the step to TERMINATING, so that row comes last; the rows before it
        // expect RUNNING. A wrong sender or an unknown step is answered 0.
        const char* from;
        const char* step;
        int type;
        int answer;
        int state;  // the step's state after it
        bool sent;
    } cases[] = {
        {"cm.example", "sl.1.0", 3, 1, StartdStep::STARTD_JOB_RUNNING, true},
        {"other.example", "sl.1.0", 2, 0, StartdStep::STARTD_JOB_RUNNING, false},
        {"cm.example", "sl.9.0", 2, 0, StartdStep::STARTD_JOB_RUNNING, false},
        {"cm.example", "sl.1.0", 2, 1, StartdStep::STARTD_JOB_TERMINATING, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.step + " " + std::to_string(c.type));
        Wire w;
        {
            QvStream o = w.out();
            o.encode();
            string id(c.step);
            int type = c.type;
            ASSERT_TRUE(o.route(id) && o.route(type) && o.endofrecord(TRUE));
        }
        const size_t before = starter.received().size();
        {
            StepLimitCommand t(*w.stream, Machine::get_machine(c.from));
            t.do_command();
        }
        EXPECT_EQ(w.answer(), c.answer);
        EXPECT_EQ(h.step->startdJobState(), c.state);
        if (c.sent) {
            ASSERT_TRUE(starter.waitForCount(before + 1, JobLimitCmd));
            const Limit78 l = read78(starter.received().back());
            // The 78 carries on the kind that came in with the 90, together with both of the
            // step's own limits.
            EXPECT_EQ(l.type, c.type);
            EXPECT_EQ(l.hard, 3);
            EXPECT_EQ(l.soft, 2);
        }
    }
    ASSERT_TRUE(waitFor([&] { return h.step->unixStreamQueue()->queuedCount() == 0; }));
    // No order went anywhere else.
    EXPECT_EQ(starter.received().size(), 2u);
    d.Starters.removeEntry(h.step);
    d.setNegotiatorQueue(nullptr, nullptr);
}

// ---- the checkpoint queues

TEST_F(LimitsTest, IntervalsFallDueInTimeThenStepIdOrder) {
    std::vector<std::string> orders;
    // Made and queued with b ahead of a, so that the expected order can only come from the sorting
    // and not from the order of arrival.
    Held b(&log, "q.b.0", &orders), a(&log, "q.a.0", &orders), c(&log, "q.c.0", &orders),
        first(&log, "q.0.0", &orders);
    // Read once, so that a second passing between two calls cannot turn equal due times into
    // different ones.
    const int now = static_cast<int>(time(nullptr));
    for (Held* h : {&b, &a, &c, &first}) h->step->getStepVars().checkpoint = StepVars::CHECKPOINT_INTERVAL;
    // Queued while nothing is due, then all fall due at once: the entry that
    // goes to the head wakes the queue.
    b.step->ckptIntervalTime(now + 3599);
    a.step->ckptIntervalTime(now + 3599);
    c.step->ckptIntervalTime(now + 3598);
    // a and b are due at the same second and the step id decides. c is due a second earlier and so
    // sorts before a, although its id is the greater.
    EXPECT_EQ(CkptIntervalQueue::compare(a.job, b.job), -1);
    EXPECT_EQ(CkptIntervalQueue::compare(b.job, a.job), 1);
    EXPECT_EQ(CkptIntervalQueue::compare(a.job, a.job), 0);
    EXPECT_EQ(CkptIntervalQueue::compare(c.job, a.job), -1);
    CkptIntervalQueue q;
    for (Held* h : {&b, &a, &c}) q.enqueue(h->job);
    std::vector<std::string> queued;
    q.scan([](Context* e, void* v, void*) {
        auto* out = static_cast<std::vector<std::string>*>(v);
        out->push_back(ckptQueueStep(e)->id().data());
    }, &queued, nullptr);
    EXPECT_EQ(queued, (std::vector<std::string>{"q.c.0", "q.a.0", "q.b.0"}));
    // These times change while the entries are queued. The change keeps their relative order, with
    // c still one second ahead of a and b, so the queue stays sorted; a change that swapped them
    // would not move the entries.
    b.step->ckptIntervalTime(now - 1);
    a.step->ckptIntervalTime(now - 1);
    c.step->ckptIntervalTime(now - 2);
    first.step->ckptIntervalTime(now - 3);
    LogCapture cap(D_ALWAYS | D_CKPT);
    // With a due time of now - 3 this entry sorts before the three already there, so it becomes
    // the head.
    q.enqueue(first.job);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(LimitStep::lock_);
        return orders.size() == 4;
    }));
    EXPECT_EQ(orders, (std::vector<std::string>{"q.0.0", "q.c.0", "q.a.0", "q.b.0"}));
    EXPECT_TRUE(has(cap.text(), "Checkpoint interval occured for step q.a.0.\n"));
    EXPECT_EQ(q.size(), 0);
}

TEST_F(LimitsTest, AnIntervalIsDroppedWhileCheckpointingOrWhenPreemptionForbidsIt) {
    std::vector<std::string> orders;
    auto saved = CkptIntervalQueue::ckptSetting;
    // The setting is a static function shared by all interval queues; the old one is kept in saved
    // and put back at the end.
    CkptIntervalQueue::ckptSetting = [] { return 2; };
    struct Case {
        const char* id;
        // The preemption answer counts only with process tracking on: ci.2.0 and ci.4.0 both get
        // 1, but only ci.2.0, which is tracked, is dropped. A checkpoint already in progress drops
        // the interval without tracking.
        int checkpointing, tracking, preemption_rc;
        const char* text;
        bool ordered;
    } cases[] = {
        {"ci.1.0", 1, 0, 2, "Checkpoint interval for step ci.1.0 is ignored, checkpoint is already in progress.\n",
         false},
        {"ci.2.0", 0, 1, 1,
         "Checkpoint interval for step ci.2.0 is ignored, can_checkpoint_with_preemption return code = 1.\n", false},
        {"ci.3.0", 0, 1, 2, "Checkpoint interval occured for step ci.3.0.\n", true},
        {"ci.4.0", 0, 0, 1, "Checkpoint interval occured for step ci.4.0.\n", true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        Held h(&log, k.id, &orders);
        h.step->checkpointing(k.checkpointing);
        h.step->preemption_rc = k.preemption_rc;
        d.process_tracking = k.tracking;
        h.step->ckptIntervalTime(static_cast<int>(time(nullptr)) - 1);
        LogCapture cap(D_ALWAYS | D_CKPT);
        d.Starters.enqueueCkptInterval(h.job);
        ASSERT_TRUE(waitFor([&] { return has(cap.text(), k.text); }));
        // The "occured" line is expected for dropped intervals too, so it does not show that an
        // order was sent; the orders vector does.
        ASSERT_TRUE(waitFor([&] { return has(cap.text(), std::string("interval occured for step ") + k.id); }));
        // Taken off either way.
        h.step->lock();
        // The lock is taken and released only to wait: a queue thread still working under the
        // step's lock has to finish before the orders are looked at.
        h.step->unlock();
        std::lock_guard<std::mutex> g(LimitStep::lock_);
        EXPECT_EQ(std::find(orders.begin(), orders.end(), k.id) != orders.end(), k.ordered);
    }
    d.process_tracking = 0;
    CkptIntervalQueue::ckptSetting = saved;
}

TEST_F(LimitsTest, SoftAndHardCheckpointLimitsFallDueEachOnItsOwn) {
    Peer starter;
    ASSERT_TRUE(starter.listenUnix(starterPath(4545)));
    Peer master;
    const int port = master.listenTcp("127.0.0.1");
    const int saved = Machine::master_stream_port;
    Machine::master_stream_port = port;
    Held h(&log, "cl.1.0");
    h.step->pid(4545);
    h.step->zelmarNvxHostname(string("127.0.0.1"));
    h.step->currentCkptTimeLimit().hard = 600;
    h.step->currentCkptTimeLimit().soft = 300;
    const int now = static_cast<int>(time(nullptr));
    // The hard time comes first, then the soft one. Hard is an hour away and soft is already past,
    // so only the soft queue may act although the hard entry is queued first.
    h.step->ckptLimitTimes(now + 3600, now - 1);
    LogCapture cap(D_ALWAYS);
    d.Starters.enqueueHardCkptLimit(h.job);
    d.Starters.enqueueSoftCkptLimit(h.job);
    ASSERT_TRUE(master.next(CkptOrderCmd, 30000));
    EXPECT_TRUE(has(cap.text(), "exceeded the CHECKPOINT TIME limit of 300\n"));
    EXPECT_FALSE(has(cap.text(), "limit of 600"));
    // Now the hard limit falls due: 78 of type 4 to the starter.
    d.Starters.dequeueHardCkptLimit(h.job);
    // The entry is taken out before its due time changes and queued again afterwards, so it is
    // placed by the new time. The soft time of 0 means none is set.
    h.step->ckptLimitTimes(now - 1, 0);
    d.Starters.enqueueHardCkptLimit(h.job);
    ASSERT_TRUE(starter.waitForCount(1, JobLimitCmd));
    const Limit78 l = read78(starter.received().back());
    EXPECT_EQ(l.type, 4);
    EXPECT_EQ(l.hard, 600);
    EXPECT_TRUE(has(cap.text(), "exceeded the CHECKPOINT TIME limit of 600\n"));
    ASSERT_TRUE(waitFor([&] { return h.step->unixStreamQueue()->queuedCount() == 0; }));
    Machine::master_stream_port = saved;
}

TEST_F(LimitsTest, IntervalsDoubleUpToTheClusterBoundAndTimersResumeFresh) {
    auto lo = StartdStep::minCkptInterval, hi = StartdStep::maxCkptInterval;
    // Both bounds are static functions that apply to all steps, so the old ones are restored at
    // the end.
    StartdStep::minCkptInterval = [] { return 300; };
    StartdStep::maxCkptInterval = [] { return 1000; };
    Held h(&log, "iv.1.0");
    h.step->getStepVars().checkpoint = StepVars::CHECKPOINT_INTERVAL;
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i) {
        // Each start doubles the interval used before, and stopping does not reset it: 300, 600,
        // then 1200 cut to the bound of 1000, where it stays.
        h.step->startCkptInterval();
        seen.push_back(h.step->ckptInterval());
        EXPECT_EQ(h.step->ckptIntervalLeft(), h.step->ckptInterval());
        h.step->stopCkptInterval();
    }
    EXPECT_EQ(seen, (std::vector<int>{300, 600, 1000, 1000}));
    // The step's own interval bounds both ways.
    Held own(&log, "iv.2.0");
    own.step->getStepVars().checkpoint = StepVars::CHECKPOINT_INTERVAL;
    own.step->getStepVars().ckptInterval = 120;
    own.step->startCkptInterval();
    own.step->stopCkptInterval();
    own.step->startCkptInterval();
    // A second start would double 120 to 240, and the cluster minimum of 300 lies above both; the
    // step's own interval overrides each of them.
    EXPECT_EQ(own.step->ckptInterval(), 120);
    own.step->stopCkptInterval();
    // Not an interval step: nothing.
    Held plain(&log, "iv.3.0");
    plain.step->startCkptInterval();
    EXPECT_EQ(plain.step->ckptInterval(), 0);

    // No hard timer: resuming starts fresh ones from the current limit.
    h.step->currentCkptTimeLimit().hard = 3600;
    h.step->currentCkptTimeLimit().soft = 1800;
    LogCapture cap(D_CKPT);
    h.step->resumeCkptTimers();
    EXPECT_GT(h.step->ckptHardLimitTime(), 0);
    EXPECT_GT(h.step->ckptSoftLimitTime(), 0);
    EXPECT_TRUE(has(cap.text(), "iv.1.0 Timer for hard checkpoint time limit started, hard limit = 3600.\n"));
    EXPECT_TRUE(has(cap.text(), "iv.1.0 Timer for soft checkpoint time limit started, soft limit = 1800.\n"));
    h.step->getStepVars().ckptTimeLimit.hard = 900;
    h.step->stopCkptTimers();
    EXPECT_EQ(h.step->ckptHardLimitTime(), 0);
    EXPECT_EQ(h.step->ckptSoftLimitTime(), 0);
    // Stopping also reloads the current limit from the step's variables. The 3600 and 1800 used
    // for the timers are gone: hard becomes the 900 just set, and soft becomes -1 because the step
    // has no soft limit of its own.
    EXPECT_EQ(h.step->currentCkptTimeLimit().hard, 900);
    EXPECT_EQ(h.step->currentCkptTimeLimit().soft, -1);
    StartdStep::minCkptInterval = lo;
    StartdStep::maxCkptInterval = hi;
}

}  // namespace
