// The job commands of the central manager and of the job control and
// resource manager interfaces, each sent over a socket pair into an
// in-process daemon whose onward sends are recorded.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Fixtures.h"
#include "RecordingDaemon.h"
#include "TransactionExchange.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "fwork/AllCommands.h"
#include "fwork/MachineQueue.h"
#include "job/Credential.h"
#include "job/HierarchicalCommunique.h"
#include "schedd/CompleteJobInboundTransaction.h"
#include "schedd/JobControlPreemptInboundTransaction.h"
#include "schedd/JobControlResumeInboundTransaction.h"
#include "schedd/JobDeleteInboundTransaction.h"
#include "schedd/JobEligibleInboundTransaction.h"
#include "schedd/JobBindInboundTransaction.h"
#include "schedd/JobControlSignalInboundTransaction.h"
#include "schedd/JobFlagsInboundTransaction.h"
#include "schedd/JobTerminateInboundTransaction.h"
#include "schedd/JobIdleInboundTransaction.h"
#include "schedd/JobNotrunInboundTransaction.h"
#include "schedd/JobPreemptInboundTransaction.h"
#include "schedd/JobPrioInboundTransaction.h"
#include "schedd/JobResumeInboundTransaction.h"
#include "schedd/ScheddJob.h"
#include "schedd/BarrierInboundTransaction.h"
#include "schedd/MpichReadyInboundTransaction.h"
#include "schedd/MpichTerminateStepInboundTransaction.h"
#include "schedd/UpdateWLMInboundTransaction.h"
#include "schedd/WzBlockFreeInboundTransaction.h"
#include "schedd/WzBlockFreeOutboundTransaction.h"
#include "thread/tests/LogCapture.h"

using namespace scheddtest;

namespace {

// Sends job commands over a socket pair into a daemon in this process, then compares the int
// answered, the step's state and the onward sends. CmdDaemon overrides outgoing calls so that they
// add a word to calls, which tests compare whole through joined or search with has. CmRig adds the
// current central manager and a log capture, ApiRig a cluster with preemption switched on, and
// Job2 puts a job with its machines into the daemon. A request runs in the test's own thread, but
// work it starts may finish in another, so a test that depends on such work has to wait for it.
constexpr const char* Cm = "cma-cm";

// A recorded word is a tag followed by its values after colons, and joined puts spaces between
// words, as in "preserve rm:235". Numbers are commands or states as the daemon passed them. The
// order of the words is the order of the calls, so comparing the whole text also checks the
// sequence and that nothing else was sent.
struct CmdDaemon : RecordingDaemon {
    // This has to happen here and not in a base destructor: once this destructor has finished, a
    // virtual call from a background thread would reach the base versions, and hidden and
    // completes would be gone.
    ~CmdDaemon() override { stopBackgroundWork(); }
    // Makes sendStepOrder answer false before anything is recorded, for the path where an order
    // can not be sent.
    bool orderFails = false;
    std::string hidden;  // a step the lookups do not find
    // Hides the step from the lookup by id only. It stays in its job, so code that walks the job's
    // steps still meets it.
    ScheddStep* doFindStep(const string& id, const char* label) override {
        if (hidden == id.c_str()) return nullptr;
        return RkDaemon::doFindStep(id, label);
    }
    // Atomic because completeStep may be called from another thread while a test polls the count.
    std::atomic<int> completes{0};
    void startPreserveStepThread(ScheddStep*) override { calls.add("preserve"); }
    void stepNotFoundAnswer(const string& id) override { calls.add(std::string("gone:") + id.c_str()); }
    // Writes the command, 1 or 0 for adpt, and the destinations in their order, as in
    // "order:95:1:cma-m1,cma-m2". The part ":res=type/value" follows only when rt is not 0, so an
    // order without it shows that type 0 was passed.
    void sendHierJobCmd(HierarchicalCommunique* hc, string&, int cmd, Vector<string>*, time_t, bool adpt, int*,
                        Vector<string>*, Vector<string>*, int rt, int64_t rv, string*) override {
        std::string d;
        for (int i = 0; i < hc->destinations().size(); ++i)
            d += std::string(i ? "," : "") + hc->destinations()[i].c_str();
        if (rt != 0) d += ":res=" + std::to_string(rt) + "/" + std::to_string(rv);
        calls.add("order:" + std::to_string(cmd) + ":" + std::to_string(adpt ? 1 : 0) + ":" + d);
    }
    // Unless orderFails is set the real method runs, so the words recorded come from the calls it
    // makes in turn.
    bool sendStepOrder(ScheddStep* ss, int cmd, int arg, const char* tag) override {
        if (orderFails) return false;
        return RkDaemon::sendStepOrder(ss, cmd, arg, tag);
    }
    int queueResourceManager(OutboundTransAction* t) override {
        calls.add("rm:" + std::to_string(t->getCommand()));
        // Nothing is queued here, so taking and dropping one reference lets go of a transaction
        // that no one else holds.
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return 1;
    }
    int queueStartd(OutboundTransAction* t, QvMachine* m) override {
        calls.add("startd:" + std::to_string(t->getCommand()) + ":" + m->name().c_str());
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return 1;
    }
    void completeStep(ScheddStep*, Step::state_code s) override {
        calls.add("completeStep:" + std::to_string(s));
        // Raised after the word is added, so a test that sees the count go up also finds the word
        // in calls.
        ++completes;
    }
    void tellClusterCMs(ScheddStep*, Step::state_code s, string&) override {
        calls.add("clusters:" + std::to_string(s));
    }
    // The signal is optional: a null pointer gives "removeThread", a pointer to 9 gives
    // "removeThread:9". The vacate and command words below follow the same rule.
    int startJobRemoveThread(ScheddStep*, int* sig) override {
        calls.add("removeThread" + (sig ? ":" + std::to_string(*sig) : std::string()));
        return 0;
    }
    void startVacateStepThread(ScheddStep*, int* sig) override {
        calls.add("vacateThread" + (sig ? ":" + std::to_string(*sig) : std::string()));
    }
    void sendCommands(ScheddStep*, RkStep*, int command, int* sig) override {
        calls.add("cmd:" + std::to_string(command) + (sig ? ":" + std::to_string(*sig) : std::string()));
    }
    int queueNegotiator(OutboundTransAction* t) override {
        std::string what = "cm:" + std::to_string(t->getCommand());
        // A block-free transaction also shows its step and block, so a test can tell that both
        // were carried over from the request.
        if (auto* b = dynamic_cast<WzBlockFreeOutboundTransaction*>(t))
            what += std::string(":") + b->stepId().c_str() + ":" + b->blockName().c_str();
        calls.add(what);
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return 1;
    }
    // Spaces around both texts make this match whole words: "cm:10" is not found in "cm:101". Use
    // it where other calls may be recorded too; it says nothing about order or number.
    bool has(const std::string& c) {
        const std::string j = " " + calls.joined() + " ";
        return j.find(" " + c + " ") != std::string::npos;
    }
};

// A job "cma.N" of the owner with one step per entry, each in its state on
// the named machines (running there unless the step is idle).
struct Job2 {
    RkJob* job;
    std::vector<RkStep*> steps;
    // Builds the whole job before the daemon sees it. For number 10 and one state it makes job
    // "cma.10" with step "cma.10.0", so a test needs a number not yet used in the same daemon.
    Job2(RkDaemon& d, int number, std::vector<Step::state_code> states, std::vector<std::string> machines = {"cma-m1", "cma-m2"},
         Job::step_type type = Job::BATCH, const char* owner = "alice") {
        job = makeJob(number, static_cast<int>(states.size()), type);
        job->id(string(("cma." + std::to_string(number)).c_str()));
        job->schedulerId(string(RkDaemon::OwnSchedulerId));
        Credential* c = new Credential();
        c->userName(string(owner));
        job->credential(*c);
        for (size_t i = 0; i < states.size(); ++i) {
            RkStep* s = stepOf(job, static_cast<int>(i));
            s->id(string(("cma." + std::to_string(number) + "." + std::to_string(i)).c_str()));
            // The machines are added from last to first, while the tests expect orders to name
            // them in the sequence given here: {"cma-m1", "cma-m2"} goes out as "cma-m1,cma-m2".
            for (auto it = machines.rbegin(); it != machines.rend(); ++it)
                addMachine(s, it->c_str(), states[i] == Step::STATE_IDLE ? Status::STATE_IDLE : Status::STATE_RUNNING);
            s->insertState(states[i]);
            steps.push_back(s);
        }
        // The states are already set at this point, so the daemon can act on a finished job as it
        // arrives. A test that compares calls as a whole clears them first in that case.
        d.insertJob(job, 0);
    }
    // Drops the test's own reference. A Job2 is built on a daemon and so declared after it, which
    // means that it goes first, while the daemon still exists.
    ~Job2() { job->rel_ref("test"); }
    // Without an argument this is the job's id, such as "cma.10"; with an index it is the step's,
    // such as "cma.10.0".
    std::string id(int i = -1) const {
        return i < 0 ? job->id().c_str() : steps[static_cast<size_t>(i)]->id().c_str();
    }
};

// Copies the text into a variable of the program's own string type, because route takes a variable
// it can refer to and not a temporary.
void str(QvStream& c, const std::string& s) {
    string v(s.c_str());
    c.route(v);
}
// Taking n by value gives route a variable, so callers can pass plain literals.
void num(QvStream& c, int n) { c.route(n); }

// Writes one request from the named peer and returns the first int answered, or NoAnswer. The
// record is closed here, so w writes the fields alone; a test makes a cut request by leaving out
// the last ones.
template <class T>
int sendFrom(const char* peer, const std::function<void(QvStream&)>& w) {
    return exchange<T>(peer, 238, [&](QvStream& c) {
        w(c);
        c.endofrecord(TRUE);
    });
}

struct CmRig {
    // Declared before the daemon and so destroyed after it, which keeps the capture in place for
    // what the daemon logs while it starts and stops.
    LogCapture log{D_ALWAYS | D_DAEMON | D_FULLDEBUG | D_HIERARCHY | D_FILTER};
    CmdDaemon d;
    // Makes Cm the current central manager. Commands that are filtered by sender are served for
    // this name and refused for any other peer.
    CmRig() { d.setNegotiatorQueue(new MachineQueue(), Machine::get_machine(Cm)); }
    bool logged(const std::string& t) { return log.text().find(t) != std::string::npos; }
};

constexpr unsigned UserHold = Step::FLAG_USER_HOLD;

}  // namespace

