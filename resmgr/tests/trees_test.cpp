// The job and step trees of the resource manager: jobs added, replaced and
// deleted with their steps, steps replaced and changed in state, the job
// manager moved, eligibility times read from a schedd's record, the steps a
// query takes, and the references all of it holds and gives back.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/QvMachine.h"
#include "fwork/UserCommand.h"
#include "job/Job.h"
#include "job/JobStateChangeRmEvent.h"
#include "job/Node.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrStep.h"
#include "sdo/Element.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

// The node lists the power switch thread was handed, in the order it ran.
struct PowerCalls {
    // Guards lists. The hook appends from the power switch thread while the test thread counts and
    // reads.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> lists;

    // seen() is static and gets no object, so it reaches the record through this single instance.
    // Lists therefore pile up across table rows and tests: a caller notes count() first and then
    // waits for that index.
    static PowerCalls& get() {
        static PowerCalls calls;
        return calls;
    }
    static void seen(const Vector<string>& nodes) {
        PowerCalls& c = get();
        std::vector<std::string> names;
        // The names are copied into strings of the test's own, so a stored list does not depend on
        // the caller's vector after the hook returns.
        for (int i = 0; i < nodes.size(); ++i) names.emplace_back(nodes[i].data());
        std::lock_guard<std::mutex> lk(c.m);
        c.lists.push_back(names);
        c.cv.notify_all();
    }
    size_t count() {
        std::lock_guard<std::mutex> lk(m);
        return lists.size();
    }
    // The list of call number n (from 0), once that call has run.
    std::vector<std::string> wait(size_t n) {
        std::unique_lock<std::mutex> lk(m);
        // Index n exists once the size exceeds n, so a list that arrived before this call
        // satisfies the wait at once. The time limit turns a thread that did not run into a failed
        // comparison instead of a hang.
        const bool ran = cv.wait_for(lk, std::chrono::seconds(60), [&] { return lists.size() > n; });
        return ran ? lists[n] : std::vector<std::string>{"(the thread never ran)"};
    }
};

// "+REF(<what>)" lines less "-REF(<what>)" lines.
int refBalance(const std::string& log, const std::string& what) {
    // Zero means that as many references were given back as taken; two takes and one release give
    // 1. The capture needs D_REFCOUNT, as a log without these lines also gives 0.
    int n = 0;
    for (const char* sign : {"+", "-"}) {
        const std::string tag = std::string(sign) + "REF(" + what + "):";
        for (size_t at = log.find(tag); at != std::string::npos; at = log.find(tag, at + 1)) n += *sign == '+' ? 1 : -1;
    }
    return n;
}

bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// The daemon with the power switch seam in place.
class Trees : public testing::Test {
protected:
    // Stored before the test body runs, so the hook is in place for the first deletion that hands
    // nodes over.
    void SetUp() override { ResMgrDaemon::switch_power_state_seen.store(&PowerCalls::seen); }
    void TearDown() override {
        // Runs while d still exists. A job left in the index would still be held there by the
        // index's own reference.
        for (Job* j : jobs) j->rel_ref("test");
    }

    // A job of the given step ids (the first '.' part is the job id), held
    // by the test; each step in the given state.
    Job* makeJob(const char* id, const std::vector<std::string>& steps,
                 Step::state_code state = Step::STATE_COMPLETED) {
        auto* job = new Job();
        // The test's reference comes first and is given back in TearDown, so the job outlives its
        // removal from the index and its counts can still be read.
        job->get_ref("test");
        job->id(id);
        for (const std::string& s : steps) job->addStep(makeStep(s.c_str(), state));
        jobs.push_back(job);
        return job;
    }
    static ResMgrStep* makeStep(const char* id, Step::state_code state = Step::STATE_COMPLETED) {
        auto* s = new ResMgrStep();
        s->id(id);
        s->insertState(state);
        return s;
    }
    static ResMgrStep* stepOf(Job* job, int n) {
        // Walks the list n links on and yields null when the list is shorter, as dynamic_cast of
        // null is null. With n = 1 the loop advances once; n = 2 on a list of two steps gives
        // null.
        JobStep::cursor_t link = nullptr;
        Step* s = job->getFirstJobStep(link);
        while (s != nullptr && n-- > 0) s = job->getNextJobStep(link);
        return dynamic_cast<ResMgrStep*>(s);
    }
    // The indexed object of the id, or null; no reference kept.
    Step* indexedStep(const char* id) {
        const string key(id);
        Step* s = d.global_steppath.find(&key);
        // find() hands its result over with a reference, which is returned here. The pointer is
        // meant for comparison while the index or the test still holds the object.
        if (s != nullptr) s->rel_ref("test");
        return s;
    }
    Job* indexedJob(const char* id) {
        const string key(id);
        Job* j = d.jobpath.find(&key);
        if (j != nullptr) j->rel_ref("test");
        return j;
    }
    // Deletes the job from the trees, whatever its steps' states.
    void drop(Job* job) {
        // deleteJob refuses a job with a step that counts as running, so the steps are completed
        // first and the result must then be 0.
        JobStep::cursor_t link = nullptr;
        for (Step* s = job->getFirstJobStep(link); s != nullptr; s = job->getNextJobStep(link))
            s->insertState(Step::STATE_COMPLETED);
        string id(job->id());
        EXPECT_EQ(d.deleteJob(id), 0);
    }
    // The step's job link; no reference kept.
    static Job* linkOf(ResMgrStep* s) {
        // The getter takes a reference for its caller; without this release the exact counts the
        // tests expect would be one too high.
        Job* j = s->resMgrJob();
        if (j != nullptr) j->rel_ref("test");
        return j;
    }

