// A step record's credential proxy, the usage of failed machines kept until
// the step ends, and the API queue that an interactive job's record removes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "Fixtures.h"
#include "fwork/MachineQueue.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/GetDceProcess.h"
#include "thread/Event.h"
#include "thread/ProcessMgr.h"

using namespace scheddtest;

namespace {

int starts = 0;
Event* proxyEnded = nullptr;
GetDceProcess* lastProxy = nullptr;

// A proxy that only waits to be told to stop.
GetDceProcess* sleepingProxy(Credential*, Step*) {
    ++starts;
    GetDceProcess* p = new GetDceProcess();
    p->get_ref("creator");
    char sleep[] = "/bin/sleep", secs[] = "60";
    char* argv[] = {sleep, secs, nullptr};
    if (p->spawnv(proxyEnded, 0, nullptr, "/bin/sleep", argv) < 0) {
        p->rel_ref("creator");
        return nullptr;
    }
    lastProxy = p;
    return p;
}

int fd_of(FileDesc* f) { return f->fd(); }

class ProxyTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!ProcessQueuedInterrupt::process_manager) ProcessQueuedInterrupt::process_manager = new ProcessMgr;
        ProcessMgr::descriptor_number = fd_of;
    }
    void TearDown() override { GetDceProcess::starter = nullptr; }
};

}  // namespace

TEST_F(ProxyTest, TwoStartsRunOneProxyAndTheRecordsEndStopsIt) {
    RkJob* j = makeJob(300, 1);
    ScheddStep* ss = new ScheddStep(stepOf(j, 0));
    ss->get_stepRef("test");
    Event ended;
    proxyEnded = &ended;
    starts = 0;
    GetDceProcess::starter = sleepingProxy;
    EXPECT_EQ(ss->startProxy(), 1);
    EXPECT_EQ(ss->startProxy(), 1);
    EXPECT_EQ(starts, 1);
    GetDceProcess* p = ss->proxy();
    ASSERT_EQ(p, lastProxy);
    EXPECT_EQ(p->display_ref(), 2);  // the record's and ours
    p->get_ref("watch");
    p->rel_ref("test");
    ss->rel_stepRef("test");  // the record's end sends SIGTERM
    ended.wait();
    EXPECT_TRUE(WIFSIGNALED(p->waitStatus()));
    EXPECT_EQ(WTERMSIG(p->waitStatus()), SIGTERM);
    EXPECT_EQ(p->display_ref(), 1);
    p->rel_ref("watch");
    j->rel_ref("test");
}

TEST_F(ProxyTest, AProxyThatCannotStartFails) {
    RkJob* j = makeJob(301, 1);
    ScheddStep* ss = new ScheddStep(stepOf(j, 0));
    ss->get_stepRef("test");
    EXPECT_EQ(ss->startProxy(), -1);
    EXPECT_EQ(ss->proxy(), nullptr);
    ss->rel_stepRef("test");
    j->rel_ref("test");
}

TEST(FailureRollup, OnlyFailureReportedFinalStatusesCount) {
    RkJob* j = makeJob(310, 1);
    RkStep* step = stepOf(j, 0);
    struct Case {
        const char* machine;
        bool hasStatus;
        Status::state_code now;
        int fromFailure;
        bool counted;
    } cases[] = {
        {"ru-failed", true, Status::STATE_COMPLETED, 1, true},       // never reported again
        {"ru-reported", true, Status::STATE_COMPLETED, 0, false},    // its own final status
        {"ru-running", true, Status::STATE_RUNNING, 1, false},       // not terminated
        {"ru-vacated", true, Status::STATE_VACATED, 1, true},
        {"ru-nostatus", false, Status::STATE_IDLE, 0, false},
    };
    for (const Case& k : cases) {
        ScheddMachine* m = nullptr;
        if (k.hasStatus) {
            m = addMachine(step, k.machine, k.now);
            step->machineStatus(*m)->fromFailureTx(k.fromFailure);
        } else {
            ScheddMachine::installCreator();
            m = dynamic_cast<ScheddMachine*>(QvMachine::get_machine(k.machine));
        }
    }
    ScheddStep* ss = new ScheddStep(step);
    ss->get_stepRef("test");
    ss->scrubRollupUsages();  // empty: nothing
    int64_t expected = 0;
    int64_t seconds = 1;
    for (const Case& k : cases) {
        Rusage stepUse, starterUse;
        stepUse.usage().ru_utime.tv_sec = seconds;
        starterUse.usage().ru_stime.tv_sec = seconds * 100;
        if (k.counted) expected += seconds;
        seconds *= 2;
        Status cached;
        cached.state(Status::STATE_RUNNING);
        ss->addFailureRollupEntry(QvMachine::get_machine(k.machine), &cached, &stepUse, &starterUse);
    }
    EXPECT_EQ(ss->failureRollupCount(), 5);
    ss->scrubRollupUsages();
    EXPECT_EQ(ss->failureRollupCount(), 0);
    EXPECT_EQ(ss->stepUsageTotal().usage().ru_utime.tv_sec, expected);
    EXPECT_EQ(ss->starterUsageTotal().usage().ru_stime.tv_sec, expected * 100);
    ss->transferRollupUsages();
    EXPECT_EQ(step->stepUsage().usage().ru_utime.tv_sec, expected);
    EXPECT_EQ(step->starterUsage().usage().ru_stime.tv_sec, expected * 100);
    // Unscrubbed entries go with the record.
    ss->addFailureRollupEntry(QvMachine::get_machine("ru-failed"), nullptr, nullptr, nullptr);
    ss->rel_stepRef("test");
    j->rel_ref("test");
}

TEST(ScheddJobRecord, AnInteractiveJobsEndRemovesItsApiQueue) {
    ScheddMachine::installCreator();
    ScheddMachine* submit = dynamic_cast<ScheddMachine*>(QvMachine::get_machine("api-submit-host"));
    ASSERT_NE(submit, nullptr);
    for (Job::step_type type : {Job::INTERACTIVE, Job::BATCH}) {
        RkJob* j = makeJob(320 + type, 1, type);
        j->submitHost(string("api-submit-host"));
        j->apiPort(40000 + type);
        submit->getQueue("API", j->apiPort(), SockStream);
        ScheddJob* sj = new ScheddJob(j);
        sj->get_jobRef("test");
        sj->rel_jobRef("test");
        EXPECT_EQ(submit->hasQueue("API", j->apiPort(), SockStream), type == Job::INTERACTIVE ? 0 : 1);
        submit->deleteQueue("API", j->apiPort(), SockStream);
        j->rel_ref("test");
    }
    // A submitting host the machine table does not know: the job still goes.
    RkJob* j = makeJob(330, 1, Job::INTERACTIVE);
    j->submitHost(string("api-host-nobody-knows"));
    // Checkpointable: no heartbeat, which would look the host up itself.
    stepOf(j, 0)->getStepVars().checkpoint = StepVars::CHECKPOINT_YES;
    const int before = j->display_ref();
    ScheddJob* sj = new ScheddJob(j);
    sj->get_jobRef("test");
    EXPECT_EQ(j->display_ref(), before + 1);
    sj->rel_jobRef("test");
    EXPECT_EQ(j->display_ref(), before);
    EXPECT_EQ(QvMachine::find_machine("api-host-nobody-knows"), nullptr);
    j->rel_ref("test");
}