TEST(JobFlags, HoldAndReleaseTellTheSchedulersAndRewriteTheSpool) {
    struct Case {
        const char* what;
        unsigned before, after;
        int qvr;
    };
    const Case cases[] = {
        {"released", UserHold, 0, QVR_STATE_IDLE},
        {"held", 0, UserHold, QVR_STATE_HOLD},
    };
    // Gives each round a job number of its own, here 10 and 11.
    int n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CmRig r;
        Job2 j(r.d, n++, {Step::STATE_IDLE});
        j.steps[0]->flags(static_cast<int>(c.before));
        EXPECT_EQ(1, sendFrom<JobFlagsInboundTransaction>(Cm, [&](QvStream& s) {
            str(s, j.id(0));
            num(s, static_cast<int>(c.after));
            num(s, 100);
            num(s, 200);
            num(s, 300);
        }));
        EXPECT_EQ(static_cast<int>(c.after), j.steps[0]->flags());
        // The three times are sent as 100, 200 and 300, all different, so this shows that the last
        // hold time is the second of them.
        EXPECT_EQ(200, j.steps[0]->lastHoldTime());
        ASSERT_EQ(1u, r.d.eventCount());
        EXPECT_EQ(c.qvr, r.d.events[0].state);
        // Comparing the whole text shows that the step is stored once and that nothing is sent
        // back to the central manager, which gave the order.
        EXPECT_EQ("preserve", r.d.calls.joined());
    }
}

TEST(JobFlags, FinishedMissingAndCutOrders) {
    CmRig r;
    Job2 j(r.d, 20, {Step::STATE_REMOVE_PENDING});
    // No hold times follow for a finished step.
    EXPECT_EQ(1, sendFrom<JobFlagsInboundTransaction>(Cm, [&](QvStream& s) {
        str(s, j.id(0));
        num(s, 0);
    }));
    // For a finished step the record ends after the flags and is still answered 1. The central
    // manager is told about the step, and nothing is stored.
    EXPECT_EQ("cm:10", r.d.calls.joined());
    r.d.calls.clear();

    EXPECT_EQ(1, sendFrom<JobFlagsInboundTransaction>(Cm, [&](QvStream& s) {
        str(s, "cma.99.0");
        num(s, 0);
    }));
    EXPECT_EQ("gone:cma.99.0", r.d.calls.joined());
    EXPECT_TRUE(r.logged("JOB_FLAGS: Cannot find step cma.99.0. Sending REMOVED to CM.\n"));
    r.d.calls.clear();

    Job2 idle(r.d, 21, {Step::STATE_IDLE});
    // The step is idle, so the hold times are required, and the record ends without them.
    EXPECT_EQ(TransactionExchange::NoAnswer, sendFrom<JobFlagsInboundTransaction>(Cm, [&](QvStream& s) {
        str(s, idle.id(0));
        num(s, static_cast<int>(UserHold));
    }));
    // The command has to give up the step's write lock on this failure path as well (-1 is no
    // holder) and must not have stored the flags it had already read. A lock left behind would
    // block later commands for the step.
    EXPECT_EQ(-1, idle.steps[0]->writeLockHolder());
    EXPECT_EQ(0, idle.steps[0]->flags());
    EXPECT_EQ("", r.d.calls.joined());
}

