// Hierarchical job commands: who gets one, what the communique carries, and
// what a failed delivery does to the step.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "thread/tests/LogCapture.h"
#include "RecordingDaemon.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "job/HierarchicalCommunique.h"
#include "schedd/RkClusterAttribute.h"
#include "schedd/RkJob.h"
#include "schedd/ScheddJobCmd.h"
#include "thread/Thread.h"

using namespace scheddtest;

namespace {

// Records each job command instead of sending it.
struct CmdDaemon : RecordingDaemon {
    struct Sent {
        int cmd;
        // The lists hold copied strings, so a test can still read them after the communique and
        // the daemon's vectors are gone.
        std::vector<std::string> dest, fail, departures, arrivals;
        // signalFlag tells a null signal pointer from a signal whose value is 0; without it both
        // would be recorded as signal 0.
        int signal, signalFlag, preempt, resType;
        int64_t resVal;
        std::string ckptDir;
        time_t dispatch;
    };
    std::vector<Sent> sent;
    // Calls RkDaemon's version by name, past RecordingDaemon, so the real sorting of machines runs
    // and ends in the sendHierJobCmd below.
    void sendCommands(ScheddStep* ss, RkStep* step, int command, int* signal) override {
        RkDaemon::sendCommands(ss, step, command, signal);
    }
    void sendHierJobCmd(HierarchicalCommunique* hc, string& id, int cmd, Vector<string>* f, time_t t, bool ap,
                        int* sig, Vector<string>* d, Vector<string>* a, int rt, int64_t rv, string* dir) override {
        // The command as it would travel: build it, then look at it.
        ScheddJobCmd jc(id, cmd, t);
        // The preempt argument is kept only for JobPreemptCmd and the directory only for
        // CkptStartingJobCmd; other commands record 0 and an empty string whatever was passed. A
        // null signal gives 0 with flag 0, a pointer to 9 gives 9 with flag 1.
        Sent s{cmd, {}, {}, {}, {}, sig ? *sig : 0, sig ? 1 : 0, cmd == JobPreemptCmd ? (ap ? 1 : 0) : 0, rt, rv,
               dir && cmd == CkptStartingJobCmd ? dir->c_str() : "", t};
        // Destinations come from the communique itself, while the three lists after it are
        // separate arguments that may be null and then leave their record empty.
        for (int i = 0; i < hc->destinations().size(); ++i) s.dest.push_back(hc->destinations()[i].c_str());
        if (f)
            for (int i = 0; i < f->size(); ++i) s.fail.push_back((*f)[i].c_str());
        if (d)
            for (int i = 0; i < d->size(); ++i) s.departures.push_back((*d)[i].c_str());
        if (a)
            for (int i = 0; i < a->size(); ++i) s.arrivals.push_back((*a)[i].c_str());
        sent.push_back(s);
    }
};

typedef Status::state_code R;

// What getDestinationNodes should do with one machine: which list it joins, which status is filed
// for it and what the call returns. The member order matters, because expected() fills this by
// position.
struct Sorted {
    int dest = 0, fail = 0;  // listed there (1) or not
    int filed = -1;          // -1: unchanged
    int result = 1;
};

bool active(int s) {
    // The first test is a range, so it depends on the order of the enum: a status placed between
    // STATE_PENDING and STATE_RUNNING would count as active here. The three preempt and resume
    // states lie outside it and are named one by one.
    return (s >= Status::STATE_PENDING && s <= Status::STATE_RUNNING) || s == Status::STATE_PREEMPTED ||
           s == Status::STATE_PREEMPT_PENDING || s == Status::STATE_RESUME_PENDING;
}

// The table of outcomes, written out apart from the daemon's code so that the two can disagree.
// The first matching line in a case wins, and the last return of a case takes the statuses not
// named above it.
Sorted expected(int cmd, int s) {
    switch (cmd) {
        case KillJobCmd:
            // An idle machine has nothing running, so it is filed as removed at once and goes on
            // the fail list instead of being sent a command.
            if (s == Status::STATE_IDLE) return {0, 1, Status::STATE_REMOVED, 1};
            if (s == Status::STATE_COMPLETED || s == Status::STATE_REMOVED) return {0, 1, -1, 1};
            if (s == Status::STATE_MACHINE_DOWN) return {0, 1, Status::STATE_REMOVED, 1};
            // The only kill outcome that sends something: the machine is a destination, waits in
            // STATE_REMOVE_PENDING, and the 0 says the step is not finished with it yet.
            if (active(s)) return {1, 0, Status::STATE_REMOVE_PENDING, 0};
            // Neither list and no new status: the machine is not asked, yet the result is 0, so it
            // does not count as done either.
            return {0, 0, -1, 0};
        case VacateJobCmd:
            if (s == Status::STATE_IDLE) return {0, 1, -1, 1};
            if (active(s)) return {1, 0, Status::STATE_VACATE_PENDING, 0};
            // A vacate puts a completed machine back to idle, whereas a kill leaves it completed.
            if (s == Status::STATE_COMPLETED) return {0, 1, Status::STATE_IDLE, 1};
            // The one outcome where a machine is on the fail list and the result is still 0.
            if (s == Status::STATE_REJECTED || s == Status::STATE_VACATED) return {0, 1, -1, 0};
            if (s == Status::STATE_MACHINE_DOWN) return {0, 1, Status::STATE_IDLE, 1};
            return {0, 0, -1, 0};
        case VerifyJobCmd:
            if (s == Status::STATE_IDLE || s == Status::STATE_COMPLETED || s == Status::STATE_REMOVED)
                return {0, 1, -1, 1};
            // Every other status is verified, a down machine included, and the status stays as it
            // was because a verify only asks.
            return {1, 0, -1, 1};
        case CompleteJobCmd:
            // Filed as completed without joining a list, unlike kill and vacate, which put an idle
            // machine on the fail list.
            if (s == Status::STATE_IDLE || s == Status::STATE_REMOVED) return {0, 0, Status::STATE_COMPLETED, 1};
            if (s == Status::STATE_COMPLETED) return {0, 0, -1, 1};
            // The order is sent but no pending status is filed; only the result 0 shows that the
            // machine has yet to complete.
            return {1, 0, -1, 0};
        case SignalJobCmd:
        case HierarchicalUpdateConsumableCpuCmd:
        case HierarchicalUpdateConsumableMemCmd: return {1, 0, -1, 1};
        // Reached by JobPreemptCmd and JobResumeCmd, for which getDestinationNodes leaves both
        // lists and the status alone.
        default: return {0, 0, -1, 1};
    }
}

}  // namespace

