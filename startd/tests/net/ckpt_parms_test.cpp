// The startd's checkpoint parameters in process: an order that cannot be
// sent (its 2512-839 text names the master for an interactive product
// step, else the starter; a lost product order clears the step's marks),
// the product's checkpoint path, and the refusal of an order for a step
// that is not running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "api/common/CkptOrderOutboundTransaction.h"
#include "api/common/CkptUpdateData.h"
#include "api/common/tests/CkptUpdateOf.h"
#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "standins/peer/Peer.h"
#include "fwork/HostResolver.h"
#include "fwork/MachineQueue.h"
#include "job/StepVars.h"
#include "RecordingStep.h"
#include "startd/Startd.h"
#include "startd/StartdCkptOrderInboundTransaction.h"
#include "startd/StartdCkptParms.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace fs = std::filesystem;

namespace {

// Lets checkpoint orders fail without a connection, by stepping an outbound transaction through
// its attempts, and checks the log text, the step's checkpoint marks and the calls the step
// recorded. CkptParmsTest holds a running step in the startd's starter table, where an order finds
// it by id. CkptToSchedd adds a peer as the job's schedd and reads the checkpoint updates that
// reach it, both those queued directly and the one that a lost order causes.
bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// The startd only borrows the slots, and members are destroyed in reverse order, so slots goes
// before d. TearDown must therefore take the pointer out of the table first.
class CkptParmsTest : public testing::Test {
protected:
    void SetUp() override {
        Thread::init_origin_thread();
        // A write to a connection the other side has closed then returns an error instead of
        // ending the test process.
        signal(SIGPIPE, SIG_IGN);
        // The table gets its slots before the step is entered.
        d.Starters.setSlots(&slots);
        slots.max_starters = 8;
        job = new Job;
        job->get_ref("test");
        step = new RecordingStep(&log);
        step->id(string("ck.1.0"));
        step->own_status.state(Status::STATE_RUNNING);
        step->zelmarNvxHostname(string("launcher9"));
        job->addStep(step);
        ASSERT_EQ(1, d.Starters.addEntry(step));
        // Throws away the calls recorded while the step was being set up, so that a test can
        // compare the log with an exact list.
        log.take();
    }
    void TearDown() override {
        // The entry leaves the table while the job is still referenced; after that the reference
        // from SetUp is given back.
        d.Starters.removeEntry(step);
        job->rel_ref("test");
        d.Starters.setSlots(nullptr);
    }
    // Gives up an order carrying p after its retries; the log it left.
    std::string giveUp(CkptParms* p) {
        auto* t = new CkptOrderOutboundTransaction(p);
        // Our own reference keeps the transaction alive across the direct reInit calls, whatever
        // they release, until the matching rel_ref.
        t->get_ref("test");
        LogCapture cap(D_ALWAYS | D_CKPT);
        // Attempts 1 to 3 ask for another try and have no final effect yet. The fourth gives up,
        // and that is where the failure is reported and the marks are cleared.
        for (int attempt = 1; attempt <= 3; ++attempt) EXPECT_EQ(t->reInit(attempt), OutboundTransAction::RETRY);
        EXPECT_EQ(t->reInit(4), OutboundTransAction::DEQUEUE);
        t->rel_ref("test");
        return cap.take();
    }

    Startd d{1};
    StarterSlots slots{"ckptCmd"};
    CallLog log;
    Job* job = nullptr;
    RecordingStep* step = nullptr;
};

}  // namespace