TEST(JobFlags, AnIdleScaleAcrossStepPutOnHoldLeavesItsClusters) {
    CmRig r;
    Job2 j(r.d, 22, {Step::STATE_IDLE});
    j.steps[0]->getStepVars().setFlag(StepVars::STEPVARS_FLAG_SCALE_ACROSS);
    EXPECT_EQ(1, sendFrom<JobFlagsInboundTransaction>(Cm, [&](QvStream& s) {
        str(s, j.id(0));
        num(s, static_cast<int>(UserHold));
        num(s, 0);
        num(s, 0);
        num(s, 0);
    }));
    EXPECT_TRUE(r.logged("SA: Idle step cma.22.0 is going to hold, remove it from all local clusters\n"));
    // Searched with has and not compared whole, because the hold is also stored and adds words of
    // its own.
    EXPECT_TRUE(r.d.has("clusters:10"));
}

TEST(JobPrio, StoredFinishedAndMissing) {
    CmRig r;
    Job2 run(r.d, 30, {Step::STATE_RUNNING});
    Job2 done(r.d, 31, {Step::STATE_COMPLETED});
    // All three orders are answered 1, so the answer does not tell whether the priority was
    // stored. The recorded call does: "preserve" for the running step, a message to the central
    // manager for the finished one, and the not-found answer for the missing one.
    struct Case {
        std::string id;
        const char* calls;
    } cases[] = {{run.id(0), "preserve"}, {done.id(0), "cm:10"}, {"cma.98.0", "gone:cma.98.0"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.id);
        r.d.calls.clear();
        EXPECT_EQ(1, sendFrom<JobPrioInboundTransaction>(Cm, [&](QvStream& s) {
            str(s, c.id);
            num(s, 77);
        }));
        EXPECT_EQ(c.calls, r.d.calls.joined());
    }
    EXPECT_EQ(77, run.steps[0]->prio());
    // The finished step keeps its old priority even though the order was answered 1.
    EXPECT_NE(77, done.steps[0]->prio());
    EXPECT_TRUE(r.logged("PRIO: Cannot find step cma.98.0. Sending Step::STATE_REMOVED to CM.\n"));
}

TEST(JobEligible, StoredAndPassedToTheResourceManagerWithoutAnswer) {
    CmRig r;
    Job2 j(r.d, 40, {Step::STATE_IDLE});
    // This command sends no int back even when it succeeds, so its effect can be seen only in the
    // step and in the recorded calls.
    EXPECT_EQ(TransactionExchange::NoAnswer, sendFrom<JobEligibleInboundTransaction>(Cm, [&](QvStream& s) {
        str(s, j.id(0));
        num(s, 1800000000);
    }));
    EXPECT_EQ(1800000000, j.steps[0]->eligible());
    // The step is stored before the resource manager is told of it.
    EXPECT_EQ("preserve rm:235", r.d.calls.joined());
    r.d.calls.clear();
    EXPECT_EQ(TransactionExchange::NoAnswer, sendFrom<JobEligibleInboundTransaction>(Cm, [&](QvStream& s) {
        str(s, "cma.97.0");
        num(s, 5);
    }));
    // Unlike the flags and priority orders, one for a missing step sends no not-found answer; it
    // leaves just a log line.
    EXPECT_EQ("", r.d.calls.joined());
    EXPECT_TRUE(r.logged("JOB ELIGIBILITY: Cannot find step cma.97.0. Ignored!\n"));
}