// Walks the full grid of commands and statuses with a new daemon and a one-machine step for each
// cell, so no cell can inherit a status or a list from the one before.
TEST(JobCommands, EveryCommandAndStatusCell) {
    const int commands[] = {KillJobCmd, VacateJobCmd, VerifyJobCmd, CompleteJobCmd, SignalJobCmd,
                            HierarchicalUpdateConsumableCpuCmd, HierarchicalUpdateConsumableMemCmd, JobPreemptCmd,
                            JobResumeCmd};
    int n = 0;
    for (int cmd : commands) {
        // Steps through the enum by number, so a status added after STATE_MIGRATE_TERMINATING is
        // not covered until this bound moves.
        for (int s = Status::STATE_IDLE; s <= Status::STATE_MIGRATE_TERMINATING; ++s) {
            SCOPED_TRACE(::testing::Message() << "command " << cmd << " status " << s);
            RecordingDaemon d;
            StepRig rig(d, 800 + n++, Job::BATCH, {"jc-a"}, Status::STATE_IDLE, Step::STATE_RUNNING);
            Status* st = rig.status(0);
            // The rig is built idle and the status under test is set straight on the machine's
            // Status object, so each cell starts from the same set-up.
            st->state(static_cast<R>(s));
            Vector<string> dest(0, 5), fail(0, 5);
            ScheddMachine* m = dynamic_cast<ScheddMachine*>(rig.ss->getQvMachine(0));
            const int got = d.getDestinationNodes(cmd, rig.ss, m, st, dest, fail);
            const Sorted e = expected(cmd, s);
            EXPECT_EQ(e.result, got);
            EXPECT_EQ(e.dest, dest.size());
            EXPECT_EQ(e.fail, fail.size());
            // With filed at -1 the status must still be s. A vacate of a completed machine, for
            // example, has filed set to STATE_IDLE, and that is compared instead.
            EXPECT_EQ(e.filed == -1 ? s : e.filed, static_cast<int>(st->state()));
        }
    }
}