    // A new daemon for each test, so the indexes start without entries. Machines and thread
    // settings are not part of it and carry over from one test to the next.
    ResMgrDaemon d;
    std::vector<Job*> jobs;
};

// Presets of a step that a state change would overwrite.
void presetState(Step* s, Step::state_code last, Step::state_code current, int64_t entered) {
    // The state goes in first, so that whatever insertState records about the previous state and
    // the time is replaced by the presets below.
    s->insertState(current);
    s->insert(QV_VarStepLastState, Element::allocate_int(last));
    s->insert(QV_VarStepStateEnteredTime, Element::allocate_int64(entered));
}

TEST_F(Trees, AJobAndItsStepsAreIndexedWithOneReferenceEachAndGoneAfterDeletion) {
    Job* job = makeJob("tr-a", {"tr-a.0", "tr-a.1"});
    // Started after makeJob, so the test's own reference on the job stays out of the balance.
    LogCapture log(D_ALWAYS | D_FULLDEBUG | D_REFCOUNT);
    ASSERT_EQ(d.addJob(job), 0);
    // text() leaves the capture as it is, so the take() after the deletion covers adding and
    // deleting together. The deletion by itself would show more releases than takes.
    std::string text = log.text();
    EXPECT_TRUE(has(text, "Job tr-a added to jobpath\n"));
    EXPECT_TRUE(has(text, "Step tr-a.1 added to steppath\n"));
    // The test, the index, each step's link.
    EXPECT_EQ(job->display_ref(), 4);
    for (int i = 0; i < 2; ++i) {
        ResMgrStep* s = stepOf(job, i);
        EXPECT_EQ(s->display_ref(), 2) << "the job's list and the index";
        EXPECT_EQ(linkOf(s), job);
    }
    EXPECT_EQ(indexedJob("tr-a"), job);
    EXPECT_EQ(indexedStep("tr-a.1"), stepOf(job, 1));

    string id("tr-a");
    ASSERT_EQ(d.deleteJob(id), 0);
    text = log.take();
    EXPECT_TRUE(has(text, "Step tr-a.0 removed from steppath\n"));
    EXPECT_TRUE(has(text, "Job tr-a removed from jobpath\n"));
    EXPECT_EQ(refBalance(text, "STEP"), 0);
    EXPECT_EQ(refBalance(text, "JOB"), 0);
    // The index and both links have let go, 4 - 3 = 1. The steps likewise keep just the reference
    // of the job's list.
    EXPECT_EQ(job->display_ref(), 1);
    EXPECT_EQ(stepOf(job, 0)->display_ref(), 1);
    EXPECT_EQ(linkOf(stepOf(job, 0)), nullptr);
    EXPECT_EQ(indexedJob("tr-a"), nullptr);
    EXPECT_EQ(indexedStep("tr-a.0"), nullptr);
}