TEST(JobNotRun, BatchCompletesInteractiveTellsTheApi) {
    CmRig r;
    Job2 batch(r.d, 50, {Step::STATE_IDLE});
    Job2 inter(r.d, 51, {Step::STATE_IDLE}, {"cma-m1"}, Job::INTERACTIVE);
    // Both kinds get the same code and message; they differ in what follows. The batch step goes
    // through completeStep, while the interactive one is put in NOTRUN and its API is told.
    for (Job2* j : {&batch, &inter}) {
        EXPECT_EQ(1, sendFrom<JobNotrunInboundTransaction>(Cm, [&](QvStream& s) {
            str(s, j->id(0));
            str(s, "no machine fits\n");
        }));
        EXPECT_EQ(1002, j->steps[0]->rc());
        string m;
        EXPECT_NE(std::string::npos, std::string(j->steps[0]->getMessages(m).c_str()).find("no machine fits"));
    }
    // The batch step is completed in another thread, so its word may not be there yet. The loop
    // gives up after 2000 waits of 5 ms, about 10 seconds, and leaves the failure to the checks
    // below.
    for (int i = 0; i < 2000 && r.d.completes.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(r.d.has("completeStep:13"));
    EXPECT_TRUE(r.d.has("api"));
    EXPECT_EQ(Step::STATE_NOTRUN, inter.steps[0]->state());
    ScheddStep* ss = r.d.findStep(batch.steps[0]->id(), "test");
    ASSERT_NE(nullptr, ss);
    EXPECT_NE(0, ss->flags() & DONT_TELL_NEGOTIATOR);
    // findStep hands out the step with a reference held under the label given, so it is released
    // under the same one.
    ss->rel_stepRef("test");

    EXPECT_EQ(1, sendFrom<JobNotrunInboundTransaction>(Cm, [&](QvStream& s) {
        str(s, "cma.96.0");
        str(s, "x");
    }));
    // The same missing step is answered 1 when the record is whole and -1 when the message is cut
    // off, so the answer to a bad record does not depend on the step.
    EXPECT_EQ(-1, sendFrom<JobNotrunInboundTransaction>(Cm, [&](QvStream& s) { str(s, "cma.96.0"); }));
}

TEST(JobPreemptResume, AnswerFirstThenOrderTheMachines) {
    CmRig r;
    Job2 j(r.d, 60, {Step::STATE_RUNNING});
    EXPECT_EQ(1, sendFrom<JobPreemptInboundTransaction>(Cm, [&](QvStream& s) {
        str(s, j.id(0));
        str(s, "cma.61.0");
        num(s, 5);
    }));
    EXPECT_EQ(Step::STATE_PREEMPT_PENDING, j.steps[0]->state());
    // Command 95 goes to both machines in one order. The calls are printed on failure because has
    // gives just a yes or no.
    EXPECT_TRUE(r.d.has("order:95:1:cma-m1,cma-m2")) << r.d.calls.joined();
    EXPECT_TRUE(r.logged("H_JOB_PREEMPT: sendStepOrder: Added destination machine cma-m2 for step cma.60.0.\n"));
    EXPECT_STREQ("cma.61.0", j.steps[0]->preemptingStepId().c_str());
    EXPECT_NE(0, j.steps[0]->preemptStartTime());
    EXPECT_EQ(1, j.steps[0]->isAdapterPreemptable());

    // No machine reports back in this test, so the step is moved on by hand. Resume needs it in
    // PREEMPTED and not in PREEMPT_PENDING.
    j.steps[0]->insertState(Step::STATE_PREEMPTED);
    r.d.calls.clear();
    EXPECT_EQ(1, sendFrom<JobResumeInboundTransaction>(Cm, [&](QvStream& s) { str(s, j.id(0)); }));
    EXPECT_EQ(Step::STATE_RESUME_PENDING, j.steps[0]->state());
    EXPECT_TRUE(r.d.has("order:96:1:cma-m1,cma-m2")) << r.d.calls.joined();
    // Resume also clears the id of the step that caused the preemption, so a stale one does not
    // stay with the running step.
    EXPECT_EQ(0, j.steps[0]->preemptingStepId().length());

    r.d.calls.clear();
    EXPECT_EQ(1, sendFrom<JobPreemptInboundTransaction>(Cm, [&](QvStream& s) {
        str(s, "cma.95.0");
        str(s, "");
        num(s, 0);
    }));
    EXPECT_EQ(1, sendFrom<JobResumeInboundTransaction>(Cm, [&](QvStream& s) { str(s, "cma.95.0"); }));
    // Each of the two commands reports the missing step once, although both are answered 1.
    EXPECT_EQ("gone:cma.95.0 gone:cma.95.0", r.d.calls.joined());
}

TEST(JobPreemptResume, NotNowStatesSendNothing) {
    int n = 70;
    for (Step::state_code st : {Step::STATE_IDLE, Step::STATE_COMPLETE_PENDING, Step::STATE_REMOVE_PENDING,
                                Step::STATE_VACATE_PENDING, Step::STATE_COMPLETED, Step::STATE_REMOVED}) {
        SCOPED_TRACE(Step::stateName(st));
        // A new rig for each state keeps the log and the calls of one state from satisfying the
        // checks of the next.
        CmRig r;
        Job2 j(r.d, n++, {st});
        r.d.calls.clear();  // a finished job's termination on arrival
        // The refusal is not in the answer, which is 1 as for a preemption that works. It shows in
        // the unchanged state, the empty calls and the log line.
        EXPECT_EQ(1, sendFrom<JobPreemptInboundTransaction>(Cm, [&](QvStream& s) {
            str(s, j.id(0));
            str(s, "x.1.0");
            num(s, 0);
        }));
        EXPECT_EQ(1, sendFrom<JobResumeInboundTransaction>(Cm, [&](QvStream& s) { str(s, j.id(0)); }));
        EXPECT_EQ(st, j.steps[0]->state());
        EXPECT_EQ("", r.d.calls.joined());
        EXPECT_TRUE(r.logged("PREEMPT: Step " + j.id(0) + " not running.  Unable to preempt.\n"));
        EXPECT_TRUE(r.logged("RESUME: Step " + j.id(0) + " not running or preempted.  Unable to resume.\n"));
    }
}

TEST(CentralManagerCommands, OnlyTheCurrentCentralManagerIsServed) {
    CmRig r;
    Job2 j(r.d, 80, {Step::STATE_RUNNING});
    const std::string id = j.id(0);
    // Makes a body of the step id and as many zeros as the command reads after it. The inner
    // function copies extra, because that parameter is gone once idAnd returns; id lives until the
    // end of the test.
    auto idAnd = [&](int extra) {
        return [&, extra](QvStream& s) {
            str(s, id);
            for (int i = 0; i < extra; ++i) num(s, 0);
        };
    };
    // The bodies are complete and name a step that exists, so nothing but the sender's name can be
    // the reason for a refusal.
    struct Case {
        const char* name;
        int (*run)(const char*, const std::function<void(QvStream&)>&);
        std::function<void(QvStream&)> body;
    } cases[] = {
        {"flags", sendFrom<JobFlagsInboundTransaction>, idAnd(4)},
        {"prio", sendFrom<JobPrioInboundTransaction>, idAnd(1)},
        {"eligible", sendFrom<JobEligibleInboundTransaction>, idAnd(1)},
        {"notrun", sendFrom<JobNotrunInboundTransaction>, [&](QvStream& s) { str(s, id); str(s, "m"); }},
        {"preempt", sendFrom<JobPreemptInboundTransaction>, [&](QvStream& s) { str(s, id); str(s, "p"); num(s, 1); }},
        {"resume", sendFrom<JobResumeInboundTransaction>, idAnd(0)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the capture, so the filter's message from the previous command can not pass for
        // this one's.
        r.log.take();
        EXPECT_EQ(TransactionExchange::NoAnswer, c.run("cma-other", c.body));
        EXPECT_TRUE(r.logged("Filter prevented transaction from executing.\n"));
    }
    // Checked once after all six commands: state, priority and calls must be as they were before
    // the first.
    EXPECT_EQ(Step::STATE_RUNNING, j.steps[0]->state());
    EXPECT_EQ(0, j.steps[0]->prio());
    EXPECT_EQ("", r.d.calls.joined());
}

namespace {

// Puts a cluster that supports preemption and process tracking in the global this_cluster for the
// length of a test. The preempt command reads both settings, and a test may switch one off through
// cl. As the pointer is global, two of these must not overlap unless they end in reverse order.
struct ApiRig : CmRig {
    QvCluster* saved = QvConfig::this_cluster;
    QvCluster* cl = new QvCluster();
    ApiRig() {
        cl->get_ref(nullptr);
        cl->preemptionSupport(1);
        cl->processTracking(1);
        QvConfig::this_cluster = cl;
    }
    ~ApiRig() {
        // The global is set back before the reference is dropped, so it does not point to a
        // cluster that has been freed.
        QvConfig::this_cluster = saved;
        cl->rel_ref(nullptr);
    }
};

// Accepts a job id, which covers the job's steps, or the id of a single step.
int preempt(const std::string& id) {
    return sendFrom<JobControlPreemptInboundTransaction>("cma-api", [&](QvStream& s) {
        str(s, id);
        str(s, "cma.9.0");
        num(s, 1);
    });
}

template <class T>
int userCmd(const std::string& id, const char* user) {
    return sendFrom<T>("cma-api", [&](QvStream& s) {
        str(s, id);
        str(s, user);
    });
}

}  // namespace

TEST(JobControlPreempt, PreemptsUntilAStepIsRefused) {
    ApiRig r;
    Job2 j(r.d, 100, {Step::STATE_RUNNING, Step::STATE_IDLE});
    // The steps are taken in order and there is no way back: the running step 0 is already being
    // preempted when the idle step 1 is refused. An answer of -3 therefore does not mean that
    // nothing changed.
    EXPECT_EQ(-3, preempt(j.id()));
    EXPECT_EQ(Step::STATE_PREEMPT_PENDING, j.steps[0]->state());
    EXPECT_EQ(Step::STATE_IDLE, j.steps[1]->state());
    EXPECT_TRUE(r.d.has("order:95:1:cma-m1,cma-m2"));

    // A malformed id and an unknown job are both answered -2, and the log lines tell them apart.
    EXPECT_EQ(-2, preempt("not..an.id"));
    EXPECT_TRUE(r.logged("PREEMPT: Can not get proc id not..an.id.\n"));
    EXPECT_EQ(-2, preempt("cma-gone.94"));
    EXPECT_TRUE(r.logged("PREEMPT_STEP: No ScheddJob found for job cma-gone.94.\n"));
    EXPECT_TRUE(r.logged("PREEMPT_STEP: Assuming job cma-gone.94 already removed.\n"));
}

TEST(JobControlPreempt, EachRefusal) {
    // The text is the expected log line with %s where the step id goes. The set function changes
    // just one thing in a setup that could otherwise be preempted, so the refusal can have no
    // other cause.
    struct Case {
        const char* text;
        std::function<void(RkStep*, QvCluster*)> set;
    } cases[] = {
        {"Preemption is not supported for scale-across step %s. \n",
         [](RkStep* s, QvCluster*) { s->getStepVars().setFlag(StepVars::STEPVARS_FLAG_SCALE_ACROSS); }},
        {"Preemption is not supported for data stage step %s. \n",
         [](RkStep* s, QvCluster*) { s->getStepVars().setFlag(StepVars::STEPVARS_FLAG_STAGE_IN_STEP); }},
        {"Step %s has been marked non preemptable, the step will not be preempted.\n",
         [](RkStep* s, QvCluster*) { s->preemptable(0); }},
        {"Preemption is not supported for container step %s. \n", [](RkStep* s, QvCluster*) { s->isContainer(1); }},
        {"Step %s: Preemption function is not available.\n", [](RkStep*, QvCluster* c) { c->preemptionSupport(0); }},
        {"Step %s: Process tracking must be enabled in order to use the suspend method for preemption.\n",
         [](RkStep*, QvCluster* c) { c->processTracking(0); }},
    };
    int n = 110;
    for (auto& c : cases) {
        ApiRig r;
        Job2 j(r.d, n++, {Step::STATE_RUNNING});
        // This comes after the job is built and before the command is sent, since it changes the
        // step or the cluster of this round.
        c.set(j.steps[0], r.cl);
        std::string text = c.text;
        text.replace(text.find("%s"), 2, j.id(0));
        SCOPED_TRACE(text);
        EXPECT_EQ(-3, preempt(j.id(0)));
        EXPECT_TRUE(r.logged(text));
        EXPECT_EQ(Step::STATE_RUNNING, j.steps[0]->state());
        EXPECT_EQ("", r.d.calls.joined());
    }
}

TEST(JobControlResume, EachAnswer) {
    // The answers separate the causes: 1 resumed, -2 no such step, -3 a user who is not the owner,
    // -4 a step that is not preempted, -5 an order that could not be sent.
    struct Case {
        const char* what;
        Step::state_code state;
        const char* user;
        bool gone, hookFails;
        int answer;
    } cases[] = {
        {"resumed", Step::STATE_PREEMPTED, "alice", false, false, 1},
        {"gone", Step::STATE_PREEMPTED, "alice", true, false, -2},
        {"another user", Step::STATE_PREEMPTED, "bob", false, false, -3},
        {"not preempted", Step::STATE_IDLE, "", false, false, -4},
        {"no communique", Step::STATE_PREEMPTED, "", false, true, -5},
    };
    int n = 130;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ApiRig r;
        r.d.orderFails = c.hookFails;
        Job2 j(r.d, n++, {c.state});
        EXPECT_EQ(c.answer, userCmd<JobControlResumeInboundTransaction>(c.gone ? "cma.199.0" : j.id(0), c.user));
        // The state is changed before the order goes out, so after -5 the step is in
        // RESUME_PENDING just as after 1. The other answers leave it as it was.
        EXPECT_EQ(c.answer == 1 ? Step::STATE_RESUME_PENDING : c.answer == -5 ? Step::STATE_RESUME_PENDING : c.state,
                  j.steps[0]->state());
    }
}

TEST(JobIdle, HeldVacatedRejectedGoIdleOthersRefused) {
    // The three accepted states end in IDLE. A running step is refused with -3 and another user's
    // request with -2, and in both cases the state stays.
    struct Case {
        Step::state_code state;
        const char* user;
        int answer;
        Step::state_code after;
    } cases[] = {
        {Step::STATE_HOLD, "alice", 1, Step::STATE_IDLE},
        {Step::STATE_VACATED, "", 1, Step::STATE_IDLE},
        {Step::STATE_REJECTED, "alice", 1, Step::STATE_IDLE},
        {Step::STATE_RUNNING, "alice", -3, Step::STATE_RUNNING},
        {Step::STATE_HOLD, "bob", -2, Step::STATE_HOLD},
    };
    int n = 140;
    for (auto& c : cases) {
        SCOPED_TRACE(Step::stateName(c.state) + std::string(" ") + c.user);
        ApiRig r;
        Job2 j(r.d, n++, {c.state});
        // Set beforehand so that a successful command can be seen to clear it.
        j.steps[0]->preemptingStepId(string("cma.1.0"));
        EXPECT_EQ(c.answer, userCmd<JobIdleInboundTransaction>(j.id(0), c.user));
        EXPECT_EQ(c.after, j.steps[0]->state());
        if (c.answer == 1) {
            EXPECT_EQ(0, j.steps[0]->preemptingStepId().length());
            EXPECT_TRUE(r.d.has("spool"));
        }
    }
    ApiRig r;
    EXPECT_EQ(-4, userCmd<JobIdleInboundTransaction>("cma.198.0", ""));
}

TEST(DeleteJob, EachAnswer) {
    // The answers run from 0 for a removed job to 3 for one with a running step. In the missing
    // case the job built here stays, and the request names another one.
    struct Case {
        const char* what;
        Step::state_code state;
        const char* user;
        bool missing;
        int answer;
        const char* text;
    } cases[] = {
        {"nothing running", Step::STATE_COMPLETED, "alice", false, 0, "jobDeleteCommand: Job %s removed\n"},
        {"running", Step::STATE_RUNNING, "", false, 3,
         "jobDeleteCommand: Job %s not deleted because step %s.0 in RUNNING state\n'"},
        {"another user", Step::STATE_COMPLETED, "bob", false, 2, "DELETE: User bob can not delete job %s\n"},
        {"missing", Step::STATE_COMPLETED, "", true, 1, "jobDeleteCommand: Job %s not found\n"},
    };
    int n = 150;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ApiRig r;
        Job2 j(r.d, n++, {c.state});
        const std::string id = c.missing ? "cma.197" : j.id();
        EXPECT_EQ(c.answer, userCmd<JobDeleteInboundTransaction>(id, c.user));
        std::string text = c.text;
        // The text for a running job holds %s twice, once for the job and once in front of ".0"
        // for its step. The loop ends because the id put in contains no %s.
        for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, id);
        EXPECT_TRUE(r.logged(text)) << r.log.text();
        ScheddJob* sj = r.d.findJob(string(j.id().c_str()));
        // The job may be gone from the daemon only when the answer was 0; after any other answer
        // it must still be found.
        EXPECT_EQ(c.answer == 0, sj == nullptr);
        if (sj != nullptr) sj->rel_jobRef("test");
    }
}