// Without the flag a running machine would become a destination, turn to STATE_REMOVE_PENDING and
// give 0. With it the call gives 1, no destination, and the machine stays in STATE_RUNNING.
TEST(JobCommands, ARemoveOfANoAllocateStepLeavesActiveMachinesAlone) {
    RecordingDaemon d;
    StepRig rig(d, 900, Job::BATCH, {"jc-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    rig.step->setFlag(Step::FLAG_NO_ALLOCATE);
    Vector<string> dest(0, 5), fail(0, 5);
    EXPECT_EQ(1, d.getDestinationNodes(KillJobCmd, rig.ss, dynamic_cast<ScheddMachine*>(rig.ss->getQvMachine(0)),
                                       rig.status(0), dest, fail));
    EXPECT_EQ(0, dest.size());
    EXPECT_EQ(Status::STATE_RUNNING, rig.status(0)->state());
}

// The two versions sit on either side of a boundary. At 220 the step's accounting bits decide
// whether a vacate event is counted and the daemon's process flags do not; at 219 it is the other
// way round. Each version is tried with one of the two set, so using the wrong source fails a row.
TEST(JobCommands, ADownMachinesVacateIsAccountedByVersion) {
    const struct {
        int version;
        int accting;
        int process;
        int events;
    } cases[] = {
        {220, Step::ACCTING_DETAIL, 0, 1}, {220, 0, 0x2, 0}, {219, Step::ACCTING_DETAIL, 0, 0}, {219, 0, 0x2, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        RecordingDaemon d;
        d.processFlags(c.process);
        // Each case has a machine name of its own, so the version set for one machine cannot show
        // up in another case.
        const std::string name = "jc-v" + std::to_string(n);
        StepRig rig(d, 910 + n++, Job::BATCH, {name}, Status::STATE_MACHINE_DOWN, Step::STATE_RUNNING);
        rig.ss->getQvMachine(0)->setVersion(c.version);
        rig.step->setAcctingBits(c.accting);
        Vector<string> dest(0, 5), fail(0, 5);
        d.getDestinationNodes(VacateJobCmd, rig.ss, dynamic_cast<ScheddMachine*>(rig.ss->getQvMachine(0)),
                              rig.status(0), dest, fail);
        EXPECT_EQ(c.events, rig.status(0)->vacateEvents());
    }
}

// A running machine would normally be a destination of a verify. Either of the two flags keeps it
// off both lists, yet the result is still 1, as for a verify that is sent.
TEST(JobCommands, AVerifyStillQueuedIsNotQueuedAgain) {
    for (int flag : {VERIFY_PENDING, START_PENDING}) {
        LogCapture log(0x100001);
        RecordingDaemon d;
        // Adding the flag to the number gives each pass its own step id, and the log line checked
        // below contains that id.
        StepRig rig(d, 920 + flag, Job::BATCH, {"jc-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
        rig.ss->machFlags(0, flag);
        Vector<string> dest(0, 5), fail(0, 5);
        EXPECT_EQ(1, d.getDestinationNodes(VerifyJobCmd, rig.ss, dynamic_cast<ScheddMachine*>(rig.ss->getQvMachine(0)),
                                           rig.status(0), dest, fail));
        EXPECT_EQ(0, dest.size() + fail.size());
        EXPECT_NE(std::string::npos, log.text().find("getDestinationNodes: Step rig." + std::to_string(920 + flag) +
                                                     ".0 previous verify request still queued to jc-a. Not queuing "
                                                     "new one.\n"));
    }
}

// Drives the real sorting over three machines in different states and checks that their outcomes
// are merged into one command and one result.
TEST(JobCommands, OneCommuniquePerStepAndNoneWithoutDestinations) {
    CmdDaemon d;
    StepRig rig(d, 930, Job::BATCH, {"jc-a", "jc-b", "jc-c"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    // A recognisable dispatch time, to show that the command carries the step's own.
    rig.step->dispatched(777);
    rig.ss->requeueStep(1, Status::STATE_IDLE);
    rig.ss->requeueStep(2, Status::STATE_COMPLETED);
    // jc-a is running and becomes the destination, jc-b is idle and jc-c completed, so both go on
    // the fail list. One machine with result 0 is enough to make the result of the whole step 0.
    EXPECT_EQ(0, d.sendCommandsResult(rig.ss, rig.step, KillJobCmd, nullptr));
    ASSERT_EQ(1u, d.sent.size());
    EXPECT_EQ(std::vector<std::string>{"jc-a"}, d.sent[0].dest);
    EXPECT_EQ((std::vector<std::string>{"jc-b", "jc-c"}), d.sent[0].fail);
    EXPECT_EQ(777, d.sent[0].dispatch);
    EXPECT_EQ(0, d.sent[0].signalFlag);
    EXPECT_EQ(Status::STATE_REMOVE_PENDING, rig.status(0)->state());
    EXPECT_EQ(Status::STATE_REMOVED, rig.status(1)->state());
    // Everything done now: no second communique.
    rig.ss->requeueStep(0, Status::STATE_COMPLETED);
    // The machines are now completed, removed and completed. Each gives 1 and none is a
    // destination, so the result is 1 and nothing more is recorded.
    EXPECT_EQ(1, d.sendCommandsResult(rig.ss, rig.step, KillJobCmd, nullptr));
    EXPECT_EQ(1u, d.sent.size());
    // A signal travels with its flag.
    int sig = 9;
    rig.ss->requeueStep(0, Status::STATE_RUNNING);
    d.sendCommandsResult(rig.ss, rig.step, SignalJobCmd, &sig);
    ASSERT_EQ(2u, d.sent.size());
    EXPECT_EQ(9, d.sent[1].signal);
    EXPECT_EQ(1, d.sent[1].signalFlag);
    // A signal is not sorted by status: the removed and the completed machine are destinations
    // too.
    EXPECT_EQ(3u, d.sent[1].dest.size());
}

// Both machines are completed, a status for which a kill would send nothing. The barrier does not
// look at the status, so both are destinations and the fail list is empty.
TEST(JobCommands, TheBarrierReachesEveryMachine) {
    CmdDaemon d;
    StepRig rig(d, 940, Job::BATCH, {"jc-a", "jc-b"}, Status::STATE_COMPLETED, Step::STATE_RUNNING);
    EXPECT_EQ(1, d.sendRemoveBarrier(rig.step));
    ASSERT_EQ(1u, d.sent.size());
    EXPECT_EQ(BarrierCmd, d.sent[0].cmd);
    EXPECT_EQ((std::vector<std::string>{"jc-a", "jc-b"}), d.sent[0].dest);
    EXPECT_TRUE(d.sent[0].fail.empty());
}

TEST(JobCommands, TheCommandCarriesWhatItsKindNeeds) {
    // The real filling, looked at through a communique that is never sent.
    RecordingDaemon d;
    // The same arguments go in for each command apart from the resource type, so a field that is
    // filled for the wrong kind shows as a difference.
    const struct {
        int cmd;
        int res;
        bool preempt, ckpt;
    } cases[] = {{JobPreemptCmd, 0, true, false}, {CkptStartingJobCmd, 0, false, true}, {UpdateWLMCmd, 3, false, false},
                 {VacateJobCmd, 0, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        HierarchicalCommunique* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
        // The test's own reference keeps the communique alive after the send has given back its
        // own; the checks below read from it.
        hc->get_ref(nullptr);
        string id("s.1.0"), dir("/ckpt");
        Vector<string> dep(0, 5), arr(0, 5);
        dep.insert(string("d1"));
        arr.insert(string("a1"));
        // No destinations: the send thread finds nobody to send to.
        d.sendHierJobCmd(hc, id, c.cmd, nullptr, 5, true, nullptr, &dep, &arr, c.res, 1LL << 40, &dir);
        auto* jc = dynamic_cast<ScheddJobCmd*>(hc->data());
        ASSERT_NE(nullptr, jc);
        // true is passed each time, but only JobPreemptCmd may carry it.
        EXPECT_EQ(c.preempt ? 1 : 0, jc->adapterPreemptable());
        EXPECT_EQ(c.ckpt ? "/ckpt" : "", std::string(jc->ckptDir().c_str()));
        EXPECT_EQ(c.res, jc->resourceType());
        // The value needs more than 32 bits, so a narrowing on the way would be seen. With
        // resource type 0 it must come out as 0, although the same value was passed.
        EXPECT_EQ(c.res ? (1LL << 40) : 0, jc->resourceValue());
        EXPECT_EQ(1, jc->departureNodes().size());
        EXPECT_EQ(1, jc->arrivalNodes().size());
        EXPECT_EQ(0, jc->signalFlag());
        // Waits up to 200 times 5 ms, one second, for the send thread to drop its reference, so
        // that it does not run on into the next case.
        for (int i = 0; i < 200 && hc->display_ref() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        hc->rel_ref(nullptr);
    }
}

TEST(JobCommands, TheCommuniqueNamesTheNodeItsFailuresComeBackTo) {
    // The node's own name, not the machine's host name: several nodes may
    // share one machine, and each startd reports its failures to this one.
    RecordingDaemon d;
    // The name is set by a static call and would outlast this test, so it is replaced again at the
    // end.
    HostResolver::setLocalName("jc-own-node");
    for (int cmd : {VerifyJobCmd, KillJobCmd}) {
        SCOPED_TRACE(cmd);
        HierarchicalCommunique* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
        hc->get_ref(nullptr);
        string id("s.3.0");
        d.sendHierJobCmd(hc, id, cmd, nullptr, 5, true, nullptr, nullptr, nullptr, 0, 0, nullptr);
        EXPECT_EQ("jc-own-node", std::string(hc->originator().c_str()));
        // Both names are checked, since each is a separate field of the communique and has to name
        // this node.
        EXPECT_EQ("jc-own-node", std::string(hc->reportHost().c_str()));
        for (int i = 0; i < 200 && hc->display_ref() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        hc->rel_ref(nullptr);
    }
    HostResolver::setLocalName("");
}

namespace {

// A step in the daemon's tree whose job command failed on its machines.
struct Failed {
    RkJob* job;
    RecordingStep* step;
    // Comes from findStep with a reference under the tag "test", which the destructor gives back.
    ScheddStep* ss;
    Failed(RecordingDaemon& d, int number, Step::state_code state, std::vector<std::string> machines,
           Status::state_code st) {
        RkJob::installCreator();
        job = new RkJob();
        job->get_ref("test");
        job->id(string(("hf." + std::to_string(number)).c_str()));
        job->schedulerId(string(RkDaemon::OwnSchedulerId));
        step = new RecordingStep();
        // Step and daemon write to one shared record, so a test can check the order of calls
        // across both, as in "complete cmd:89".
        step->calls = &d.calls;
        step->id(string(("hf." + std::to_string(number) + ".0").c_str()));
        // Added from last to first so that the machines end up in the order of the argument; the
        // tests count on getQvMachine(0) being the first name.
        for (auto it = machines.rbegin(); it != machines.rend(); ++it) addMachine(step, it->c_str(), st);
        step->insertState(state);
        // The tests' report times are measured against this: 1000 matches the dispatch and 999
        // does not.
        step->dispatched(1000);
        job->addStep(step);
        d.insertJob(job, 0);
        // The lookup has to follow insertJob, because the ScheddStep is found through the daemon's
        // tree.
        ss = d.findStep(step->id(), "test");
    }
    // Builds the command as it would come back from a delivery, with one code for each failed
    // machine, and runs its failure handling. A time of 0 is acted on like the matching dispatch;
    // a null sender is allowed.
    void report(int cmd, time_t when, const std::vector<std::pair<std::string, int>>& failures, QvMachine* from) {
        ScheddJobCmd jc(step->id(), cmd, when);
        for (auto& f : failures) jc.addErrorMachine(string(f.first.c_str()), f.second);
        jc.reportFailure(from);
    }
    // Waits up to 500 times 10 ms, five seconds, for the step's references to fall to the resting
    // number. It returns false on a timeout, so the caller decides how to fail.
    bool settle() {
        for (int i = 0; i < 500; ++i) {
            if (ss->display_ref() <= 3) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    ~Failed() {
        ss->rel_stepRef("test");
        job->rel_ref("test");
    }
};

constexpr int Comm = HierarchicalData::HIC_COMM_ERROR;
constexpr int NotFound = HierarchicalData::HIC_STEP_NOT_FOUND;
constexpr int Timeout = HierarchicalData::HIC_DELIVERY_TIMEOUT;

}  // namespace

// HIC_COMM_ERROR and HIC_STEP_NOT_FOUND end the machine for the command that failed, while a
// delivery timeout changes nothing, since the order may have arrived. For a vacate, times 0 and
// 1000 are acted on and 999, another dispatch, is not. The last two commands take no action even
// on a communication error.
TEST(JobCommandFailures, RemoveVacateAndCompleteActOnlyOnReachCodes) {
    const struct {
        int cmd;
        int code;
        time_t when;
        Status::state_code machine;  // after the report
        const char* calls;
    } cases[] = {
        {KillJobCmd, Comm, 0, Status::STATE_REMOVED, "remove"},
        {KillJobCmd, Timeout, 0, Status::STATE_RUNNING, ""},
        {VacateJobCmd, NotFound, 1000, Status::STATE_IDLE, "vacate"},
        {VacateJobCmd, Comm, 0, Status::STATE_IDLE, "vacate"},
        {VacateJobCmd, Comm, 999, Status::STATE_RUNNING, ""},
        {VacateJobCmd, Timeout, 1000, Status::STATE_RUNNING, ""},
        {CompleteJobCmd, Comm, 0, Status::STATE_COMPLETED, "complete"},
        {CompleteJobCmd, Timeout, 0, Status::STATE_RUNNING, ""},
        {JobPreemptCmd, Comm, 0, Status::STATE_RUNNING, ""},
        {RmStartdFilesTx, Comm, 0, Status::STATE_RUNNING, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.cmd << "/" << c.code << "/" << c.when);
        LogCapture log(D_ALWAYS);
        RecordingDaemon d;
        const std::string m = "hf-m" + std::to_string(n);
        Failed f(d, n++, Step::STATE_RUNNING, {m}, Status::STATE_RUNNING);
        f.report(c.cmd, c.when, {{m, c.code}}, f.ss->getQvMachine(0));
        ASSERT_TRUE(f.settle());
        // Taking and dropping the step's lock waits for a thread still working under it, so the
        // status is read after that thread's changes.
        f.ss->Lock("test");
        f.ss->UnLock("test");
        EXPECT_EQ(c.machine, f.step->machineStatus(*f.ss->getQvMachine(0))->state());
        EXPECT_EQ(c.calls, d.calls.joined());
    }
}

// A complete order whose tree broke above some machines (32: not sent) goes
// again to the machines still without it, once the report's unreachable
// ones are ended; only for the step's dispatch and while it waits for its
// machines to complete.
TEST(JobCommandFailures, ACompleteOrderThatDidNotReachSomeMachinesGoesAgain) {
    constexpr int NotSent = HierarchicalData::HIC_NOT_SEND;
    // In the first row hf-b is ended, giving "complete", and hf-c and hf-d then cause a single
    // resend, giving "cmd:89". The second row has nobody left to send to, and the last two are
    // dropped whole, for their dispatch time and for the step's state.
    const struct {
        const char* what;
        Step::state_code state;
        time_t when;
        std::vector<std::pair<std::string, int>> failures;
        const char* calls;
    } cases[] = {
        {"the root of the order's tree cannot be reached", Step::STATE_COMPLETE_PENDING, 1000,
         {{"hf-b", Comm}, {"hf-c", NotSent}, {"hf-d", NotSent}}, "complete cmd:89"},
        {"no machine without the order", Step::STATE_COMPLETE_PENDING, 0, {{"hf-b", Comm}}, "complete"},
        {"another dispatch", Step::STATE_COMPLETE_PENDING, 999, {{"hf-c", NotSent}}, ""},
        {"the step no longer waits for its machines", Step::STATE_RUNNING, 0, {{"hf-c", NotSent}}, ""},
    };
    int n = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(D_ALWAYS);
        RecordingDaemon d;
        Failed f(d, n++, c.state, {"hf-a", "hf-b", "hf-c", "hf-d"}, Status::STATE_RUNNING);
        // hf-a has finished already, so it must not count as a machine still without the order.
        f.step->machineStatus(*f.ss->getQvMachine(0))->state(Status::STATE_COMPLETED);
        // Taken before the report, so the wait below compares with this step's own resting count.
        const int refs = f.ss->display_ref();
        f.report(CompleteJobCmd, c.when, c.failures, f.ss->getQvMachine(0));
        // What the report started has given its step references back.
        for (int i = 0; i < 500 && f.ss->display_ref() > refs; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_LE(f.ss->display_ref(), refs);
        EXPECT_EQ(c.calls, d.calls.joined());
        // The log line is expected exactly in those rows whose calls include the resend.
        const bool again = std::string(c.calls).find("cmd:89") != std::string::npos;
        EXPECT_EQ(again, log.text().find("H_FAILURE: The complete order for step hf.") != std::string::npos);
        // The machines without the order keep their state.
        for (int i = 2; i < 4; ++i)
            EXPECT_EQ(Status::STATE_RUNNING, f.step->machineStatus(*f.ss->getQvMachine(i))->state());
    }
}

// Three failed machines in one report lead to one vacate, and two in the next to one "mAbort".
// Acting once for each machine would repeat the word in the record, which is cleared between the
// reports.
TEST(JobCommandFailures, MigrationFailuresActOncePerReport) {
    LogCapture log(D_ALWAYS);
    RecordingDaemon d;
    Failed f(d, 50, Step::STATE_MIGRATE_RUNNING, {"hf-x", "hf-y", "hf-z"}, Status::STATE_RUNNING);
    f.report(MigrateReadyJobCmd, 0, {{"hf-x", Comm}, {"hf-y", Comm}, {"hf-z", Timeout}}, nullptr);
    EXPECT_EQ("vacate", d.calls.joined());
    d.calls.clear();
    f.report(MigrateStartingJobCmd, 0, {{"hf-x", Comm}, {"hf-y", Comm}}, nullptr);
    EXPECT_EQ("mAbort", d.calls.joined());
}

// One report names a machine the step does not have, the other a step the daemon does not have.
// Both come with a null sender, which is logged as an unknown machine, and neither may call
// anything on the step.
TEST(JobCommandFailures, BadReportsAreLoggedAndSkipped) {
    LogCapture log(D_ALWAYS);
    RecordingDaemon d;
    Failed f(d, 60, Step::STATE_RUNNING, {"hf-a"}, Status::STATE_RUNNING);
    f.report(KillJobCmd, 0, {{"hf-never-seen", Comm}}, nullptr);
    ScheddJobCmd gone(string("nobody.1.0"), KillJobCmd, 0);
    gone.reportFailure(nullptr);
    const std::string t = log.text();
    EXPECT_NE(std::string::npos, t.find("is reported from \"Unknown machine\" when processing"));
    EXPECT_NE(std::string::npos, t.find("H_FAILURE:The Machine object for machine(hf-never-seen) is NOT found.\n"));
    EXPECT_NE(std::string::npos, t.find("H_FAILURE: The schedd Step is not found for the step (nobody.1.0).\n"));
    EXPECT_EQ("", d.calls.joined());
}

TEST(JobCommandFailures, AVerifyThatNoStartdKnowsRejectsAPendingStep) {
    // The verify goes out for real and finds no startd at the port.
    LogCapture log(D_ALWAYS);
    RecordingDaemon d;
    Failed f(d, 70, Step::STATE_PENDING, {"127.0.0.1"}, Status::STATE_PENDING);
    // Points startd traffic at a port where no startd is expected to listen, so the delivery fails
    // by itself. The setting is static and is put back further down.
    HierarchicalCommunique::daemonPort(QV_XactStartd, 1);
    f.ss->Lock("test");
    // Named as RkDaemon's so that the verify is really sent instead of stopping in
    // RecordingDaemon. The step's lock is held around the call.
    d.RkDaemon::sendCommands(f.ss, f.step, VerifyJobCmd, nullptr);
    f.ss->UnLock("test");
    // The failure comes back on another thread, so this polls for up to ten seconds until a call
    // is recorded.
    for (int i = 0; i < 1000 && d.calls.joined().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(f.settle());
    HierarchicalCommunique::daemonPort(QV_XactStartd, -1);
    EXPECT_EQ("reject:0", d.calls.joined()) << log.text();
    EXPECT_EQ(Step::STATE_REJECT_PENDING, f.step->state());
    int cur = 0;
    const string* msg = f.step->machineStatus(*f.ss->getQvMachine(0))->firstMessage(cur);
    ASSERT_NE(nullptr, msg);
    EXPECT_NE(std::string::npos, std::string(msg->c_str()).find("Verification of step hf.70.0 on 127.0.0.1 failed."));
}

TEST(JobCommands, NoThreadForTheSendReleasesTheCommunique) {
    LogCapture log(D_ALWAYS);
    RecordingDaemon d;
    HierarchicalCommunique* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
    hc->get_ref(nullptr);
    hc->addDestination(string("jc-nowhere"));
    string id("s.2.0");
    // Static, so that the lambda can use it without a capture and it still exists if the blocker
    // thread ends after the test does.
    static std::mutex m;
    m.lock();
    // Leaves room for exactly one more thread. The blocker takes it and waits on the held mutex,
    // so the send that follows cannot start a thread.
    Thread::set_thread_limit(Thread::active_thread_count() + 1);
    ASSERT_GE(Thread::start(Thread::default_attrs, [] { m.lock(); m.unlock(); }, Thread::UNCONTROLLED_THREAD, "blocker"),
              0);
    d.sendHierJobCmd(hc, id, VacateJobCmd, nullptr, 0, true, nullptr, nullptr, nullptr, 0, 0, nullptr);
    m.unlock();
    Thread::set_thread_limit(0);
    // Only the test's reference is left; the command went with the communique.
    EXPECT_EQ(1, hc->display_ref());
    ASSERT_NE(nullptr, hc->data());
    // The communique holds the one reference to its command, so releasing the communique frees
    // both.
    EXPECT_EQ(1, hc->data()->display_ref());
    hc->rel_ref(nullptr);
}

// With the scale-across flag the destinations come from the step's clusters: jc-a, the step's own
// machine, appears in no command.
TEST(JobCommands, AScaleAcrossStepGetsOneCommuniquePerCluster) {
    CmdDaemon d;
    StepRig rig(d, 960, Job::BATCH, {"jc-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    rig.step->getStepVars().flags(StepVars::STEPVARS_FLAG_SCALE_ACROSS);
    std::vector<QvMCluster*> clusters;
    auto add = [&](const char* name, std::vector<std::pair<std::string, Status::state_code>> machines) {
        QvMCluster* c = new QvMCluster(name);
        c->get_ref("test");
        RkClusterAttribute* a = new RkClusterAttribute();
        a->get_ref("test");
        // insert_first puts each machine in front, so going backwards leaves them in the order
        // given.
        for (auto it = machines.rbegin(); it != machines.rend(); ++it) {
            Status* st = new Status();
            st->state(it->second);
            UiLink<QvMachine>* cur = nullptr;
            a->machines().insert_first(*QvMachine::get_machine(it->first.c_str()), st, cur);
        }
        RkStep::ClusterCursor cur = nullptr;
        rig.step->makeStepClusters().insert_first(*c, a, cur);
        a->rel_ref("test");
        clusters.push_back(c);
    };
    // Each goes first: c1, c2, c3 in the end.
    add("c3", {{"jc-c3a", Status::STATE_RUNNING}});
    add("c2", {{"jc-c2a", Status::STATE_COMPLETED}});
    add("c1", {{"jc-c1a", Status::STATE_RUNNING}, {"jc-c1b", Status::STATE_IDLE}});
    EXPECT_EQ(0, d.sendCommandsResult(rig.ss, rig.step, KillJobCmd, nullptr));
    // c1 sends to jc-c1a and reports idle jc-c1b as failed. c2 has only a completed machine and so
    // no destination, which means no communique. c3 gives the second one.
    ASSERT_EQ(2u, d.sent.size());
    EXPECT_EQ(std::vector<std::string>{"jc-c1a"}, d.sent[0].dest);
    EXPECT_EQ(std::vector<std::string>{"jc-c1b"}, d.sent[0].fail);
    EXPECT_EQ(std::vector<std::string>{"jc-c3a"}, d.sent[1].dest);
    EXPECT_TRUE(d.sent[1].fail.empty());
    for (QvMCluster* c : clusters) c->rel_ref("test");
}

TEST(JobCommands, TheRecoveryThreadAppliesADownMachine) {
    RecordingDaemon d;
    StepRig rig(d, 970, Job::BATCH, {"jc-down"}, Status::STATE_MACHINE_DOWN, Step::STATE_RUNNING);
    // The reference is taken for the thread before it starts and the thread gives it back; the
    // final count of 2 shows that it did.
    rig.ss->get_stepRef("startJobStatusCommand");
    ASSERT_GE(Thread::start(Thread::default_attrs, &RkDaemon::startJobStatusCommand, rig.ss, rig.ss->getQvMachine(0),
                            Thread::UNCONTROLLED_THREAD, "startJobStatusCommand"),
              0);
    for (int i = 0; i < 500 && d.calls.joined().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The call is recorded before the thread has let go of the step, so the count needs a wait of
    // its own.
    for (int i = 0; i < 500 && rig.ss->display_ref() > 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ("vacate", d.calls.joined());
    EXPECT_EQ(2, rig.ss->display_ref());
}