// Every change takes global_steppath.lock, then jobpath.lock, a job's or a
// step's own lock only inside both, and lets them go in the opposite order.
TEST_F(Trees, ChangesTakeTheIndexLocksInOneOrder) {
    // Three sets of objects with the same ids, because the cases build on each other: job is
    // indexed, copy replaces it, step replaces the step of copy, and the deletion removes what is
    // left. Reordering the table would change the expected results.
    Job* job = makeJob("tr-lo", {"tr-lo.0"});
    Job* copy = makeJob("tr-lo", {"tr-lo.0"});
    ResMgrStep* step = makeStep("tr-lo.0");
    // No list holds this step until updateStep takes it, so the test keeps its own reference to
    // the end.
    step->get_ref("test");
    const struct {
        const char* name;
        std::function<int()> change;
    } cases[] = {
        {"addJob", [&] { return d.addJob(job); }},
        {"updateJob", [&] { return d.updateJob(copy); }},
        {"updateStep", [&] { return d.updateStep(step); }},
        {"deleteJob", [&] {
             string id("tr-lo");
             return d.deleteJob(id);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(D_LOCK);
        EXPECT_EQ(c.change(), 0);
        const std::string text = log.take();
        // Walks the trace line by line with the index locks it holds.
        bool steps = false, jobs = false;
        // Counts the times the outer lock was asked for. A trace without any lock lines would pass
        // the checks in the loop, so the count must be above zero afterwards.
        int taken = 0;
        size_t from = 0;
        // Cuts the trace at the newlines; from is the start of the current line and end its
        // newline.
        for (size_t end = text.find('\n'); end != std::string::npos; from = end + 1, end = text.find('\n', from)) {
            const std::string line = text.substr(from, end - from);
            SCOPED_TRACE(line);
            if (has(line, "Attempting to lock global_steppath.lock for write")) {
                // Asking for the step index lock while holding the job index lock is the reversed
                // order that could deadlock two threads. The flags change at the attempt, not at
                // the grant, so the order of asking is what is checked.
                EXPECT_FALSE(jobs);
                steps = true;
                ++taken;
            } else if (has(line, "Attempting to lock jobpath.lock for write")) {
                EXPECT_TRUE(steps);
                jobs = true;
            } else if (has(line, "Releasing lock on jobpath.lock.")) {
                jobs = false;
            } else if (has(line, "Releasing lock on global_steppath.lock.")) {
                // The job index lock must have been released before the step index lock.
                EXPECT_FALSE(jobs);
                steps = false;
            } else if (has(line, "to lock Step ") || has(line, "to lock Job ")) {
                // Catches the lock of a single object, such as "Attempting to lock Job tr-jm for
                // write". The index lock lines do not match, since their text goes on with the
                // lock's name after "to lock".
                EXPECT_TRUE(steps && jobs);
            }
        }
        EXPECT_GT(taken, 0);
        EXPECT_FALSE(steps || jobs) << "both are released";
    }
    step->rel_ref("test");
}

// A second job of an indexed id changes nothing; a job whose step id is
// indexed already is added, and the indexed step stays.
TEST_F(Trees, IdsAlreadyIndexedLeaveTheIndexAsItWas) {
    Job* first = makeJob("tr-dup", {"tr-dup.0"});
    ASSERT_EQ(d.addJob(first), 0);
    // Shares tr-dup.0 with the indexed job and brings a new tr-dup.1, so the test can tell a full
    // refusal from one that still lets the new step in.
    Job* again = makeJob("tr-dup", {"tr-dup.0", "tr-dup.1"});
    Job* other = makeJob("tr-oth", {"tr-dup.0", "tr-oth.1"});

    LogCapture log(D_ALWAYS | D_REFCOUNT);
    EXPECT_EQ(d.addJob(again), -1);
    // take() empties the capture, so the text read after the next addJob holds the lines of that
    // call alone.
    std::string text = log.take();
    EXPECT_TRUE(has(text, "Job tr-dup already exists in jobpath\n"));
    EXPECT_EQ(refBalance(text, "STEP") + refBalance(text, "JOB"), 0);
    EXPECT_EQ(indexedJob("tr-dup"), first);
    EXPECT_EQ(indexedStep("tr-dup.0"), stepOf(first, 0));
    EXPECT_EQ(indexedStep("tr-dup.1"), nullptr);
    // The refused job must come out untouched: no links from its steps and no reference beyond
    // those it had before the call.
    EXPECT_EQ(linkOf(stepOf(again, 0)), nullptr);
    EXPECT_EQ(again->display_ref(), 1);
    EXPECT_EQ(stepOf(again, 1)->display_ref(), 1);

    // A step id that is taken does not fail the whole job. The result is 0, tr-oth.1 is indexed,
    // and tr-dup.0 still leads to the step of the first job.
    EXPECT_EQ(d.addJob(other), 0);
    text = log.take();
    EXPECT_TRUE(has(text, "Step tr-dup.0 already exists in steppath\n"));
    EXPECT_EQ(indexedStep("tr-dup.0"), stepOf(first, 0));
    EXPECT_EQ(indexedStep("tr-oth.1"), stepOf(other, 1));
    EXPECT_EQ(linkOf(stepOf(other, 0)), other) << "the step keeps its job link";

    // tr-oth goes first, while the index entry tr-dup.0 belongs to the other job. Both deletions
    // must still return 0.
    for (const char* id : {"tr-oth", "tr-dup"}) {
        string key(id);
        EXPECT_EQ(d.deleteJob(key), 0);
    }
}

TEST_F(Trees, UpdateJobReplacesTheOldCopyAndItsSteps) {
    const struct {
        const char* name;
        bool indexed_before;
        std::vector<std::string> old_steps, new_steps;
    } cases[] = {
        {"not indexed: added", false, {}, {"tr-up.0"}},
        {"other step ids", true, {"tr-up.0", "tr-up.1"}, {"tr-up.2"}},
        {"the same step ids", true, {"tr-up.0", "tr-up.1"}, {"tr-up.0", "tr-up.1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made in the first row too, where it is not indexed; there it keeps the test's reference
        // from start to end, and the count of 1 below holds for that row as well.
        Job* old_job = makeJob("tr-up", c.old_steps);
        if (c.indexed_before) {
            ASSERT_EQ(d.addJob(old_job), 0);
        }
        Job* new_job = makeJob("tr-up", c.new_steps);

        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        EXPECT_EQ(d.updateJob(new_job), 0);
        const std::string text = log.take();
        // Comparing with the flag checks both ways: the message must appear when the job was not
        // indexed and must be absent when it was replaced.
        EXPECT_EQ(has(text, "Job tr-up does not exists in jobpath, job will be added\n"), !c.indexed_before);
        EXPECT_EQ(indexedJob("tr-up"), new_job);
        for (int i = 0; i < static_cast<int>(c.old_steps.size()); ++i) {
            ResMgrStep* s = stepOf(old_job, i);
            EXPECT_EQ(linkOf(s), nullptr);
            EXPECT_EQ(s->display_ref(), 1) << "only the old job's list";
        }
        for (int i = 0; i < static_cast<int>(c.new_steps.size()); ++i) {
            ResMgrStep* s = stepOf(new_job, i);
            // With the same step ids this is the check that matters: the id must now lead to the
            // new object, not to the old step that was indexed under it.
            EXPECT_EQ(indexedStep(c.new_steps[i].c_str()), s);
            EXPECT_EQ(linkOf(s), new_job);
        }
        // Applies to the second row, where two old steps give way to one and tr-up.1 must vanish.
        // In the third row tr-up.1 is still indexed, but as the new job's step.
        if (c.old_steps.size() > c.new_steps.size()) {
            EXPECT_EQ(indexedStep("tr-up.1"), nullptr);
        }
        EXPECT_EQ(old_job->display_ref(), 1);
        // The rows share one id, so it has to be free again before the next row adds its job.
        string key("tr-up");
        EXPECT_EQ(d.deleteJob(key), 0);
    }
}

// Machines of the steps of a job of three: the S3-capable nodes are
// trp-n1, trp-n3 and trp-n4; trp-sched runs a schedd.
TEST_F(Trees, DeleteJobKeepsAJobWithARunningStepAndHandsOverTheNodesGathered) {
    // get_machine gives the shared machine of that name, so the flags set here are seen through
    // the steps as well. trp-sched differs by its schedd alone, and that keeps it out of the
    // expected node lists.
    for (const char* n : {"trp-n1", "trp-n3", "trp-n4", "trp-sched"}) {
        QvMachine* m = QvMachine::get_machine(n);
        m->set_startd_runs_here(1);
        m->set_schedd_runs_here(std::string(n) == "trp-sched" ? 1 : 0);
    }
    // Row i holds the machines of step i. trp-n1 is in two steps but is expected once in the node
    // list, so duplicates must be dropped.
    const std::vector<std::vector<const char*>> machines = {{"trp-n1", "trp-sched"}, {"trp-n1", "trp-n3"},
                                                            {"trp-n4"}};
    const Step::state_code R = Step::STATE_RUNNING, C = Step::STATE_COMPLETED;
    // The gathering follows the steps in order and includes the one that stops the deletion. With
    // {C, R, C} steps 0 and 1 give trp-n1 and trp-n3, while trp-n4 of step 2 is not reached. The
    // result is then -2, yet the nodes gathered so far are still handed over. Policies 0 and -1
    // allow this, policy 1 does not.
    const struct {
        const char* name;
        std::vector<Step::state_code> states;
        bool s3;
        int policy;
        int rc;
        std::vector<std::string> nodes;  // empty: no thread
    } cases[] = {
        {"none running", {C, C, C}, true, 0, 0, {"trp-n1", "trp-n3", "trp-n4"}},
        {"the second running", {C, R, C}, true, 0, -2, {"trp-n1", "trp-n3"}},
        {"the first running", {R, C, C}, true, -1, -2, {"trp-n1"}},
        {"idle counts as running", {Step::STATE_IDLE, C, C}, true, 0, -2, {"trp-n1"}},
        {"pending does not", {Step::STATE_PENDING, C, C}, true, 0, 0, {"trp-n1", "trp-n3", "trp-n4"}},
        {"no S3 support", {C, R, C}, false, 0, -2, {}},
        {"a cluster power policy", {C, C, C}, true, 1, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job* job = makeJob("tr-del", {"tr-del.0", "tr-del.1", "tr-del.2"});
        for (int i = 0; i < 3; ++i) {
            ResMgrStep* s = stepOf(job, i);
            s->insertState(c.states[i]);
            for (const char* n : machines[i]) {
                UiLink<QvMachine>* link = nullptr;
                s->machineStatus().insert_last(*QvMachine::get_machine(n), link);
            }
        }
        ASSERT_EQ(d.addJob(job), 0);
        d._s3_support = c.s3;
        d._settings.cluster_power_policy = c.policy;
        // Read before the deletion: the list this row produces, if any, gets this number as its
        // index, whatever earlier rows left behind.
        const size_t calls = PowerCalls::get().count();

        LogCapture log(D_ALWAYS | D_FULLDEBUG | D_REFCOUNT);
        string key("tr-del");
        EXPECT_EQ(d.deleteJob(key), c.rc);
        // Taken before the wait below, so the machine trace checked later has to be in the log by
        // the time deleteJob has returned.
        const std::string text = log.take();
        if (c.nodes.empty()) {
            EXPECT_EQ(PowerCalls::get().count(), calls);
        } else {
            EXPECT_EQ(PowerCalls::get().wait(calls), c.nodes);
            // The switch reads the steps' states after it named the nodes.
            d.waitForPowerSwitches();
            // trp-sched belongs to step 0, which is visited in each row that hands nodes over. It
            // must therefore appear in the trace although it is missing from the list.
            EXPECT_TRUE(has(text, "name = trp-sched, pstate = ")) << "every machine is traced";
        }
        if (c.rc == -2) {
            // Finds the step that stopped the deletion: {C, R, C} gives 1, while a running or idle
            // first step gives 0. This suffices because no row with result -2 has its first
            // blocking step at index 2.
            const int running = c.states[0] == C ? 1 : 0;
            EXPECT_TRUE(has(text, "Job tr-del not deleted because step tr-del." + std::to_string(running) + " in " +
                                      Step::stateName(c.states[running]) + " state\n'"));
            // A refused deletion must leave references, index entry and job links as they were, so
            // that the same job can be deleted later.
            EXPECT_EQ(refBalance(text, "STEP") + refBalance(text, "JOB"), 0);
            EXPECT_EQ(indexedJob("tr-del"), job);
            for (int i = 0; i < 3; ++i) EXPECT_EQ(linkOf(stepOf(job, i)), job);
            for (int i = 0; i < 3; ++i) stepOf(job, i)->insertState(C);
            // The clean-up hands over no nodes: a thread of its own would
            // reach the next row's count late.
            d._s3_support = false;
            EXPECT_EQ(d.deleteJob(key), 0);
        }
        EXPECT_EQ(indexedJob("tr-del"), nullptr);
        EXPECT_EQ(indexedStep("tr-del.0"), nullptr);
    }
    d._s3_support = false;
}

TEST_F(Trees, DeleteJobOfAnUnknownIdOrWithoutAThreadForTheNodes) {
    LogCapture log(D_ALWAYS);
    string unknown("tr-none");
    EXPECT_EQ(d.deleteJob(unknown), -1);
    EXPECT_TRUE(has(log.take(), "Job tr-none not in jobpath Btree\n"));

    // One thread running and a limit of one: the node list gets no thread.
    // The blocker's state outlives the test: the thread may still be on its
    // way out when the test ends.
    struct Blocker {
        std::mutex m;
        std::condition_variable cv;
        bool release = false;
    };
    // The lambda below captures nothing, so that it can be passed as a plain function; the state
    // reaches it through the void pointer.
    static Blocker b;
    auto block = [](void* arg) {
        auto* b = static_cast<Blocker*>(arg);
        std::unique_lock<std::mutex> lk(b->m);
        // The predicate reads the flag under the mutex, so a release set before the thread gets
        // here is not missed and a spurious wakeup does not end the wait.
        b->cv.wait(lk, [b] { return b->release; });
    };
    ASSERT_GE(Thread::start(Thread::default_attrs, block, &b, Thread::UNCONTROLLED_THREAD, "blocker"), 0);
    // Set once the blocker has been started, so that one thread already fills the limit when
    // deleteJob wants another for the node list.
    Thread::set_thread_limit(1);
    // Marks the machine like the nodes gathered in the test above, so there is a list to hand over
    // and the thread limit really comes into play.
    QvMachine::get_machine("trp-lim")->set_startd_runs_here(1);
    Job* job = makeJob("tr-lim", {"tr-lim.0"});
    UiLink<QvMachine>* link = nullptr;
    stepOf(job, 0)->machineStatus().insert_last(*QvMachine::get_machine("trp-lim"), link);
    ASSERT_EQ(d.addJob(job), 0);
    d._s3_support = true;
    string key("tr-lim");
    EXPECT_EQ(d.deleteJob(key), 0) << "the deletion goes on";
    EXPECT_EQ(indexedJob("tr-lim"), nullptr);
    d._s3_support = false;
    // The limit belongs to Thread and not to the daemon, so it would otherwise still hold in the
    // tests that run later in this process.
    Thread::set_thread_limit(0);
    {
        std::lock_guard<std::mutex> lk(b.m);
        b.release = true;
    }
    b.cv.notify_all();
}

TEST_F(Trees, ChangeStepStateByTheIdBeforeTheAt) {
    // Two fields differ from zero, so a step whose usage was not set cannot compare equal to it by
    // chance.
    rusage64 usage{};
    usage.ru_maxrss = 4096;
    usage.ru_utime.tv_sec = 7;
    const Step::state_code P = Step::STATE_PENDING, S = Step::STATE_STARTING, R = Step::STATE_RUNNING;
    // A report of the current state keeps the last state and the entry time, but still returns 0
    // and stores completion date and code. In the last row the known id stands after the '@' and
    // must not be found: the lookup uses tr-cs.9.
    const struct {
        const char* name;
        const char* reported_id;
        qvr_step_state reported;
        bool with_usage;
        int rc;
        Step::state_code state, last;
        bool time_kept;
    } cases[] = {
        {"a change", "tr-cs.0", QVR_STATE_RUNNING, true, 0, R, S, false},
        {"an id with its host", "tr-cs.0@trhost", QVR_STATE_RUNNING, true, 0, R, S, false},
        {"the current state again", "tr-cs.0", QVR_STATE_STARTING, true, 0, S, P, true},
        {"no usage", "tr-cs.0", QVR_STATE_STARTING, false, 0, S, P, true},
        {"an unknown step", "tr-cs.9", QVR_STATE_RUNNING, true, -1, S, P, true},
        {"a host of the unknown step's id", "tr-cs.9@tr-cs.0", QVR_STATE_RUNNING, true, -1, S, P, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job* job = makeJob("tr-cs", {"tr-cs.0"});
        ResMgrStep* s = stepOf(job, 0);
        // Starting, entered at 1500, with pending before it. A real change to running must
        // therefore make starting the last state and move the time past 1500.
        presetState(s, P, S, 1500);
        ASSERT_EQ(d.addJob(job), 0);

        // The event takes a pointer to writable characters, so the id is copied into a string that
        // lives until the call is over.
        std::string id(c.reported_id);
        qvr_state_change_event_data_t data{};
        data.job_step_state = c.reported;
        data.job_step_id = id.data();
        data.job_step_usage = c.with_usage ? &usage : nullptr;
        data.completion_date = 1700000123;
        data.completion_code = 9;
        LogCapture log(D_ALWAYS | D_REFCOUNT);
        EXPECT_EQ(d.changeStepState(&data), c.rc);
        const std::string text = log.take();
        EXPECT_EQ(refBalance(text, "STEP"), 0);
        EXPECT_EQ(s->state(), c.state);
        EXPECT_EQ(s->lastState(), c.last);
        if (c.time_kept) {
            EXPECT_EQ(s->stateEnteredTime(), 1500);
        } else {
            EXPECT_GT(s->stateEnteredTime(), 1500);
        }
        if (c.rc == 0) {
            EXPECT_EQ(s->completed(), 1700000123);
            EXPECT_EQ(s->rc(), 9);
            // Equality is compared with the flag, so without reported usage the step must not have
            // these values.
            EXPECT_EQ(s->stepUsage().usage() == usage, c.with_usage);
        } else {
            EXPECT_TRUE(has(text, "Step tr-cs.9 not found\n"));
            EXPECT_EQ(s->completed(), 0);
            EXPECT_EQ(s->rc(), 0);
        }
        // Some rows leave the step running or starting; drop() completes it first, which frees the
        // id for the next row.
        drop(job);
    }
}

TEST_F(Trees, StateReportsMapByName) {
    // Walks the consecutive values from canceled to vacate pending and maps each there and back.
    // Two reported states sharing one step state would fail for at least one of them.
    for (int q = QVR_STATE_CANCELED; q <= QVR_STATE_VACATE_PENDING; ++q) {
        const Step::state_code s = state_to_rm_step_state(static_cast<qvr_step_state>(q));
        SCOPED_TRACE(Step::stateName(s));
        EXPECT_EQ(state_to_qvr_step_state(s), q);
    }
}

TEST_F(Trees, UpdateStepReplacesAnIndexedStepOfAJob) {
    QvMachine* machine = QvMachine::get_machine("trp-us");
    const struct {
        const char* name;
        const char* id;
        bool clear_job;
        int rc;
        const char* message;
    } cases[] = {
        {"replaced", "tr-us.1", false, 0, nullptr},
        {"an unknown step", "tr-us.7", false, -1, "Step tr-us.7 not found, step can not be updated\n"},
        {"a step whose job was cleared", "tr-us.1", true, -2,
         "Step tr-us.1 is not associated with a Job object, step can not be updated\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job* job = makeJob("tr-us", {"tr-us.0", "tr-us.1"});
        ASSERT_EQ(d.addJob(job), 0);
        ResMgrStep* old = stepOf(job, 1);
        // Replacing the step takes away the references of the list and the index, so the test
        // needs its own to look at the old step afterwards.
        old->get_ref("test");
        // Clears just the link: the step stays in the index and in its job's list. It is found,
        // but leads to no job, hence -2 and not -1.
        if (c.clear_job) old->resMgrJob(nullptr);
        ResMgrStep* copy = makeStep(c.id, Step::STATE_RUNNING);
        copy->get_ref("test");
        // Gives the replacement a node with one machine before the update, so the machine count of
        // 1 can be checked once it is in the job.
        auto* node = new Node();
        UiLink<QvMachine>* link = nullptr;
        node->addMachine(*machine, link);
        copy->addNode(node);

        LogCapture log(D_ALWAYS | D_REFCOUNT);
        EXPECT_EQ(d.updateStep(copy), c.rc);
        const std::string text = log.take();
        if (c.rc == 0) {
            EXPECT_EQ(indexedStep("tr-us.1"), copy);
            EXPECT_EQ(linkOf(copy), job);
            EXPECT_EQ(linkOf(old), nullptr);
            EXPECT_EQ(stepOf(job, 0)->id(), "tr-us.0");
            EXPECT_EQ(stepOf(job, 1), copy);
            // The list must not grow: the replacement stands in for the old step instead of
            // joining it.
            EXPECT_EQ(stepOf(job, 2), nullptr);
            EXPECT_EQ(copy->machineCount(), 1);
            EXPECT_EQ(old->display_ref(), 1) << "only the test's";
            EXPECT_EQ(copy->display_ref(), 3) << "the test, the list, the index";
        } else {
            EXPECT_TRUE(has(text, c.message));
            EXPECT_EQ(refBalance(text, "STEP") + refBalance(text, "JOB"), 0);
            EXPECT_EQ(indexedStep("tr-us.1"), old);
            EXPECT_EQ(stepOf(job, 1), old);
            EXPECT_EQ(copy->display_ref(), 1);
        }
        // Ends the index entries before the test lets go of the two steps. In the replaced row the
        // list still holds copy, while the release of old below is its last.
        drop(job);
        old->rel_ref("test");
        copy->rel_ref("test");
    }
}

TEST_F(Trees, ChangeJobMgrMovesTheJobToAnotherScheddInPlace) {
    Job* job = makeJob("tr-jm", {"tr-jm.0"});
    job->scheddHost("trsched1");
    ASSERT_EQ(d.addJob(job), 0);
    string id("tr-jm"), to("trsched2");
    LogCapture log(D_ALWAYS | D_LOCK | D_REFCOUNT);
    EXPECT_EQ(d.changeJobMgr(id, to), 0);
    std::string text = log.take();
    EXPECT_EQ(job->scheddHost(), "trsched2");
    // The same object is still indexed: the job is changed where it is, not taken out and added
    // again.
    EXPECT_EQ(indexedJob("tr-jm"), job);
    // These three lines show that the job's own write lock is taken and released during the move,
    // with the value going from 1 to 0 once it is held.
    EXPECT_TRUE(has(text, "Attempting to lock Job tr-jm for write, value = 1\n"));
    EXPECT_TRUE(has(text, "Got Job write lock, value = 0\n"));
    EXPECT_TRUE(has(text, "Releasing lock on Job tr-jm , value = 0\n"));
    EXPECT_EQ(refBalance(text, "JOB"), 0);

    string unknown("tr-jm9");
    EXPECT_EQ(d.changeJobMgr(unknown, to), -1);
    EXPECT_TRUE(has(log.take(), "Job tr-jm9 not in jobpath Btree\n"));
    EXPECT_EQ(d.deleteJob(id), 0);
}

// The record a schedd sends: the step id, then the eligibility time.
std::string eligibilityRecord(const char* id, const int* time) {
    // A null id or time is left out of the record, which yields the cut-off input that the failure
    // rows need.
    datum dt{};
    {
        QvStream s(&dt, XDR_ENCODE);
        if (id != nullptr) {
            string text(id);
            EXPECT_TRUE(s.route(text));
        }
        if (time != nullptr) {
            int t = *time;
            EXPECT_TRUE(s.route(t));
        }
        // Pushes out what is still buffered, so that dt describes the whole record when it is read
        // below the block.
        s.xdrbuf_flush();
    }
    // dptr can be null when nothing was written, and building a string from a null pointer is
    // undefined, hence the substitute with length 0.
    std::string bytes(dt.dptr != nullptr ? dt.dptr : "", static_cast<size_t>(dt.dsize));
    std::free(dt.dptr);
    return bytes;
}

TEST_F(Trees, JobEligibleCommandSetsTheTimeWidenedAndLogsWhatFailed) {
    // One value near the top of a 32-bit int and one below zero. Widening -5 to 64 bits must keep
    // -5; treating it as unsigned would give 4294967291.
    const int late = 0x7ffffff0, before = -5;
    const struct {
        const char* name;
        const char* id;
        const int* time;
        int64_t eligible;
        const char* message;
    } cases[] = {
        {"a time", "tr-el.0", &late, 0x7ffffff0, "JOB ELIGIBILITY: Step tr-el.0 new eligibility time 2147483632.\n"},
        {"a negative time keeps its sign", "tr-el.0", &before, -5,
         "JOB ELIGIBILITY: Step tr-el.0 new eligibility time -5.\n"},
        {"an unknown step", "tr-el.4", &late, 0, "Step tr-el.4 not found\n"},
        {"no time", "tr-el.0", nullptr, 0, "JOB ELIGIBILITY: Step tr-el.0 cannot receive eligibility time from schedd.\n"},
        {"nothing", nullptr, nullptr, 0, "JOB ELIGIBILITY: Cannot receive stepid from schedd.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Job* job = makeJob("tr-el", {"tr-el.0"});
        ASSERT_EQ(d.addJob(job), 0);
        std::string bytes = eligibilityRecord(c.id, c.time);
        datum in{};
        // One byte more than the record, so the request is not for zero bytes even when the record
        // has none.
        in.dptr = static_cast<char*>(std::malloc(bytes.size() + 1));
        in.dsize = static_cast<int>(bytes.size());
        bytes.copy(in.dptr, bytes.size());
        {
            LogCapture log(D_ALWAYS | D_FULLDEBUG | D_COMMAND | D_REFCOUNT);
            // Lives in the inner block, so the stream is gone before the buffer it decodes from is
            // freed.
            QvStream s(&in, XDR_DECODE);
            d.jobEligibleCommand(s);
            const std::string text = log.take();
            EXPECT_TRUE(has(text, c.message)) << text;
            // The trace must appear as soon as an id could be read, even if the step is unknown or
            // the time is missing, and must be absent when there was no id.
            EXPECT_EQ(has(text, "@@@ JobEligible tr-el."), c.id != nullptr);
            EXPECT_EQ(refBalance(text, "STEP"), 0);
        }
        std::free(in.dptr);
        EXPECT_EQ(static_cast<int64_t>(stepOf(job, 0)->eligible()), c.eligible);
        string key("tr-el");
        EXPECT_EQ(d.deleteJob(key), 0);
    }
}

// Takes the steps whose ids end in an even number.
class EvenSteps : public UserCommand {
public:
    explicit EvenSteps(QvStream& s) : UserCommand(s, nullptr) {}
    void do_command() override {}
    int check_step(Step* step, Job*) override {
        const std::string id(step->id().data());
        // The last digit is enough for parity: tr-sc.2 gives 2 and is taken, tr-sc.1 gives 1 and
        // is not. The id must not be empty, since back() needs a character.
        return (id.back() - '0') % 2 == 0 ? 1 : 0;
    }
};

TEST_F(Trees, ScanStepsHandsEachAcceptedStepWithOneReference) {
    Job* job = makeJob("tr-sc", {"tr-sc.0", "tr-sc.1", "tr-sc.2"});
    ASSERT_EQ(d.addJob(job), 0);
    // The filter's constructor wants a stream; this one has no data and check_step does not read
    // from it.
    datum none{};
    QvStream stream(&none, XDR_DECODE);
    EvenSteps filter(stream);
    Vector<Step*> out(0, 5);

    LogCapture log(D_LOCK | D_REFCOUNT);
    string unknown("tr-sc9");
    // An id that is not indexed adds nothing to the output, so the next scan starts from an empty
    // vector.
    d.scan_steps(&out, &unknown, &filter);
    EXPECT_EQ(out.size(), 0);

    string id("tr-sc");
    d.scan_steps(&out, &id, &filter);
    ASSERT_EQ(out.size(), 2);
    EXPECT_EQ(out[0], stepOf(job, 0));
    EXPECT_EQ(out[1], stepOf(job, 2));
    EXPECT_EQ(out[0]->display_ref(), 3) << "the list, the index and the caller";
    // The rejected step has just the list's and the index's reference, so the scan must give back
    // whatever it took to examine it.
    EXPECT_EQ(stepOf(job, 1)->display_ref(), 2);
    EXPECT_TRUE(has(log.text(), "Attempting to acquire read lock for global_steppath\n"));
    EXPECT_TRUE(has(log.text(), "Acquired, and released read lock for global_steppath\n"));
    // The caller owns one reference for each step handed out. They are returned before take(), so
    // that the balance covers the scan and the caller together.
    for (int i = 0; i < out.size(); ++i) out[i]->rel_ref("test");
    const std::string text = log.take();
    EXPECT_EQ(refBalance(text, "STEP"), 0);
    EXPECT_EQ(refBalance(text, "JOB"), 0);
    EXPECT_EQ(d.deleteJob(id), 0);
}

TEST(ResMgrStepReferences, TracesCarryTheObjectAndTheLastReleaseTracesOnlyWhatItCopied) {
    auto* s = new ResMgrStep();
    s->id("tr-ref.0");
    // Formatted while the object exists, because the last traces are compared after it has been
    // destroyed.
    char address[32];
    snprintf(address, sizeof address, "%p", static_cast<void*>(s));
    auto* job = new Job();
    job->id("tr-ref");
    job->get_ref("test");

    LogCapture log(D_REFCOUNT | D_TREES | D_FULLDEBUG);
    EXPECT_EQ(s->get_ref(nullptr), 1);
    // The setter takes one reference on the job and the getter below takes another. The release of
    // j returns the second, and setting null returns the first, so the job's balance ends at 0.
    s->resMgrJob(job);
    Job* j = s->resMgrJob();
    EXPECT_EQ(j, job);
    j->rel_ref("test");
    s->resMgrJob(nullptr);
    // Returns the count that is left. At 0 the step has been destroyed, so s must not be used
    // after this line.
    EXPECT_EQ(s->rel_ref("last"), 0);
    const std::string text = log.take();
    EXPECT_TRUE(has(text, std::string("+REF(STEP): tr-ref.0: count incremented to 1, label NULL, object ") + address +
                              ".\n"));
    EXPECT_TRUE(has(text, "label Job* ResMgrStep::resMgrJob().\n"));
    EXPECT_TRUE(has(text, "label void ResMgrStep::resMgrJob(Job*).\n"));
    // The destructor's line has to come before the trace of the last release, so that trace can
    // use only an id and address copied beforehand.
    const size_t gone = text.find(std::string("Entering ResMgrStep destructor for Step (") + address + ")tr-ref.0\n");
    const size_t last = text.find(std::string("-REF(STEP): tr-ref.0: count decremented to 0, label last, object ") +
                                  address + ".\n");
    ASSERT_NE(gone, std::string::npos);
    ASSERT_NE(last, std::string::npos);
    EXPECT_LT(gone, last) << "the step is gone before its trace";
    EXPECT_EQ(refBalance(text, "JOB"), 0);
    EXPECT_EQ(job->rel_ref("test"), 0);
}

TEST(ResMgrStepReferencesDeathTest, AReleaseBelowZeroAborts) {
    // This style runs the death test in a newly executed copy of the program instead of a bare
    // fork, which matters because earlier tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern matches any output, so what counts is that the process dies. The step has
    // no references, and the release would take the count to -1.
    EXPECT_DEATH(
        {
            auto* s = new ResMgrStep();
            s->rel_ref("nobody's");
        },
        "");
}

// Events, eligibility updates and queries on their own threads at once:
// every change takes the index locks in one order, so all of them end, and
// every reference comes back.
TEST_F(Trees, ConcurrentChangesEndAndGiveEveryReferenceBack) {
    // The jobs are made up front on one thread, because makeJob appends to the fixture's vector,
    // which has no lock.
    constexpr int Jobs = 40;
    std::vector<Job*> made;
    for (int i = 0; i < Jobs; ++i) {
        const std::string id = "tr-con" + std::to_string(i);
        made.push_back(makeJob(id.c_str(), {id + ".0", id + ".1"}));
    }
    datum none{};
    QvStream stream(&none, XDR_DECODE);
    // One filter serves all threads: check_step reads the step's id and changes nothing in the
    // filter.
    EvenSteps filter(stream);
    auto worker = [&](int w) {
        for (int round = 0; round < 25; ++round) {
            // Workers 0 and 1 share the even jobs, 2 and 3 the odd ones.
            for (int i = w / 2; i < Jobs; i += 2) {
                Job* job = made[i];
                string id(job->id());
                // In each pair the even worker adds and reports states while the odd one updates,
                // scans and moves. Results are not checked, since the partner may have added or
                // deleted the same job a moment before.
                if (w % 2 == 0) {
                    d.addJob(job);
                    std::string step = std::string(id.data()) + ".1@trhost";
                    qvr_state_change_event_data_t data{};
                    // The steps are made completed and are reported completed, so no state set
                    // here makes deleteJob refuse the job.
                    data.job_step_state = QVR_STATE_COMPLETED;
                    data.job_step_id = step.data();
                    d.changeStepState(&data);
                    d.deleteJob(id);
                } else {
                    // Both workers of a pair use the same object, so the copy found in the index
                    // can be this very job.
                    d.updateJob(job);
                    Vector<Step*> out(0, 5);
                    d.scan_steps(&out, &id, &filter);
                    for (int k = 0; k < out.size(); ++k) out[k]->rel_ref("test");
                    string host("trsched");
                    d.changeJobMgr(id, host);
                    d.deleteJob(id);
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) threads.emplace_back(worker, w);
    // A deadlock between the workers would show as a test that does not get past here. The joins
    // also end all use of the locals that the lambda holds by reference.
    for (std::thread& t : threads) t.join();
    LogCapture quiet(D_ALWAYS);
    for (Job* job : made) {
        string id(job->id());
        // The result is ignored because the job may be gone already. What counts is that
        // afterwards the test holds the job, and the job its steps, with one reference each.
        d.deleteJob(id);
        EXPECT_EQ(job->display_ref(), 1);
        EXPECT_EQ(stepOf(job, 0)->display_ref(), 1);
        EXPECT_EQ(stepOf(job, 1)->display_ref(), 1);
    }
}

}  // namespace
