// Orders on one step, in process: kill and vacate (signals to a real child
// playing the starter, 219 to a peer on its socket), the checkpoint orders
// to peers playing the master and the schedd, the run policy's suspend and
// resume, stop and resume as recorded call sequences, preempt and unpreempt.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FunctorKind.h"
#include "api/common/CkptParms.h"
#include "api/common/ZelmarCkptParms.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvMachine.h"
#include "energy/QvEnergyUtil.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/MachineQueue.h"
#include "job/DispatchUsage.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/StatusFile.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/NetRecordStream.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "startd/MoveSpoolJobsInboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/tests/QuickQueues.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"
#include "util/SysRoot.h"

namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// Polls the condition on the caller's thread every 2 ms. The condition is tested before the clock
// in each round, so one that already holds gives true even when the limit has just passed.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A child playing the starter: it takes the order signals and writes each
// one's number to a pipe; SIGKILL ends it.
class SignalChild {
public:
    // The pipe is made before the fork so that both processes share it: the child keeps the write
    // end, the test the read end. The constructor returns in the test's process alone; the child
    // stays in its loop until it is killed or a call fails.
    SignalChild() {
        EXPECT_EQ(pipe(fds_), 0);
        sigset_t set = orderSignals(), old;
        // Blocked before the fork: a signal sent at once waits for sigwait.
        pthread_sigmask(SIG_BLOCK, &set, &old);
        // The child inherits the blocked mask. Without it, a signal arriving before the first
        // sigwait would take its default action, which for SIGINT or SIGUSR1 ends the child before
        // it reports anything.
        pid_ = fork();
        // The test gets its own mask back. The child keeps the signals blocked, because sigwait
        // takes pending signals and needs them blocked in the calling thread.
        if (pid_ != 0) pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (pid_ == 0) {
            close(fds_[0]);
            for (;;) {
                int sig = 0;
                // A failure ends the child with _exit, not exit, so the copy of the test program
                // skips the exit handlers and does not flush output buffers inherited from the
                // parent.
                if (sigwait(&set, &sig) != 0) _exit(1);
                // One byte per signal is enough, as the numbers in the set are small, and it lets
                // the reader take them one at a time in the order the child took them.
                const unsigned char c = static_cast<unsigned char>(sig);
                if (write(fds_[1], &c, 1) != 1) _exit(1);
            }
        }
        // With the parent's write end closed, the death of the child shows as end of file on the
        // pipe, so next() returns 0 instead of waiting out its time.
        close(fds_[1]);
    }
    ~SignalChild() {
        // SIGKILL cannot be blocked, so it ends the child whatever its mask. The waitpid then
        // reaps it, leaving no zombie behind for the next case.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(fds_[0]);
    }
    pid_t pid() const { return pid_; }
    // The next signal the child took (0: none within the time).
    int next() {
        // Waits up to 30 seconds for a byte. End of file also wakes the poll, but then the read
        // returns 0 bytes and the result is 0, the same as for a timeout.
        pollfd p{fds_[0], POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) return 0;
        unsigned char c = 0;
        return read(fds_[0], &c, 1) == 1 ? c : 0;
    }
    // Whether the child took a signal within a short while (a check that
    // nothing more came once the order returned).
    bool anyPending() {
        // The timeout of 0 makes this a look at the pipe as it is now. A byte found stays unread,
        // so a later next() still gets it.
        pollfd p{fds_[0], POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

private:
    // The same set serves for the block and for sigwait, so the two cannot drift apart. A signal
    // that a new order sends must be added here, or it takes its default action in the child
    // instead of being reported.
    static sigset_t orderSignals() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGINT, SIGQUIT, SIGTSTP, SIGUSR1, SIGUSR2, SIGCONT, SIGTERM}) sigaddset(&set, s);
        return set;
    }
    int fds_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// A step whose process tracking, WLM, network-table and mail seams are
// recorded; the orders themselves are the real ones.
class OrderStep : public StartdStep {
public:
    // Seam calls in the order they were made. The tests compare the whole vector, so an additional
    // call fails them just as a missing one does.
    std::vector<std::string> calls;
    // Held by both rec() and take(), so a call recorded on another thread cannot corrupt the
    // vector while the test empties it.
    std::mutex calls_lock;
    // The status object attached to the step in the constructor. Tests set the step's state
    // through it directly, without going through a status report.
    Status own_status;
    // Answers the seams give back: 0 is success and the failure cases use -1. They must be set
    // before the order that reads them is given.
    int tracking_rc = 0;
    // Indexed by attempt: entry 0 answers the first freeze and entry 1 the retry. With {-1, 0} the
    // record reads freeze(0), freeze(1) and the stop still succeeds.
    int freeze_rc[2] = {0, 0};
    int thaw_rc = 0;
    int table_act_rc = 0;
    bool wlm = false;
    unsigned ktb = 0;
    // The traversal of this kind fails.
    std::string failing_traversal;

    OrderStep() { status(&own_status); }
    void rec(const std::string& s) {
        std::lock_guard<std::mutex> g(calls_lock);
        calls.push_back(s);
    }
    // Swaps the record out, so it starts empty again and the next check sees just the calls made
    // since this one. Tests also use it to throw away the calls of a preparing step.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(calls_lock);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    int processTrackingState(int state) override {
        rec("tracking(" + std::to_string(state) + ")");
        return tracking_rc;
    }
    int processTrackingSuspend(int second) override {
        rec("freeze(" + std::to_string(second) + ")");
        // A nonzero argument, whatever its value, picks the retry's answer, which keeps the index
        // within the two entries.
        return freeze_rc[second != 0];
    }
    int processTrackingResume() override {
        rec("thaw");
        return thaw_rc;
    }
    int assignSuspendedMemClass() override {
        rec("QVSuspendedMem");
        return 0;
    }
    // -1: the step's own answers.
    int sharing = -1;
    int frequency = -1;
    int sharingType() override { return sharing < 0 ? StartdStep::sharingType() : sharing; }
    int cpuFrequency() override { return frequency < 0 ? StartdStep::cpuFrequency() : frequency; }
    bool wlmInUse() override { return wlm; }
    unsigned ktbApiVersion() override { return ktb; }
    int localTableAct(int act, int preempt_state) override {
        rec("tableAct(" + std::to_string(act) + "," + std::to_string(preempt_state) + ")");
        return table_act_rc;
    }
    // Nothing is walked here: the functor's kind is recorded and null stands for a traversal that
    // met no failure. When the kind equals failing_traversal, the non-null answer makes the order
    // take its window failure path.
    QvAdapter* traverseSwitchTables(StepSwitchTableFunctor& f) override {
        const std::string kind = functorKind(f);
        rec(kind);
        return failing_traversal == kind ? failedTraversal(f) : nullptr;
    }
    // Recorded, but the real method still runs and its result counts, unlike createWLMClass below,
    // which answers 0. The "WLM in use" case of the stop test depends on that real result.
    int deleteWLMClass() override {
        rec("deleteWLMClass");
        return StartdStep::deleteWLMClass();
    }
    int createWLMClass(int e) override {
        rec("createWLMClass(" + std::to_string(e) + ")");
        return 0;
    }
    void stopErrorMail() override { rec("stopErrorMail"); }
    void resumeErrorMail() override { rec("resumeErrorMail"); }
    int ignoreWallClock() override {
        rec("ignoreWallClock");
        return 0;
    }
    int monitorWallClock() override {
        rec("monitorWallClock");
        return 0;
    }
    int processStatus() override {
        rec("processStatus");
        return 0;
    }
    void rejectJob(int code, const string&) override { rec("rejectJob(" + std::to_string(code) + ")"); }
    void save_usage() override { rec("save_usage"); }
};