namespace {

// The queue time goes with the id so that the daemon can tell this job from another one under the
// same id. With withTime false the record is cut after the id.
int complete(const std::string& id, int queued, bool withTime = true) {
    return sendFrom<CompleteJobInboundTransaction>("cma-api", [&](QvStream& s) {
        str(s, id);
        if (withTime) num(s, queued);
    });
}

}  // namespace

TEST(CompleteJob, RunningStepsCompleteRemovedOnesAreCounted) {
    ApiRig r;
    Job2 j(r.d, 160, {Step::STATE_RUNNING, Step::STATE_REMOVED}, {"cma-m1", "cma-m2"}, Job::INTERACTIVE);
    j.job->queued(1700000100);
    // One second off the job's queue time is enough for -1, and the running step is left alone.
    EXPECT_EQ(-1, complete(j.id(), 1700000101));
    EXPECT_EQ(Step::STATE_RUNNING, j.steps[0]->state());
    EXPECT_EQ(-1, complete(j.id(), 0, false));
    EXPECT_EQ("", r.d.calls.joined());

    EXPECT_EQ(0, complete(j.id(), 1700000100));
    EXPECT_EQ(Step::STATE_COMPLETE_PENDING, j.steps[0]->state());
    // Only the running step has its two machines told, one send for each; the removed step adds
    // none. The API is told after the machines.
    EXPECT_EQ("startd:89:cma-m1 startd:89:cma-m2 api", r.d.calls.joined());
    // The same request again is refused, because the first one left the job on its way to
    // completion.
    EXPECT_EQ(-1, complete(j.id(), 1700000100));
    EXPECT_TRUE(r.logged("CompleteJobCmd: Job " + j.id() + " is in the process of being completed.\n"));
}