TEST_F(CkptParmsTest, AnUndeliverableOrderNamesItsTargetAndClearsAProductOrdersMarks) {
    const std::string local = HostResolver::localName().data();
    struct Case {
        const char* what;
        bool product;
        Job::step_type kind;
        bool productOrder;
        CkptParms::ckpt_type type;
        // The master is named only when the step is both interactive and flagged as a product
        // step, and then with the launcher's host. If either is lacking, the text names the
        // starter on the local node.
        const char* target;
        std::string node;
        // 0 where the lost order has to clear the mark. It stays 1 for an abort, whose loss does
        // not end the checkpoint under way, and for an order that is not a StartdZelmarCkptParms.
        int checkpointing_after;
    } cases[] = {
        {"interactive product step, order to its master", true, Job::INTERACTIVE, true, CkptParms::CKPT_AND_CONTINUE,
         "Quarv_master daemon", "launcher9", 0},
        {"batch product step, order to its master", true, Job::BATCH, true, CkptParms::CKPT_AND_HOLD, "Starter", local,
         0},
        {"a lost abort leaves the running checkpoint", true, Job::INTERACTIVE, true, CkptParms::CKPT_ABORT,
         "Quarv_master daemon", "launcher9", 1},
        {"the startd's own order to the schedd", true, Job::INTERACTIVE, false, CkptParms::CKPT_AND_CONTINUE,
         "Quarv_master daemon", "launcher9", 1},
        {"interactive step outside the product", false, Job::INTERACTIVE, true, CkptParms::CKPT_AND_CONTINUE,
         "Starter", local, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StepVars& v = step->getStepVars();
        // All cases use the same step, so flags, step type and both marks are set again each time;
        // the case before may have cleared them.
        v.flags(c.product ? StepVars::STEPVARS_FLAG_ZELMAR_JOB : 0);
        job->stepType(c.kind);
        step->checkpointing(1);
        step->ckptStartTime(1234);
        CkptParms* p = nullptr;
        // The class of the order, not the step's flag, decides whether the marks are cleared: the
        // last case clears them on a step outside the product.
        if (c.productOrder)
            p = new StartdZelmarCkptParms(CMD_FROM_SCHEDD);
        else
            p = new StartdCkptParms(CMD_FROM_STARTD);
        p->type = c.type;
        p->stepId = string("ck.1.0");
        const std::string text = giveUp(p);
        EXPECT_TRUE(has(text, "The checkpoint order for step ck.1.0 cannot be sent.\n")) << text;
        EXPECT_TRUE(has(text, std::string("2512-839 Request to checkpoint job step ck.1.0 failed because the "
                                          "checkpoint order cannot be sent to the ") +
                                  c.target + " on node " + c.node + ".\n"))
            << text;
        EXPECT_EQ(step->checkpointing(), c.checkpointing_after);
        // Mark and start time go together: either both survive, as 1 and 1234, or both are 0.
        EXPECT_EQ(step->ckptStartTime(), c.checkpointing_after == 1 ? 1234 : 0);
        // This is the step's list of recorded calls, not the log text. Empty means the failed
        // order did not vacate the step.
        EXPECT_EQ(log.take(), std::vector<std::string>{});
    }
    // A flush of the startd's own vacates instead, marks and all.
    step->checkpointing(1);
    auto* flush = new StartdZelmarCkptParms(CMD_FROM_STARTD);
    // The type is what turns the failure into a vacate: the failure message is absent and the step
    // records a single vacate_order call.
    flush->type = CkptParms::CKPT_AND_FLUSH;
    flush->stepId = string("ck.1.0");
    const std::string text = giveUp(flush);
    EXPECT_FALSE(has(text, "2512-839")) << text;
    EXPECT_EQ(log.take(), std::vector<std::string>{"vacate_order(20)"});
    // An order for a step the startd no longer has changes nothing.
    auto* gone = new StartdZelmarCkptParms(CMD_FROM_SCHEDD);
    // No entry in the starter table has this id. The transaction still goes through its three
    // retries, but giving up then logs nothing at all.
    gone->stepId = string("gone.1.0");
    EXPECT_EQ(giveUp(gone), "");
}

// A file name that starts with a slash is taken as it is. Anything else is joined to the directory
// with one slash, even when a side is empty: an empty directory and "rel" give "/rel", while an
// empty file name leaves the directory with a slash at its end.
TEST(CkptProductDir, AnAbsoluteFileNameStandsAlone) {
    struct Case {
        const char* dir;
        const char* file;
        const char* want;
    } cases[] = {
        {"/ckpt/home", "job.ckpt", "/ckpt/home/job.ckpt"},
        {"/ckpt/home", "/other/place", "/other/place"},
        {"/ckpt/home", "", "/ckpt/home/"},
        {"", "rel", "/rel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " " + c.file);
        StepVars v;
        v.ckptDir = c.dir;
        v.ckptFile = c.file;
        EXPECT_EQ(std::string(StartdCkptOrderInboundTransaction::productCkptDir(v).data()), c.want);
    }
}

namespace {

constexpr const char* ScheddAddress = "127.0.0.157";

using ckpttest::Update;
using ckpttest::updateOf;

// The same step with its job's schedd a peer on the schedd's status port.
class CkptToSchedd : public CkptParmsTest {
protected:
    void SetUp() override {
        // Names, peer and port are prepared before the base fixture builds the job and its step.
        char tmpl[] = "/tmp/qv-ckparms-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        std::ofstream(root + "/hosts") << "127.0.0.158 node158\n" << ScheddAddress << " schedd157\n";
        setenv("QV_HOSTS_FILE", (root + "/hosts").c_str(), 1);
        HostResolver::setLocalName("node158");
        port = schedd.listenTcp(ScheddAddress);
        ASSERT_GT(port, 0);
        QvMachine::schedd_status_port = port;
        QvMachine::get_machine("schedd157")->setVersion(238);
        CkptParmsTest::SetUp();
        // Has to follow the base SetUp, since job is null until then.
        job->scheddHost(string("schedd157"));
    }
    void TearDown() override {
        // The step and job are taken down first, while the peer and the host names they may refer
        // to are still there.
        CkptParmsTest::TearDown();
        schedd.stop();
        QvMachine::schedd_status_port = -1;
        HostResolver::setLocalName(nullptr);
        unsetenv("QV_HOSTS_FILE");
        fs::remove_all(root);
    }
    // Returns nothing if no update arrives within the limit, so tests must assert on the result
    // before they read its fields.
    std::optional<Update> next() {
        std::optional<Received> got = schedd.next(CkptUpdateCmd, 120000);
        if (!got) return std::nullopt;
        return updateOf(*got);
    }
    std::string root;
    Peer schedd;
    int port = -1;
};

}  // namespace

// The primary node's status repeats what the schedd must know of the
// step's checkpoint: one under way, or the last one's end and result.
TEST_F(CkptToSchedd, TheStatusRepeatsTheCheckpointsStartOrEnd) {
    QvMachine* m = QvMachine::get_machine("schedd157");
    step->checkpointing(1);
    step->ckptStartTime(77);
    step->queueCkptUpdate(m);
    // Taken before the step is changed below, so this update cannot already show the later state.
    std::optional<Update> started = next();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->event, CkptUpdateData::CKPT_START);
    EXPECT_EQ(started->step, "ck.1.0");
    EXPECT_EQ(started->start, 77);
    step->checkpointing(0);
    // The same call now reports an end, because the step is no longer checkpointing. The start of
    // 77 is still sent, next to the end time 99 and the result 3.
    step->ckptState(99, 3);
    step->queueCkptUpdate(m);
    std::optional<Update> ended = next();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->event, CkptUpdateData::CKPT_END);
    EXPECT_EQ(ended->start, 77);
    EXPECT_EQ(ended->end, 99);
    EXPECT_EQ(ended->rc, 3);
}

// A lost product order reaches the job's schedd as a start failure.
TEST_F(CkptToSchedd, TheRequesterHearsOfALostOrder) {
    // Product flag and interactive type together make the master on launcher9 the target, which
    // the message below must name.
    step->getStepVars().flags(StepVars::STEPVARS_FLAG_ZELMAR_JOB);
    job->stepType(Job::INTERACTIVE);
    step->checkpointing(1);
    auto* p = new StartdZelmarCkptParms(CMD_FROM_SCHEDD);
    p->stepId = string("ck.1.0");
    // The host the order names is not where the answer goes.
    p->requestingMachine = string("elsewhere");
    // The returned log text is not needed here: the failure text is checked as it arrives in the
    // update.
    giveUp(p);
    std::optional<Update> failed = next();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->event, CkptUpdateData::CKPT_START_FAIL);
    EXPECT_TRUE(has(failed->message, "cannot be sent to the Quarv_master daemon on node launcher9.\n")) << failed->message;
    // The mark is cleared on the startd's side as well, so the step does not go on counting as
    // being checkpointed after the schedd has heard of the failure.
    EXPECT_EQ(step->checkpointing(), 0);
}