// The step of its own job; the test holds one reference on the job.
struct Held {
    // The reference is taken before anything else can use the job, and the id is set before the
    // step is added to it. The status starts as RUNNING, so tests that need another state must set
    // it afterwards.
    explicit Held(const char* id) {
        job = new Job;
        job->get_ref("test");
        // The checkpoint orders for the schedd go to this host, which is why a peer listening on
        // the loopback address receives them.
        job->scheddHost(string("127.0.0.1"));
        step = new OrderStep;
        step->id(string(id));
        step->taskcount(1);
        step->own_status.state(Status::STATE_RUNNING);
        job->addStep(step);
    }
    // Only the job's reference is given up; the step is not deleted here. Neither pointer may be
    // used once this object is gone.
    ~Held() { job->rel_ref("test"); }
    Job* job;
    OrderStep* step;
};

// Set anew by SetUp for each test. The starter sockets, the status file and the energy test's node
// tree are placed under it, so parallel runs do not meet.
std::string dir_;

class StepOrdersTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = queues.begin("/tmp/startd-orders-XXXXXX");
    }
    void TearDown() override {
        queues.end();
    }
    // The socket path for a starter pid: pid 4246 gives ".4246_startd_sun" in the test's
    // directory. A peer has to listen here before the order is given, and the step's pid must be
    // the same number.
    std::string starterPath(int pid) { return dir_ + "/." + std::to_string(pid) + "_startd_sun"; }

    // Declared before the queues, so it is constructed before them and destroyed after them. The
    // spool test enters its step in this object's Starters.
    Startd d{1};
    startdtest::QuickQueues queues;
};

// The five fields of a 219 as the starter reads them.
struct Signal219 {
    // The fields start at -1, which none of the checks expects, so a field that was never filled
    // cannot pass for a right one.
    int sig = -1;
    std::string step;
    int command = -1, kill_ok = -1, flag = -1;
};
// The reads follow the order of the fields in the message. Each one moves the reader on, so
// swapping two statements would put values in the wrong fields.
Signal219 read219(const Received& r) {
    Signal219 s;
    BodyReader b = r.reader();
    s.sig = b.readInt();
    s.step = b.readString();
    s.command = b.readInt();
    s.kill_ok = b.readInt();
    s.flag = b.readInt();
    return s;
}

// The checkpoint parameters of a 94.
struct Order94 {
    int type = -1, wait = -1, flags = -1;
    int64_t soft = -1, hard = -1;
    std::string step, requester;
    bool zelmar = false;
};
// Decodes the element sent with the order and copies out what the tests compare. If decoding fails
// or gives no element, the result keeps its -1 values and the checks on it fail.
Order94 read94(const Received& r) {
    Order94 o;
    BodyReader b = r.reader();
    b.read([&](QvStream& s) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) return false;
        // The product's parameters also pass this cast, so the common fields are filled for both
        // kinds; the second cast below tells them apart. An element of another type leaves the
        // fields at their defaults.
        if (auto* p = dynamic_cast<CkptParms*>(e)) {
            o.type = p->type;
            o.wait = p->waitOption;
            o.flags = p->getFlags();
            o.soft = p->ckptTimeLimit.soft;
            o.hard = p->ckptTimeLimit.hard;
            o.step = p->stepId.data();
            o.requester = p->requestingMachine.data();
            o.zelmar = dynamic_cast<ZelmarCkptParms*>(e) != nullptr;
        }
        // The strings were assigned to std::string members above, so the result holds its own
        // copies and stays valid after the element is discarded.
        Element::discard(e);
        return true;
    });
    return o;
}

// ---- kill and vacate