TEST(CompleteJob, AJobOfRemovedStepsIsTerminated) {
    ApiRig r;
    Job2 j(r.d, 161, {Step::STATE_REMOVED, Step::STATE_REMOVED}, {"cma-m1"}, Job::INTERACTIVE);
    // This job was given no queue time, and 0 is accepted for it.
    EXPECT_EQ(0, complete(j.id(), 0));
    EXPECT_EQ("api api", r.d.calls.joined());
    ScheddJob* sj = r.d.findJob(string(j.id().c_str()));
    // With both steps removed there is no machine to wait for, so the job has left the daemon by
    // the time the answer is read.
    EXPECT_EQ(nullptr, sj);
    if (sj != nullptr) sj->rel_jobRef("test");
}

TEST(JobBind, AnsweredFirstThenBoundAndStored) {
    // Method 8 is stored as it is and method 2 becomes 4. For a container step no method is
    // stored: the reservation goes to its own field and the step keeps "own.r1".
    struct Case {
        const char* what;
        bool container;
        int method, stored;
    } cases[] = {{"soft", false, 8, 8}, {"firm", false, 2, 4}, {"container", true, 8, 0}};
    int n = 200;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        CmRig r;
        Job2 j(r.d, n++, {Step::STATE_IDLE});
        RkStep* s = j.steps[0];
        s->isContainer(c.container ? 1 : 0);
        s->reservationId(string("own.r1"));
        s->requestedReservationId(string("asked.r2"));
        EXPECT_EQ(0, sendFrom<JobBindInboundTransaction>(Cm, [&](QvStream& w) {
            str(w, j.id(0));
            str(w, "cm.r7");
            num(w, c.method);
        }));
        EXPECT_EQ(c.stored, s->reservationBindingMethod());
        EXPECT_STREQ(c.container ? "own.r1" : "cm.r7", s->reservationId().c_str());
        EXPECT_STREQ(c.container ? "cm.r7" : "", s->containerReservationId().c_str());
        // The reservation that was asked for is cleared in all three cases, since the order has
        // now settled which one applies.
        EXPECT_EQ(0, s->requestedReservationId().length());
        EXPECT_EQ("preserve", r.d.calls.joined());
    }
    CmRig r;
    // A missing step gets 0 as well, because the answer goes out before the step is looked for.
    // Just the log line shows that nothing was bound.
    EXPECT_EQ(0, sendFrom<JobBindInboundTransaction>(Cm, [&](QvStream& w) {
        str(w, "cma.299.0");
        str(w, "cm.r7");
        num(w, 8);
    }));
    EXPECT_TRUE(r.logged("RES: JobBindCmd: Cannot find step cma.299.0.\n"));
    // The same request from another peer is filtered and gets no int at all, not even the 0 above.
    EXPECT_EQ(TransactionExchange::NoAnswer, sendFrom<JobBindInboundTransaction>("cma-other", [&](QvStream& w) {
        str(w, "cma.299.0");
        str(w, "cm.r7");
        num(w, 8);
    }));
}

namespace {
// Sends a terminate order for the step, by default from the current central manager; the last
// parameter lets a test send it from someone else.
int terminate(const std::string& id, const char* user, int kind, const char* peer = Cm) {
    return sendFrom<JobTerminateInboundTransaction>(peer, [&](QvStream& w) {
        str(w, id);
        str(w, user);
        num(w, kind);
    });
}
}  // namespace

TEST(JobTerminate, EachKindForBatchAndInteractiveSteps) {
    // For a batch step 0 removes, 1 vacates, 2 vacates with a user hold and 3 vacates with a
    // system hold, while 4 starts nothing. An interactive step is removed for 1 and 3 alike, and
    // no hold flag is set on it.
    struct Case {
        int kind;
        Job::step_type type;
        const char* calls;
        unsigned flags;
    } cases[] = {
        {0, Job::BATCH, "removeThread", 0},
        {1, Job::BATCH, "vacateThread", 0},
        {2, Job::BATCH, "vacateThread", Step::FLAG_USER_HOLD},
        {3, Job::BATCH, "vacateThread", Step::FLAG_SYSTEM_HOLD},
        {4, Job::BATCH, "", 0},
        {1, Job::INTERACTIVE, "removeThread", 0},
        {3, Job::INTERACTIVE, "removeThread", 0},
    };
    int n = 220;
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + (c.type == Job::INTERACTIVE ? " interactive" : " batch"));
        CmRig r;
        Job2 j(r.d, n++, {Step::STATE_RUNNING}, {"cma-m1"}, c.type);
        // The answer is 1 for all the kinds, including 4, which does nothing further.
        EXPECT_EQ(1, terminate(j.id(0), "carol", c.kind));
        EXPECT_EQ(c.calls, r.d.calls.joined());
        EXPECT_EQ(static_cast<int>(c.flags), j.steps[0]->flags());
        if (c.kind == 3 && c.type == Job::BATCH) {
            EXPECT_NE(0, j.steps[0]->systemHoldTime());
        }
        string m;
        const std::string messages = j.steps[0]->getMessages(m).c_str();
        if (c.type == Job::INTERACTIVE) {
            EXPECT_TRUE(r.logged("Interactive step " + j.id(0) + " can not be vacated, the step will be removed.\n"));
            EXPECT_NE(std::string::npos, messages.find("The job step was cancelled by carol at: "));
        } else {
            EXPECT_NE(std::string::npos, messages.find("carol"));
        }
    }
}

TEST(JobTerminate, CheckpointAbortEmptyIdAndMissingStep) {
    CmRig r;
    Job2 j(r.d, 240, {Step::STATE_RUNNING}, {"cma-m1", "cma-m2"});
    j.steps[0]->getStepVars().setFlag(StepVars::STEPVARS_FLAG_ZELMAR_JOB);
    // With a checkpoint under way the remove order takes another path, which the next checks
    // follow.
    j.steps[0]->checkpointing(1);
    EXPECT_EQ(1, terminate(j.id(0), "carol", 0));
    // The step runs on two machines, but only the first gets the abort order. The remove thread is
    // not started either; the removal is just marked as pending on the step.
    EXPECT_EQ("startd:94:cma-m1", r.d.calls.joined());
    EXPECT_TRUE(r.logged(j.id(0) + " Queuing checkpoint abort order to Startd on machine cma-m1.\n"));
    EXPECT_TRUE(j.steps[0]->removePending());
    r.d.calls.clear();

    EXPECT_EQ(-1, terminate("", "carol", 0));
    EXPECT_EQ(1, terminate("cma.298.0", "carol", 0));
    EXPECT_EQ("gone:cma.298.0", r.d.calls.joined());
    r.d.calls.clear();
    // The filter applies to this command too: the step exists and the kind is valid, but the
    // sender is not the central manager.
    EXPECT_EQ(TransactionExchange::NoAnswer, terminate(j.id(0), "carol", 1, "cma-other"));
    EXPECT_EQ("", r.d.calls.joined());
}

namespace {

// The answers of a JobControlSig exchange, one per record.
std::vector<int> controlSig(const std::string& id, const char* verify, int kind, int sig, int given) {
    // Uses the exchange directly, because this command writes several answers and sendFrom returns
    // just the first.
    TransactionExchange x;
    x.send([&](QvStream& w) {
        str(w, id);
        str(w, "dave");
        num(w, kind);
        str(w, verify);
        num(w, sig);
        num(w, given);
        w.endofrecord(TRUE);
    });
    std::vector<int> out;
    int a = x.run<JobControlSignalInboundTransaction>("cma-api");
    // Reads until no further int comes. NoAnswer is -99, which lies outside the answers expected
    // here, so it can serve as the end mark.
    while (a != TransactionExchange::NoAnswer) {
        out.push_back(a);
        a = x.next();
    }
    return out;
}

}  // namespace

TEST(JobControlSig, KindsCallersAndSteps) {
    // The job has three steps, so a command that gets past the checks on the whole job gives three
    // answers. A refusal of the caller or of the kind gives a single -3. The given field says
    // whether sig counts: 9 with 1 becomes "removeThread:9", and kind 4 with 0 is refused with -4
    // for each step.
    struct Case {
        const char* what;
        const char* verify;
        int kind, sig, given;
        bool container;
        std::vector<int> answers;
        const char* calls;
    } cases[] = {
        {"owner vacates each step", "alice", 1, 0, 0, false, {1, 1, 1}, "vacateThread vacateThread vacateThread"},
        {"owner removes with a signal", "alice", 0, 9, 1, false, {1, 1, 1},
         "removeThread:9 removeThread:9 removeThread:9"},
        {"another user", "bob", 1, 0, 0, false, {-3}, ""},
        {"container removed by an administrator", "", 0, 0, 0, true, {1, 1, 1},
         "removeThread removeThread removeThread"},
        {"container vacate refused", "", 1, 0, 0, true, {-3}, ""},
        {"signal without a value", "alice", 4, 0, 0, false, {-4, -4, -4}, ""},
        {"signal", "alice", 4, 12, 1, false, {1, 1, 1}, "cmd:219:12 cmd:219:12 cmd:219:12"},
    };
    int n = 250;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        CmRig r;
        Job2 j(r.d, n++, {Step::STATE_RUNNING, Step::STATE_RUNNING, Step::STATE_RUNNING});
        for (RkStep* s : j.steps) s->isContainer(c.container ? 1 : 0);
        EXPECT_EQ(c.answers, controlSig(j.id(), c.verify, c.kind, c.sig, c.given));
        EXPECT_EQ(c.calls, r.d.calls.joined());
    }
}

TEST(JobControlSig, AGoneStepMakesTheRestMinusTwo) {
    CmRig r;
    Job2 j(r.d, 270, {Step::STATE_RUNNING, Step::STATE_RUNNING, Step::STATE_RUNNING});
    // The second step leaves the tree but stays in the job.
    r.d.hidden = j.id(1);
    // The answers do not recover after a missing step: the third is -2 although that step is
    // vacated like the first, as the calls show.
    EXPECT_EQ((std::vector<int>{1, -2, -2}), controlSig(j.id(), "alice", 1, 0, 0));
    EXPECT_EQ("vacateThread gone:" + j.id(1) + " vacateThread", r.d.calls.joined());
    // When the job itself is not found or its id is malformed there are no steps to answer for, so
    // a single -2 comes back.
    EXPECT_EQ((std::vector<int>{-2}), controlSig("cma.297", "alice", 1, 0, 0));
    EXPECT_EQ((std::vector<int>{-2}), controlSig("bad..id", "alice", 1, 0, 0));
}

TEST(Barrier, OpensOnTheNthMessageAndCountsAgain) {
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        CmRig r;
        std::vector<std::string> machines;
        // Becomes the list of destinations expected in the order, such as "cmb-m0,cmb-m1,cmb-m2"
        // for three machines.
        std::string all;
        for (int i = 0; i < n; ++i) {
            machines.push_back("cmb-m" + std::to_string(i));
            all += (i ? "," : "") + machines.back();
        }
        Job2 j(r.d, 300 + n, {Step::STATE_RUNNING}, machines);
        // The second round shows that the count starts again after the barrier has opened. If it
        // were not set back, the order would come at the wrong message.
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < n; ++i) {
                // Checked before each message, so an order sent too early fails at the message
                // that follows. With n = 3 nothing may go out after the first or the second.
                EXPECT_EQ("", r.d.calls.joined());
                // Messages are counted, whoever sends them.
                EXPECT_EQ(TransactionExchange::NoAnswer,
                          sendFrom<BarrierInboundTransaction>(machines[0].c_str(), [&](QvStream& s) { str(s, j.id(0)); }));
            }
            EXPECT_EQ("order:16:1:" + all, r.d.calls.joined());
            // -1 means that no count is under way, the same value as before the first message.
            EXPECT_EQ(-1, j.steps[0]->barrierCount());
            r.d.calls.clear();
        }
    }
}