TEST_F(StepOrdersTest, KillJobEndsAPendingStepOrSignalsItsStarter) {
    // Without a given signal, the starter process is signalled directly: SIGINT for status 1 and
    // SIGQUIT for 0. With one, the process gets no signal, and the number travels in a 219 whose
    // kill_ok is 2 for OK and 3 for NOT_OK. A step without a starter is rejected instead.
    struct Case {
        const char* what;
        bool starter;
        int status;
        int sig;  // 0: no signal given (the starter is signalled)
        const char* called;
        int signal_seen;
        int kill_ok;
    } cases[] = {
        {"no starter", false, 1, 0, "Called kill_job(OK)\n", 0, 0},
        {"OK", true, 1, 0, "Called kill_job(OK)\n", SIGINT, 0},
        {"NOT_OK", true, 0, 0, "Called kill_job(NOT_OK)\n", SIGQUIT, 0},
        {"OK with a signal", true, 1, 9, "Called kill_job(OK)\n", 0, 2},
        {"NOT_OK with a signal", true, 0, 15, "Called kill_job(NOT_OK)\n", 0, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SignalChild child;
        Peer starter;
        // The path is built from the child's pid, so the child must exist first. The peer listens
        // in every case, including those where a direct signal is expected.
        ASSERT_TRUE(starter.listenUnix(starterPath(child.pid())));
        Held h("kill.1.0");
        // Starting from RUNNING makes the later check for KILLED prove a change of state.
        h.step->change_state(StartdStep::STARTD_JOB_RUNNING);
        // A step left without a pid is one whose starter has not been started, and that is what
        // sends kill_job down the pending path.
        if (c.starter) h.step->pid(child.pid());
        LogCapture cap(D_ALWAYS);
        // kill_job takes a pointer to a modifiable int, so the value of the const case is copied;
        // a null pointer is how "no signal given" is said.
        int sig = c.sig;
        h.step->kill_job(c.status, c.sig != 0 ? &sig : nullptr);
        const std::string text = cap.take();
        EXPECT_TRUE(has(text, c.called)) << text;
        // A pending step is rejected with code 7. It has no usage to save, and the KILLED flag
        // stays off because no starter was told to end.
        if (!c.starter) {
            EXPECT_TRUE(has(text, "Deleting pending job kill.1.0.\n")) << text;
            EXPECT_EQ(h.step->take(), (std::vector<std::string>{"rejectJob(7)"}));
            EXPECT_FALSE(h.step->isFlagSet(StartdStep::STEP_FLAG_KILLED));
            EXPECT_FALSE(child.anyPending());
            continue;
        }
        EXPECT_TRUE(has(text, "Deleting active job kill.1.0.\n")) << text;
        EXPECT_EQ(h.step->take(), (std::vector<std::string>{"save_usage"}));
        EXPECT_TRUE(h.step->isFlagSet(StartdStep::STEP_FLAG_KILLED));
        EXPECT_EQ(h.step->startdJobState(), StartdStep::STARTD_JOB_KILLED);
        // The lock is given back.
        EXPECT_EQ(h.step->writeLockHolder(), -1);
        // The two ways are exclusive: a signal seen by the child, or a 219 at the peer. In the
        // second, the child must have taken nothing, or the starter would be told twice.
        if (c.signal_seen != 0) {
            EXPECT_EQ(child.next(), c.signal_seen);
        } else {
            auto got = starter.next(SignalJobCmd, 30000);
            ASSERT_TRUE(got);
            const Signal219 s = read219(*got);
            EXPECT_EQ(s.sig, c.sig);
            EXPECT_EQ(s.step, "kill.1.0");
            EXPECT_EQ(s.command, KillJobCmd);
            EXPECT_EQ(s.kill_ok, c.kill_ok);
            EXPECT_EQ(s.flag, 1);
            EXPECT_FALSE(child.anyPending());
        }
    }
}

TEST_F(StepOrdersTest, KillingACheckpointProductStepAbortsItsCheckpointFirst) {
    Peer master;
    const int port = master.listenTcp("127.0.0.1");
    ASSERT_GT(port, 0);
    // The port is static and so shared with other tests; the old value is kept here and put back
    // at the end.
    const int saved = Machine::master_stream_port;
    Machine::master_stream_port = port;
    SignalChild child;
    Held h("zel.1.0");
    h.step->pid(child.pid());
    // The product flag and a checkpoint in progress together set the scene for the abort. The host
    // name set below is where the abort goes, as the log line checked later shows.
    h.step->getStepVars().setFlag(StepVars::STEPVARS_FLAG_ZELMAR_JOB);
    h.step->checkpointing(1);
    h.step->zelmarNvxHostname(string("127.0.0.1"));
    h.step->zelmarJobID(string("z-9"));
    LogCapture cap(D_ALWAYS);
    h.step->kill_job(1, nullptr);
    const std::string text = cap.take();
    // The position in the log gives the order of events: the abort must be announced before the
    // line about deleting the job, since the checkpoint has to be stopped while its starter still
    // exists.
    const size_t abort_at = text.find("Sending CKPT_ABORT order for step zel.1.0 to master on 127.0.0.1.\n");
    ASSERT_NE(abort_at, std::string::npos) << text;
    EXPECT_LT(abort_at, text.find("Deleting active job zel.1.0.\n"));
    // The abort does not replace the kill: status 1 without a signal still reaches the starter as
    // SIGINT.
    EXPECT_EQ(child.next(), SIGINT);
    auto got = master.next(CkptOrderCmd, 30000);
    ASSERT_TRUE(got);
    const Order94 o = read94(*got);
    EXPECT_TRUE(o.zelmar);
    EXPECT_EQ(o.type, CkptParms::CKPT_ABORT);
    // The abort asks to wait, unlike the orders sent to the schedd, which the checkpoint test
    // below expects with NO_WAIT.
    EXPECT_EQ(o.wait, CkptParms::WAIT);
    EXPECT_EQ(o.flags, CMD_FROM_STARTD);
    EXPECT_EQ(o.step, "zel.1.0");
    EXPECT_EQ(o.requester, std::string(HostResolver::localName().data()));
    Machine::master_stream_port = saved;
}

TEST_F(StepOrdersTest, SendKillSignalKillsNotOk) {
    SignalChild child;
    Held h("sks.1.0");
    h.step->pid(child.pid());
    LogCapture cap(D_ALWAYS);
    // This goes through kill_job with status 0 and no signal, so the starter sees SIGQUIT, not
    // SIGINT.
    EXPECT_EQ(h.step->send_kill_signal(), 0);
    EXPECT_EQ(child.next(), SIGQUIT);
    const std::string text = cap.take();
    EXPECT_TRUE(has(text, "killing starter for step sks.1.0 , pid " + std::to_string(child.pid()) + " \n")) << text;
    EXPECT_TRUE(has(text, "Called kill_job(NOT_OK)\n"));
}

TEST_F(StepOrdersTest, VacateMarksAStepWithoutStarterOrSignalsIt) {
    {
        // With no starter to tell, the order itself sets the final state and has the status
        // processed at once. The KILLED flag stays off, as nothing was signalled.
        Held h("vac.1.0");
        LogCapture cap(D_ALWAYS);
        h.step->vacate_order(20, nullptr);
        const std::string text = cap.take();
        EXPECT_TRUE(has(text, "Called vacate_order() for step vac.1.0.\n"));
        EXPECT_TRUE(has(text, "VACATE_JOB: no starter process active for step vac.1.0.\n"));
        EXPECT_EQ(h.step->own_status.state(), Status::STATE_VACATED);
        EXPECT_EQ(h.step->take(), (std::vector<std::string>{"processStatus"}));
        EXPECT_FALSE(h.step->isFlagSet(StartdStep::STEP_FLAG_KILLED));
    }
    {
        // A terminated status stays as it is; it is processed all the same.
        Held h("vac.2.0");
        h.step->own_status.state(Status::STATE_COMPLETED);
        h.step->vacate_order(20, nullptr);
        EXPECT_EQ(h.step->own_status.state(), Status::STATE_COMPLETED);
        EXPECT_EQ(h.step->take(), (std::vector<std::string>{"processStatus"}));
    }
    // The same split as for a kill: without a signal the process gets SIGTSTP, with one the
    // starter gets a 219 holding the number 9, the vacate command and kill_ok 2. In both the usage
    // is saved and the state becomes VACATED.
    for (bool with_sig : {false, true}) {
        SCOPED_TRACE(with_sig);
        SignalChild child;
        Peer starter;
        ASSERT_TRUE(starter.listenUnix(starterPath(child.pid())));
        Held h("vac.3.0");
        h.step->pid(child.pid());
        int sig = 9;
        h.step->vacate_order(20, with_sig ? &sig : nullptr);
        EXPECT_EQ(h.step->take(), (std::vector<std::string>{"save_usage"}));
        EXPECT_TRUE(h.step->isFlagSet(StartdStep::STEP_FLAG_KILLED));
        EXPECT_EQ(h.step->startdJobState(), StartdStep::STARTD_JOB_VACATED);
        if (!with_sig) {
            EXPECT_EQ(child.next(), SIGTSTP);
        } else {
            auto got = starter.next(SignalJobCmd, 30000);
            ASSERT_TRUE(got);
            const Signal219 s = read219(*got);
            EXPECT_EQ(s.sig, 9);
            EXPECT_EQ(s.command, VacateJobCmd);
            EXPECT_EQ(s.kill_ok, 2);
            EXPECT_EQ(s.flag, 1);
        }
    }
}

// A starter pid of 0 or -1 never gets a signal: kill() would reach a
// process group or every process.
TEST_F(StepOrdersTest, NoSignalGoesToAStarterPidOfZeroOrMinusOne) {
    // Both orders must stop at their check of the pid. The log is searched for "Sending signal"
    // because a signal to these pids could reach the test program itself.
    for (int pid : {0, -1}) {
        SCOPED_TRACE(pid);
        Held h("guard.1.0");
        h.step->pid(pid);
        LogCapture cap(D_ALWAYS);
        h.step->suspend_order();
        h.step->resume_order();
        const std::string text = cap.take();
        EXPECT_FALSE(has(text, "Sending signal")) << text;
        EXPECT_TRUE(has(text, "Called suspend_order, but no starter process active\n"));
        EXPECT_TRUE(has(text, "Called resume_order, but no starter process active\n"));
        // The state is still that of a new step, so neither order recorded a suspend or resume
        // that did not take place.
        EXPECT_EQ(h.step->startdJobState(), StartdStep::STARTD_JOB_IDLE);
    }
}

// ---- checkpoint orders

TEST_F(StepOrdersTest, CheckpointOrdersGoToTheScheddOrVacate) {
    Peer schedd;
    const int sport = schedd.listenTcp("127.0.0.1");
    ASSERT_GT(sport, 0);
    // The schedd's port is static; it is pointed at the peer for this test and set back to -1 at
    // the end.
    QvMachine::schedd_stream_port = sport;
    // A flush order goes to the schedd only when the step is both checkpointable and parallel.
    // Failing either, as the first two cases do, the step is vacated with SIGUSR2. The continue
    // order is sent even for a serial step with CHECKPOINT_NO, so those two conditions belong to
    // vacating alone.
    struct Case {
        const char* what;
        StepVars::checkpoint_t ckpt;
        Step::parallel_mode mode;
        bool flush;  // ckpt_and_vacate_order, else ckpt_and_continue_order
        int type;    // -1: no order, the step is vacated with SIGUSR2
    } cases[] = {
        {"serial", StepVars::CHECKPOINT_INTERVAL, Step::SERIAL, true, -1},
        {"not checkpointable", StepVars::CHECKPOINT_NO, Step::PARALLEL, true, -1},
        {"checkpointable parallel", StepVars::CHECKPOINT_INTERVAL, Step::PARALLEL, true, CkptParms::CKPT_AND_FLUSH},
        {"continue", StepVars::CHECKPOINT_NO, Step::SERIAL, false, CkptParms::CKPT_AND_CONTINUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SignalChild child;
        Held h("ck.1.0");
        h.step->pid(child.pid());
        h.step->getStepVars().checkpoint = c.ckpt;
        h.step->mode(c.mode);
        // One peer serves all the cases, so its record grows. Taking the count first lets the wait
        // below ask for one more message than earlier cases left.
        const size_t before = schedd.received().size();
        LogCapture cap(D_ALWAYS);
        if (c.flush)
            h.step->ckpt_and_vacate_order();
        else
            h.step->ckpt_and_continue_order();
        const std::string text = cap.take();
        if (c.type < 0) {
            EXPECT_TRUE(has(text, "Called ckpt_and_vacate_order() for step ck.1.0.\n")) << text;
            EXPECT_EQ(child.next(), SIGUSR2);
            EXPECT_EQ(h.step->startdJobState(), StartdStep::STARTD_JOB_VACATED);
            continue;
        }
        const char* name = c.type == CkptParms::CKPT_AND_FLUSH ? "CKPT_AND_FLUSH" : "CKPT_AND_CONTINUE";
        EXPECT_TRUE(has(text, std::string("Sending ") + name + " order for step ck.1.0 to schedd on 127.0.0.1.\n"))
            << text;
        ASSERT_TRUE(schedd.waitForCount(before + 1, CkptOrderCmd));
        const Received got = schedd.received().back();
        // The top four bits of the route hold the sender's transaction kind and the next four the
        // receiver's: startd to schedd here.
        EXPECT_EQ(got.route >> 28, static_cast<unsigned>(QV_XactStartd));
        EXPECT_EQ((got.route >> 24) & 0xF, static_cast<unsigned>(QV_XactSchedd));
        const Order94 o = read94(got);
        EXPECT_FALSE(o.zelmar);
        EXPECT_EQ(o.type, c.type);
        EXPECT_EQ(o.wait, CkptParms::NO_WAIT);
        EXPECT_EQ(o.soft, 0);
        EXPECT_EQ(o.hard, 0);
        EXPECT_EQ(o.step, "ck.1.0");
        EXPECT_EQ(o.requester, std::string(HostResolver::localName().data()));
        // The starter is not signalled and the state does not move, because the schedd takes over
        // from here.
        EXPECT_FALSE(child.anyPending());
        EXPECT_EQ(h.step->startdJobState(), StartdStep::STARTD_JOB_IDLE);
    }
    QvMachine::schedd_stream_port = -1;
}

// ---- suspend and resume by the run policy

TEST_F(StepOrdersTest, SuspendAndResumeOrdersSignalAndHoldTheInterval) {
    SignalChild child;
    Held h("sus.1.0");
    h.step->pid(child.pid());
    h.step->change_state(StartdStep::STARTD_JOB_RUNNING);
    h.step->getStepVars().checkpoint = StepVars::CHECKPOINT_INTERVAL;
    // The interval ends 600 seconds from now, so it is still running when the step is suspended
    // and there is a remainder to hold and resume.
    h.step->ckptIntervalTime(static_cast<int>(time(nullptr)) + 600);
    LogCapture cap(D_ALWAYS | D_CKPT);
    h.step->suspend_order();
    // next() waits for the child's report, so SIGUSR1 is known to have been taken before
    // resume_order sends SIGCONT, and the two cannot be seen in the wrong order.
    EXPECT_EQ(child.next(), SIGUSR1);
    EXPECT_EQ(h.step->startdJobState(), StartdStep::STARTD_JOB_SUSPENDED);
    std::string text = cap.take();
    EXPECT_TRUE(has(text, "Called suspend_order()\n"));
    EXPECT_TRUE(has(text, "Ckpt interval timer suspended for step sus.1.0"));
    h.step->resume_order();
    EXPECT_EQ(child.next(), SIGCONT);
    EXPECT_EQ(h.step->startdJobState(), StartdStep::STARTD_JOB_RUNNING);
    text = cap.take();
    EXPECT_TRUE(has(text, "Called resume_order()\n"));
    EXPECT_TRUE(has(text, "Ckpt interval timer resumed for step sus.1.0"));
}

// ---- stop and resume

TEST_F(StepOrdersTest, StopAndResumeFollowTheirSequences) {
    using V = std::vector<std::string>;
    // A case gives the exact calls of one stop and the resume after it. A stop that fails still
    // goes through to ignoreWallClock and leaves the step marked stopped. A resume that fails
    // breaks off at the failing call, resumes the error mail, leaves the wall clock unmonitored
    // and the step stopped.
    struct Case {
        const char* what;
        std::function<void(OrderStep&)> setup;
        V stop_calls;
        int stop_rc;
        V resume_calls;
        int resume_rc;
    } cases[] = {
        {"no switch tables keep the windows", [](OrderStep&) {},
         V{"tracking(512)", "freeze(0)", "ignoreWallClock"}, StartdStep::SUCCESS,
         V{"tracking(256)", "thaw", "monitorWallClock"}, StartdStep::SUCCESS},
        {"a freeze that fails once is tried again", [](OrderStep& s) { s.freeze_rc[0] = -1; },
         V{"tracking(512)", "freeze(0)", "freeze(1)", "ignoreWallClock"}, StartdStep::SUCCESS,
         V{"tracking(256)", "thaw", "monitorWallClock"}, StartdStep::SUCCESS},
        {"a failed freeze still marks the step stopped",
         [](OrderStep& s) { s.freeze_rc[0] = s.freeze_rc[1] = -1; },
         V{"tracking(512)", "freeze(0)", "freeze(1)", "stopErrorMail", "ignoreWallClock"}, StartdStep::FAIL_KE,
         V{"tracking(256)", "thaw", "monitorWallClock"}, StartdStep::SUCCESS},
        {"a failed thaw", [](OrderStep& s) { s.thaw_rc = -1; },
         V{"tracking(512)", "freeze(0)", "ignoreWallClock"}, StartdStep::SUCCESS,
         V{"tracking(256)", "thaw", "resumeErrorMail"}, StartdStep::FAIL_KE},
        {"terminating", [](OrderStep& s) { s.change_state(StartdStep::STARTD_JOB_KILLED); },
         V{"ignoreWallClock"}, StartdStep::SUCCESS,
         V{"monitorWallClock"}, StartdStep::SUCCESS},
        {"switch tables of another adapter",
         [](OrderStep& s) {
             // One table on a preemptable adapter means the windows are handled by traversals.
             // They are disabled and then checked before the freeze, and enabled again before the
             // thaw, so the processes do not run without their windows.
             s.switchTableCount(1);
             s.isAdapterPreemptable(1);
             s.adapterType(2);
         },
         V{"tracking(512)", "DisableSWT", "CheckForDisableSWT", "freeze(0)", "ignoreWallClock"},
         StartdStep::SUCCESS, V{"tracking(256)", "EnableSWT", "thaw", "monitorWallClock"}, StartdStep::SUCCESS},
        {"windows that cannot be disabled",
         [](OrderStep& s) {
             // When disabling fails there is nothing to check, so CheckForDisableSWT is skipped.
             // The freeze is still done, and the stop reports FAIL_WIN although the freeze itself
             // succeeded.
             s.switchTableCount(1);
             s.isAdapterPreemptable(1);
             s.adapterType(2);
             s.failing_traversal = "DisableSWT";
         },
         V{"tracking(512)", "DisableSWT", "stopErrorMail", "freeze(0)", "ignoreWallClock"}, StartdStep::FAIL_WIN,
         V{"tracking(256)", "EnableSWT", "thaw", "monitorWallClock"}, StartdStep::SUCCESS},
        {"windows that cannot be enabled",
         [](OrderStep& s) {
             // Enabling fails before the thaw is reached, so the processes stay frozen: the record
             // has no "thaw" and the step remains stopped.
             s.switchTableCount(1);
             s.isAdapterPreemptable(1);
             s.adapterType(2);
             s.failing_traversal = "EnableSWT";
         },
         V{"tracking(512)", "DisableSWT", "CheckForDisableSWT", "freeze(0)", "ignoreWallClock"},
         StartdStep::SUCCESS, V{"tracking(256)", "EnableSWT", "resumeErrorMail"}, StartdStep::FAIL_WIN},
        {"the first local table of adapter 32",
         [](OrderStep& s) {
             // Adapter type 32 with interface 1200 uses the local table instead of traversals.
             // Note the order on resume: tableAct(3,7) comes after the thaw, while EnableSWT in
             // the cases above comes before it.
             s.switchTableCount(1);
             s.ktb = 1200;
             s.adapterType(32);
         },
         V{"tracking(512)", "tableAct(5,6)", "freeze(0)", "ignoreWallClock"}, StartdStep::SUCCESS,
         V{"tracking(256)", "thaw", "tableAct(3,7)", "monitorWallClock"}, StartdStep::SUCCESS},
        {"not preemptable on an old interface keeps the windows",
         [](OrderStep& s) {
             // The value 1199 is one below the bound of 1200, so with an adapter not marked
             // preemptable the windows are left alone and the calls equal those of a step without
             // tables.
             s.switchTableCount(1);
             s.ktb = 1199;
             s.adapterType(2);
         },
         V{"tracking(512)", "freeze(0)", "ignoreWallClock"}, StartdStep::SUCCESS,
         V{"tracking(256)", "thaw", "monitorWallClock"}, StartdStep::SUCCESS},
        {"WLM in use", [](OrderStep& s) { s.wlm = true; },
         V{"tracking(512)", "freeze(0)", "deleteWLMClass", "ignoreWallClock"}, StartdStep::SUCCESS,
         V{"tracking(256)", "thaw", "createWLMClass(0)", "monitorWallClock"}, StartdStep::SUCCESS},
        {"checkpointing", [](OrderStep& s) { s.checkpointing(1); },
         V{"tracking(512)", "freeze(0)", "ignoreWallClock"}, StartdStep::SUCCESS,
         V{"tracking(256)", "thaw", "tracking(1073741824)", "monitorWallClock"}, StartdStep::SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Held h("stop.1.0");
        // Just a number: the process tracking seams record instead of acting, so no process needs
        // to stand behind it. The setup runs after this and may change what was set before.
        h.step->pid(4242);
        c.setup(*h.step);
        LogCapture cap(D_ALWAYS | D_FULLDEBUG);
        EXPECT_EQ(h.step->stop(18), c.stop_rc);
        EXPECT_EQ(h.step->take(), c.stop_calls);
        EXPECT_EQ(h.step->isStopped(), 1);
        EXPECT_EQ(h.step->timeSliceCounter(), 1);
        // Restates the rule for keeping the windows. With no table they are kept. With one table,
        // not preemptable, 1199 keeps them and 1200 gives them up. Whether disabling worked plays
        // no part: the failing DisableSWT case still expects 0.
        const bool keeps = h.step->switchTableCount() < 1 || (!h.step->isAdapterPreemptable() && h.step->ktb < 1200);
        EXPECT_EQ(h.step->holdsAdapterResources(), keeps ? 1 : 0);
        std::string text = cap.take();
        EXPECT_TRUE(has(text, "stop: Starter 4242 step Id stop.1.0 \n")) << text;
        EXPECT_TRUE(has(text, "stop: Suspended Starter 4242 with id stop.1.0\n")) << text;
        if (std::string(c.what) == "WLM in use") {
            // The class goes with the starter's end: the stop's deletion fails.
            EXPECT_TRUE(has(text, "WLM(stop): Calling deleteWLMClass for step stop.1.0.\n"));
            EXPECT_TRUE(has(text, "WLM(stop): deleteWLMClass failed for step stop.1.0.\n"));
        }
        // The step counts as stopped though nothing was frozen, and needsToBeStopped records that
        // the real stop is still owed. That is why this case's resume has no thaw and only
        // monitors the wall clock again.
        if (std::string(c.what) == "terminating") {
            EXPECT_EQ(h.step->needsToBeStopped(), 1);
            EXPECT_TRUE(has(text, "is being terminated, process tracking state will not be changed.\n")) << text;
            // A terminating step is not resumed: its processes were never stopped.
            h.step->change_state(StartdStep::STARTD_JOB_RUNNING);
        }
        // A second stop changes nothing.
        EXPECT_EQ(h.step->stop(18), StartdStep::SUCCESS);
        EXPECT_EQ(h.step->take(), V{});
        // The counter stays at 1, so a repeated stop is not counted as another time slice.
        EXPECT_EQ(h.step->timeSliceCounter(), 1);
        EXPECT_TRUE(has(cap.take(), "Step stop.1.0 is already stopped.\n"));

        EXPECT_EQ(h.step->resume(), c.resume_rc);
        EXPECT_EQ(h.step->take(), c.resume_calls);
        EXPECT_EQ(h.step->isStopped(), c.resume_rc == StartdStep::SUCCESS ? 0 : 1);
        // The second resume is tried only after a success. After a failure the step is still
        // stopped, so another resume would be a real attempt with calls of its own.
        if (c.resume_rc == StartdStep::SUCCESS) {
            EXPECT_TRUE(has(cap.take(), "resume: Resumed Starter 4242 stop.1.0\n"));
            // A resume of a step that is not stopped changes nothing.
            EXPECT_EQ(h.step->resume(), StartdStep::SUCCESS);
            EXPECT_EQ(h.step->take(), V{});
        }
    }
}

TEST_F(StepOrdersTest, MemoryRequirementsMoveTheTasksToTheSuspendedClass) {
    QvCluster cluster{"orders"};
    QvCluster* saved_cluster = QvConfig::this_cluster;
    // The global pointer now refers to an object on this test's stack, so it has to be put back
    // before the test returns.
    QvConfig::this_cluster = &cluster;
    cluster.enforceResources(1);
    auto* machine = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("orders-node"));
    machine->get_ref("test");
    // Enforcement is switched on for the machine as well as for the cluster, so that what varies
    // between the cases is the single resource, its enforcement and the instance.
    machine->enforceResources(1);
    StartdMachine::setLocal(machine);
    // The tasks move when a memory kind of resource is required, that resource is enforced, and
    // the task has an instance to move. The last three cases each take away one of these and
    // expect no move.
    struct Case {
        const char* what;
        const char* resource;
        bool enforced, instance;
        bool moved;
    } cases[] = {
        {"memory, enforced", "ConsumableMemory", true, true, true},
        {"virtual memory, enforced", "ConsumableVirtualMemory", true, true, true},
        {"large pages, enforced", "ConsumableLargePageMemory", true, true, true},
        {"memory, not enforced", "ConsumableMemory", false, true, false},
        {"CPUs, enforced", "ConsumableCpus", true, true, false},
        {"a task without an instance", "ConsumableMemory", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cluster outlives the cases, so enforcement is set here by name and switched off
        // again at the end of the loop; otherwise "memory, not enforced" would depend on the cases
        // before it.
        cluster.enforceResource(string(c.resource), c.enforced ? 1 : 0);
        Held h("mem.1.0");
        h.step->pid(4243);
        auto* n = new Node;
        auto* t = new Task(Task::OTHER);
        t->addResourceReq(string(c.resource), 100);
        if (c.instance) t->addInstance(new TaskInstance);
        n->addTask(t);
        h.step->addNode(n);
        LogCapture cap(D_ALWAYS);
        h.step->stop(18);
        const std::vector<std::string> calls = h.step->take();
        // The move has to be the first call, ahead of the change of tracking state and the freeze.
        // The test for an empty record comes first because front() on an empty vector is
        // undefined.
        const bool moved = !calls.empty() && calls.front() == "QVSuspendedMem";
        EXPECT_EQ(moved, c.moved);
        EXPECT_EQ(has(cap.take(), "The tasks for step mem.1.0 are reassigned to the QVSuspendedMem WLM class.\n"),
                  c.moved);
        cluster.enforceResource(string(c.resource), 0);
    }
    // The local machine is unset before the reference is dropped, so the static setting does not
    // point at an object that may be gone.
    StartdMachine::setLocal(nullptr);
    machine->rel_ref("test");
    QvConfig::this_cluster = saved_cluster;
}

TEST_F(StepOrdersTest, PreemptSavesTheAdapterPreemptableSetting) {
    Peer starter;
    ASSERT_TRUE(starter.listenUnix(starterPath(4248)));
    Held h("ap.1.0");
    h.step->pid(4248);
    h.step->isAdapterPreemptable(1);
    // The file must exist and be handed to the step before the preempt, which then has somewhere
    // to write the setting.
    auto* f = new StatusFile(string("ap.1.0"), string(dir_.c_str()));
    ASSERT_EQ(StatusFile::STATUS_FILE_OK, f->create());
    h.step->statusFile(f);
    h.step->preempt();
    // A second object with the same id and directory reads the value back, so it must have reached
    // the file and not just the first object's memory. The -1 below cannot be mistaken for the
    // expected 1.
    StatusFile back(string("ap.1.0"), string(dir_.c_str()));
    int value = -1;
    EXPECT_EQ(StatusFile::STATUS_FILE_OK, back.restore(StatusFile::ADAPTER_PREEMPTABLE, value));
    EXPECT_EQ(value, 1);
}

TEST_F(StepOrdersTest, ATerminatedStoppedStepResumesToTerminated) {
    Held h("term.1.0");
    h.step->pid(4244);
    h.step->stop(18);
    // Drops the stop's calls, so the empty record checked after the resume speaks for the resume
    // alone.
    h.step->take();
    h.step->own_status.state(Status::STATE_COMPLETED);
    // The end of the step is noticed before any seam is used: nothing is thawed, no clock is
    // restarted, and the step keeps its stopped mark.
    EXPECT_EQ(h.step->resume(), StartdStep::STEP_TERMINATED);
    EXPECT_EQ(h.step->take(), std::vector<std::string>{});
    EXPECT_EQ(h.step->isStopped(), 1);
}

TEST_F(StepOrdersTest, StopStepProcessesClearsTheDeferredStopOnlyWhenBothSucceed) {
    for (int freeze : {0, -1}) {
        SCOPED_TRACE(freeze);
        Held h("defer.1.0");
        h.step->pid(4245);
        h.step->needsToBeStopped(1);
        // Both attempts get the same answer, because a first failure alone would be mended by the
        // retry. The tracking answer stays 0, so the freeze decides the outcome here.
        h.step->freeze_rc[0] = h.step->freeze_rc[1] = freeze;
        LogCapture cap(D_ALWAYS);
        h.step->stopStepProcesses();
        // After a failure the mark stays at 1, so the stop is still known to be owed.
        EXPECT_EQ(h.step->needsToBeStopped(), freeze == 0 ? 0 : 1);
        EXPECT_EQ(has(cap.take(), "Failed for step defer.1.0.\n"), freeze != 0);
    }
}

// ---- preempt and unpreempt

TEST_F(StepOrdersTest, PreemptAndUnpreemptReachTheStarter) {
    // Both orders return false when the request was accepted and true when it was skipped or
    // failed. "Before READY" returns false with nothing sent, since the preempt is kept as
    // pending. The failures differ: after a failed freeze the starter still gets its 95, after a
    // failed thaw it gets no 96.
    struct Case {
        const char* what;
        std::function<void(OrderStep&)> setup;
        bool preempt_rc;
        int preempt_sent;  // 95s the starter gets
        bool unpreempt_rc;
        int unpreempt_sent;
        const char* log;
    } cases[] = {
        {"running", [](OrderStep&) {}, false, 1, false, 1, "Operation successful for step pre.1.0\n"},
        {"terminated", [](OrderStep& s) { s.own_status.state(Status::STATE_COMPLETED); }, true, 0, true, 0,
         "Step pre.1.0 is either terminated or in the process of termination. Skipping preemption.\n"},
        {"being killed", [](OrderStep& s) { s.change_state(StartdStep::STARTD_JOB_KILLED); }, true, 0, true, 0,
         "Skipping unpreemption\n"},
        {"before READY", [](OrderStep& s) { s.own_status.state(Status::STATE_PENDING); }, false, 0, false, 0,
         "JOB_PREEMPT: step pre.1.0 has not reached READY state, setting a pending preempt request.\n"},
        {"a failed freeze", [](OrderStep& s) { s.freeze_rc[0] = s.freeze_rc[1] = -1; }, true, 1, false, 1,
         "Operation failed for step pre.1.0 due to a failure to change the processes' state.\n"},
        {"a failed thaw", [](OrderStep& s) { s.thaw_rc = -1; }, false, 1, true, 0,
         "Operation failed for step pre.1.0 due to a failure to change the processes' state.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer starter;
        // The number is not that of a child of the test; the peer on its path is all the starter
        // there is.
        ASSERT_TRUE(starter.listenUnix(starterPath(4246)));
        Held h("pre.1.0");
        h.step->pid(4246);
        h.step->isAdapterPreemptable(1);
        c.setup(*h.step);
        LogCapture cap(D_ALWAYS);
        EXPECT_EQ(h.step->preempt(), c.preempt_rc);
        // Only the step that has not reached READY keeps the request for later. The unpreempt
        // below withdraws it, so the mark must be 0 afterwards in every case.
        EXPECT_EQ(h.step->pendingPreempt(), std::string(c.what) == "before READY" ? 1 : 0);
        if (c.preempt_sent) {
            auto got = starter.next(JobPreemptCmd, 30000);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->reader().readInt(), 1);
        }
        EXPECT_EQ(h.step->unpreempt(), c.unpreempt_rc);
        EXPECT_EQ(h.step->pendingPreempt(), 0);
        if (c.unpreempt_sent) {
            ASSERT_TRUE(starter.next(JobResumeCmd, 30000));
        }
        // The queue must be empty before the messages are counted. For cases that expect 0,
        // counting sooner could miss a message still on its way out.
        ASSERT_TRUE(waitFor([&] { return h.step->unixStreamQueue()->queuedCount() == 0; }));
        int sent95 = 0, sent96 = 0;
        for (const Received& r : starter.received()) {
            // The comparison adds 1 or 0, so the totals catch a message sent twice as well as one
            // that should not have been sent.
            sent95 += r.command == JobPreemptCmd;
            sent96 += r.command == JobResumeCmd;
        }
        EXPECT_EQ(sent95, c.preempt_sent);
        EXPECT_EQ(sent96, c.unpreempt_sent);
        // One capture spans both orders, so the expected line may come from either: "Skipping
        // unpreemption" is logged by the second.
        EXPECT_TRUE(has(cap.take(), c.log));
    }
}

TEST_F(StepOrdersTest, UnpreemptingAnEnergyStepSetsTheCapsAndTakesNewStartReadings) {
    namespace fs = std::filesystem;
    // Two CPUs' cpufreq directories under the prefix and the readings'
    // input file; the clock is the test's.
    const fs::path root = fs::path(dir_) / "node";
    auto cpu = [&](int i) { return root / ("sys/devices/system/cpu/cpu" + std::to_string(i)) / "cpufreq"; };
    for (int i = 0; i < 2; ++i) fs::create_directories(cpu(i));
    const fs::path input = root / "readings";
    std::ofstream(input) << "energy_uj 100\ncurrent_frequency 1200000\n";
    // Static so that the lambda used as the clock needs no capture. The clock is a plain function
    // pointer, and a lambda with captures does not convert to one.
    static time_t now = 5000;
    // A guard object and not statements at the end of the test: its destructor also runs when an
    // ASSERT returns early, so later tests get back the real clock, root and readings.
    struct Fixture {
        // Initialised before the constructor's body runs, so it holds the old clock and not the
        // one installed below.
        time_t (*saved_clock)() = StartdStep::clock;
        Fixture(const fs::path& r, const fs::path& in) {
            SysRoot::set(r.c_str());
            QvEnergyUtil::setTestInput(in.c_str());
            StartdStep::clock = [] { return now; };
        }
        ~Fixture() {
            StartdStep::clock = saved_clock;
            QvEnergyUtil::setTestInput(nullptr);
            SysRoot::set(nullptr);
        }
    } fixture(root, input);
    // A missing file reads as an empty string, which is how the shared case checks that no
    // frequency file was written.
    auto slurp = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };

    const struct {
        const char* what;
        int sharing;
        bool readings;
    } cases[] = {
        {"node not shared", StartdStep::NOT_SHARED, true},
        {"shared node", StartdStep::SHARED, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases use the same directories. Without this, the files written for the unshared
        // node would still be there when the shared one is checked.
        for (int i = 0; i < 2; ++i)
            for (const char* f : {"scaling_governor", "scaling_min_freq", "scaling_max_freq"}) fs::remove(cpu(i) / f);
        Peer starter;
        ASSERT_TRUE(starter.listenUnix(starterPath(4247)));
        Held h("en.1.0");
        h.step->pid(4247);
        h.step->energyFlags(Step::FLAG_ENERGY_ON);
        h.step->sharing = c.sharing;
        h.step->frequency = 2300000;
        h.step->HPM(1);
        // Start values that differ from all the readings: if energy 7 and time 11 are still there
        // after the unpreempt, no new readings were taken.
        h.step->startEnergy().energy1_input = 7;
        h.step->energyStartTime(11);
        EXPECT_FALSE(h.step->preempt());
        ASSERT_TRUE(starter.next(JobPreemptCmd, 30000));
        // The node's counters moved on while the step was preempted.
        std::ofstream(input, std::ios::trunc)
            << "energy_uj 4242\nhw_instructions 55\nhw_cycles 66\ncurrent_frequency 1500000\n";
        // Started after the preempt, so the log lines checked below come from the unpreempt.
        LogCapture cap(D_ALWAYS | D_FULLDEBUG);
        EXPECT_FALSE(h.step->unpreempt());
        ASSERT_TRUE(starter.next(JobResumeCmd, 30000));
        ASSERT_TRUE(waitFor([&] { return h.step->unixStreamQueue()->queuedCount() == 0; }));
        const std::string log = cap.take();
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            // On an unshared node each CPU gets the governor, a minimum of 1 and the step's own
            // frequency of 2300000 as maximum. On a shared node other steps would feel the change,
            // so nothing is written.
            EXPECT_EQ(slurp(cpu(i) / "scaling_governor"), c.readings ? "ondemand\n" : "");
            EXPECT_EQ(slurp(cpu(i) / "scaling_min_freq"), c.readings ? "1\n" : "");
            EXPECT_EQ(slurp(cpu(i) / "scaling_max_freq"), c.readings ? "2300000\n" : "");
        }
        // The unshared step starts its account afresh: 4242 from the rewritten input instead of 7,
        // and the test clock's 5000 instead of 11. What the node used while the step was preempted
        // is thus not charged to it.
        EXPECT_EQ(h.step->startEnergy().energy1_input, c.readings ? 4242u : 7u);
        EXPECT_EQ(h.step->energyStartTime(), c.readings ? now : 11);
        EXPECT_EQ(h.step->startCounters().instructions, c.readings ? 55u : 0u);
        EXPECT_EQ(h.step->startCounters().cycles, c.readings ? 66u : 0u);
        EXPECT_EQ(has(log, "Current freq = 1500000, need set node max frequency to 2300000\n"), c.readings) << log;
        EXPECT_EQ(has(log, "current enerugy = 4242\n"), c.readings) << log;
        EXPECT_EQ(has(log, "start to collect hardware counters for 4247 (0)\n"), c.readings) << log;
        EXPECT_TRUE(has(log, "Operation successful for step en.1.0\n")) << log;
    }
}

// ---- the spool move

TEST_F(StepOrdersTest, ASpoolMovePointsTheStepAtTheNewScheddAndATopLevelStepsParentToo) {
    Machine* sender = Machine::get_machine("schedd9");
    sender->setVersion(238);
    // The job's schedd changes in both cases. The parent node follows only at level 0, where it
    // becomes "schedd9"; at level 1 it stays "node5".
    const struct {
        int level;
        const char* parent_after;
    } cases[] = {
        {0, "schedd9"},
        {1, "node5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        Peer starter;
        ASSERT_TRUE(starter.listenUnix(starterPath(4248)));
        // The peer answers 1 to the move, so the starter's side of the exchange is completed.
        starter.on(MoveSpoolJobsCmd, [](Exchange& x) { x.answer(1); });
        Held h("spool.1.0");
        h.step->pid(4248);
        h.step->level(c.level);
        h.step->parentNode(string("node5"));
        h.step->dispatched(1700000300);
        // The request names the step by its id only, so the step has to be among the starters
        // before the transaction runs.
        ASSERT_EQ(1, d.Starters.addEntry(h.step));
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
        {
            // The request is written through a duplicate, so sv[1] remains open for reading the
            // answer after this stream is gone. The block ends the stream before the transaction
            // starts.
            QvStream out(new FileDesc(dup(sv[1])), 5);
            out.encode();
            string id("spool.1.0"), host("schedd9");
            int dispatch = 1700000300;
            // The id, the new host and the dispatch time go out in this order, and the time equals
            // the one set on the step above. Ending the record completes the request.
            ASSERT_TRUE(out.route(id) && out.route(host) && out.route(dispatch) && out.endofrecord(TRUE));
        }
        {
            QvStream in(new FileDesc(sv[0]), 5);
            MoveSpoolJobsInboundTransaction t(in, sender);
            // Runs on this thread. That works because the request is already waiting in the socket
            // and the short answer fits in its buffer, so neither side has to wait for the other.
            t.do_command();
        }
        QvStream answer(new FileDesc(sv[1]), 5);
        answer.decode();
        int code = 0;
        ASSERT_TRUE(answer.route(code));
        EXPECT_EQ(MoveSpoolJobsInboundTransaction::DONE, code);
        EXPECT_STREQ("schedd9", h.job->scheddHost().data());
        EXPECT_STREQ(c.parent_after, h.step->parentNode().data());
        auto got = starter.next(MoveSpoolJobsCmd, 30000);
        ASSERT_TRUE(got);
        EXPECT_EQ("schedd9", got->reader().readString());
        // The step's queue must have finished with the move before the step is taken from the list
        // and released at the end of the round.
        ASSERT_TRUE(waitFor([&] { return h.step->unixStreamQueue()->queuedCount() == 0; }));
        d.Starters.removeEntry(h.step);
    }
    sender->rel_ref(nullptr);
}

// The starter reports the preempted step PREEMPTED: it is resumed all the
// same.
TEST_F(StepOrdersTest, APreemptedStepIsResumed) {
    Peer starter;
    ASSERT_TRUE(starter.listenUnix(starterPath(4247)));
    Held h("pre.2.0");
    h.step->pid(4247);
    EXPECT_FALSE(h.step->preempt());
    ASSERT_TRUE(starter.next(JobPreemptCmd, 30000));
    // Set by hand in place of the starter's report. PREEMPTED must not be taken for an end of the
    // step, or the resume would be skipped and the step would stay stopped.
    h.step->own_status.state(Status::STATE_PREEMPTED);
    // Leaves just the unpreempt's calls for the comparison below, which are those of a plain
    // resume.
    h.step->take();
    EXPECT_FALSE(h.step->unpreempt());
    EXPECT_EQ(h.step->take(), (std::vector<std::string>{"tracking(256)", "thaw", "monitorWallClock"}));
    ASSERT_TRUE(starter.next(JobResumeCmd, 30000));
    EXPECT_EQ(h.step->isStopped(), 0);
}

TEST_F(StepOrdersTest, EachStopResumeResultIsExplained) {
    // The last case uses 7, which matches none of the results named above it, to reach the message
    // for an unknown reason; the cast lets it through.
    struct Case {
        int rc;
        const char* text;
    } cases[] = {
        {StartdStep::SUCCESS, "Operation successful for step ex.1.0\n"},
        {StartdStep::FAIL_WIN, "Operation failed for step ex.1.0 due to a failure managing adapter window(s).\n"},
        {StartdStep::FAIL_KE, "Operation failed for step ex.1.0 due to a failure to change the processes' state.\n"},
        {StartdStep::STEP_TERMINATED, "Step ex.1.0 is terminated or is about to be.\n"},
        {7, "Operation failed for step ex.1.0 - reason unknown.\n"},
    };
    Held h("ex.1.0");
    for (const Case& c : cases) {
        LogCapture cap(D_ALWAYS);
        h.step->explainStopResumeRC(static_cast<StartdStep::rc_stop_resume>(c.rc));
        // The whole text is compared, not searched, so each result must log its one line and
        // nothing besides.
        EXPECT_EQ(cap.take(), c.text);
    }
}

TEST_F(StepOrdersTest, UpdateStopMarksTheStepUnderItsLock) {
    Held h("upd.1.0");
    h.step->update_stop();
    EXPECT_EQ(h.step->isStopped(), 1);
    // A holder of -1 means that nobody has the write lock: update_stop must have released it
    // before returning, or the next order on the step would block.
    EXPECT_EQ(h.step->writeLockHolder(), -1);
    EXPECT_EQ(h.step->wait_for_checkpoint(0), 0);
    EXPECT_EQ(h.step->can_checkpoint_with_preemption(3), 2);
}

}  // namespace