TEST(Barrier, UnknownOrCutIdsChangeNothing) {
    CmRig r;
    Job2 j(r.d, 310, {Step::STATE_RUNNING});
    EXPECT_EQ(TransactionExchange::NoAnswer,
              sendFrom<BarrierInboundTransaction>("cma-m1", [&](QvStream& s) { str(s, "cma.399.0"); }));
    EXPECT_EQ(TransactionExchange::NoAnswer, sendFrom<BarrierInboundTransaction>("cma-m1", [&](QvStream&) {}));
    EXPECT_EQ(-1, j.steps[0]->barrierCount());
    EXPECT_EQ(TransactionExchange::NoAnswer,
              sendFrom<BarrierInboundTransaction>("cma-m1", [&](QvStream& s) { str(s, j.id(0)); }));
    // The first message takes the count from -1 straight to 1. The job has two machines, so the
    // barrier stays closed and nothing is sent.
    EXPECT_EQ(1, j.steps[0]->barrierCount());
    EXPECT_EQ("", r.d.calls.joined());
}

TEST(Mpich, ReadyRecordsThePortTerminateRemoves) {
    CmRig r;
    Job2 inter(r.d, 320, {Step::STATE_RUNNING}, {"cma-m1"}, Job::INTERACTIVE);
    EXPECT_EQ(TransactionExchange::NoAnswer, sendFrom<MpichReadyInboundTransaction>("cma-m1", [&](QvStream& s) {
        str(s, inter.id(0));
        num(s, 40123);
    }));
    // The port is kept on the daemon's ScheddStep and not on the RkStep, so the step has to be
    // looked up. The reference is held across the next request and released after the last check.
    ScheddStep* ss = r.d.findStep(inter.steps[0]->id(), "test");
    ASSERT_NE(nullptr, ss);
    EXPECT_EQ(40123, ss->masterPort());
    EXPECT_EQ("", r.d.calls.joined());
    // A request without its port changes nothing.
    EXPECT_EQ(TransactionExchange::NoAnswer,
              sendFrom<MpichReadyInboundTransaction>("cma-m1", [&](QvStream& s) { str(s, inter.id(0)); }));
    EXPECT_EQ(40123, ss->masterPort());
    ss->rel_stepRef("test");

    EXPECT_EQ(TransactionExchange::NoAnswer, sendFrom<MpichTerminateStepInboundTransaction>("cma-m1", [&](QvStream& s) {
        str(s, inter.id(0));
        str(s, "rank 3 died");
    }));
    string m;
    EXPECT_NE(std::string::npos, std::string(inter.steps[0]->getMessages(m).c_str()).find("rank 3 died"));
    // The reason goes into the step's messages, and the step is then removed with one call.
    EXPECT_EQ("remove", r.d.calls.joined());
    r.d.calls.clear();
    EXPECT_EQ(TransactionExchange::NoAnswer, sendFrom<MpichTerminateStepInboundTransaction>("cma-m1", [&](QvStream& s) {
        str(s, "cma.398.0");
        str(s, "x");
    }));
    // A missing step is logged but sends no not-found answer, unlike the orders of the central
    // manager.
    EXPECT_EQ("", r.d.calls.joined());
    EXPECT_TRUE(r.logged("MPICH_TERMINATE: Invalid step cma.398.0.\n"));
}

TEST(UpdateWLM, PassedToEveryNodeInOrder) {
    CmRig r;
    Job2 j(r.d, 330, {Step::STATE_RUNNING}, {"wlm-a", "wlm-b", "wlm-c"});
    // Type 0 goes out without the resource part and type 3 with it. The value is the same in both
    // requests, so the type alone decides what is recorded.
    for (int type : {0, 3}) {
        r.d.calls.clear();
        EXPECT_EQ(TransactionExchange::NoAnswer, sendFrom<UpdateWLMInboundTransaction>("wlm-x", [&](QvStream& s) {
            str(s, j.id(0));
            num(s, type);
            // 5 << 33 is 42949672960, which does not fit in 32 bits. A value cut to an int on its
            // way through the daemon would show up in the word expected below.
            int64_t v = int64_t(5) << 33;
            s.route(v);
        }));
        EXPECT_EQ(type == 0 ? "order:260:0:wlm-a,wlm-b,wlm-c"
                            : "order:260:0:wlm-a,wlm-b,wlm-c:res=3/" + std::to_string(int64_t(5) << 33),
                  r.d.calls.joined());
    }
    r.d.calls.clear();
    EXPECT_EQ(TransactionExchange::NoAnswer, sendFrom<UpdateWLMInboundTransaction>("wlm-x", [&](QvStream& s) {
        str(s, "cma.397.0");
        num(s, 1);
        int64_t v = 1;
        s.route(v);
    }));
    EXPECT_EQ("", r.d.calls.joined());
}

TEST(WzBlockFree, AcknowledgedThenForwardedAndRetriedFiveTimes) {
    CmRig r;
    EXPECT_EQ(1, sendFrom<WzBlockFreeInboundTransaction>("cma-m1", [&](QvStream& s) {
        str(s, "cma.340.0");
        str(s, "blk7");
    }));
    // The answer of 1 goes to the machine that reported the block, and the step and block names
    // pass to the central manager unchanged. No such step exists here, so the daemon does not need
    // to know it.
    EXPECT_EQ("cm:265:cma.340.0:blk7", r.d.calls.joined());
    r.d.calls.clear();
    // Without the block name the record is cut: there is no acknowledgement and nothing is
    // forwarded.
    EXPECT_EQ(TransactionExchange::NoAnswer,
              sendFrom<WzBlockFreeInboundTransaction>("cma-m1", [&](QvStream& s) { str(s, "cma.340.0"); }));
    EXPECT_EQ("", r.d.calls.joined());

    WzBlockFreeOutboundTransaction t(string("cma.340.0"), string("blk7"));
    // The argument is the number of the attempt: 1 to 5 ask for another try, and 6 takes the
    // transaction off the queue and logs that number.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(OutboundTransAction::RETRY, t.reInit(i));
    EXPECT_EQ(OutboundTransAction::DEQUEUE, t.reInit(6));
    EXPECT_TRUE(r.logged("WzBlockFreeCmd of job cma.340.0 to central manager 6 times. Giving up.\n"));
}
