// Migration updates reaching the schedd: each is answered 1 whatever it
// holds, the update goes to its step under the step record's lock, the
// sender is the connection's machine, and every step reference is given back.
// The schedd's migration orders: their route, their hold on the record and
// what an order that cannot be delivered does.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Fixtures.h"
#include "api/common/MigrateUpdateData.h"
#include "fwork/Machine.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "job/StepVars.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddMigrateOrderOutboundTransaction.h"
#include "schedd/ScheddMigrateParms.h"
#include "schedd/ScheddMigrateUpdateData.h"
#include "schedd/ScheddMigrateUpdateInboundTransaction.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"

using namespace scheddtest;

namespace {

// Records which step each event reached.
struct Recorder : ScheddMigrateUpdateData {
    std::vector<std::string>* seen;
    explicit Recorder(std::vector<std::string>* s) : seen(s) {}
    int note(const char* what, Step* s) {
        seen->push_back(std::string(what) + " " + s->id().data());
        return 0;
    }
    int processMigrateReady(Step* s) override { return note("ready", s); }
    int processMigrateEnd(Step* s) override { return note("end", s); }
};

TEST(ScheddMigrateUpdate, AnUpdateReachesItsStepOnlyWhenTheStepIsKnown) {
    RkDaemon d;
    RkJob* j = makeJob(600, 2);
    ASSERT_EQ(d.insertJob(j, 0), 0);
    ScheddStep* ss = d.findStep(stepOf(j, 1), "test");
    ASSERT_NE(ss, nullptr);
    const int refs = ss->display_ref();
    struct Case {
        const char* step;
        int event;
        std::vector<std::string> seen;
    } cases[] = {
        {"host.600.1", MigrateUpdateData::MIGRATE_READY, {"ready host.600.1"}},
        {"host.600.1", MigrateUpdateData::MIGRATE_END, {"end host.600.1"}},
        {"host.600.1", 9, {}},
        {"host.600.7", MigrateUpdateData::MIGRATE_READY, {}},
        {"", MigrateUpdateData::MIGRATE_END, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.event));
        std::vector<std::string> seen;
        auto* u = new Recorder(&seen);
        u->get_ref("test");
        u->stepId = c.step;
        u->event = c.event;
        u->runProcessData();
        EXPECT_EQ(seen, c.seen);
        u->rel_ref("test");
        EXPECT_EQ(ss->display_ref(), refs) << "the update gives its step reference back";
        // The record's lock was given back: taking it again does not block.
        ss->Lock("test");
        ss->UnLock("test");
    }
    ss->rel_stepRef("test");
    j->rel_ref("test");
}

TEST(ScheddMigrateUpdate, EveryUpdateIsAnsweredOne) {
    RkDaemon d;
    RkJob* j = makeJob(610, 1);
    ASSERT_EQ(d.insertJob(j, 0), 0);
    ScheddStep* ss = d.findStep(stepOf(j, 0), "test");
    const int refs = ss->display_ref();
    Machine* peer = Machine::get_machine("migr-schedd-peer");
    struct Case {
        const char* what;
        bool object;  // an update, else a string where it belongs
        const char* step;
    } cases[] = {
        {"known step", true, "host.610.0"},
        {"unknown step", true, "host.610.9"},
        {"not an update", false, "host.610.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        QvStream far(new FileDesc(fds[0]), 10);
        QvStream near(new FileDesc(fds[1]), 10);
        far.encode();
        if (c.object) {
            MigrateUpdateData u;
            u.stepId = c.step;
            u.event = MigrateUpdateData::MIGRATE_READY;
            u.sendingProcess = MigrateUpdateData::UPDATE_FROM_STARTD;
            Element* e = &u;
            ASSERT_TRUE(far.route(e));
        } else {
            string text("MIGRATE_READY");
            ASSERT_TRUE(far.route(text));
        }
        ASSERT_TRUE(far.endofrecord(TRUE));
        ScheddMigrateUpdateInboundTransaction t(near, peer);
        t.do_command();
        EXPECT_EQ(t.getStatus(), 1);
        far.decode();
        int answer = -1;
        ASSERT_TRUE(far.route(answer));
        EXPECT_EQ(answer, 1);
        EXPECT_EQ(ss->display_ref(), refs);
    }
    ss->rel_stepRef("test");
    j->rel_ref("test");
}

TEST(ScheddMigrateUpdate, TheTimersUpdateAbortsOnlyWithItsRecord) {
    RkDaemon d;
    RkJob* j = makeJob(620, 1);
    ASSERT_EQ(d.insertJob(j, 0), 0);
    ScheddStep* ss = d.findStep(stepOf(j, 0), "test");
    const int refs = ss->display_ref();
    {
        auto* u = new ScheddMigrateUpdateData(ScheddMigrateUpdateData::UPDATE_FROM_SCHEDD,
                                              ScheddMigrateUpdateData::MIGRATE_VERIFY, ss, false);
        u->get_ref("test");
        EXPECT_EQ(ss->display_ref(), refs + 1);
        EXPECT_EQ(u->stepId, "host.620.0");
        // Takes the record's lock itself and gives it back.
        u->abortMigration();
        ss->Lock("test");
        ss->UnLock("test");
        u->rel_ref("test");
    }
    EXPECT_EQ(ss->display_ref(), refs);
    // An update read from a peer has no record to abort.
    ScheddMigrateUpdateData plain;
    EXPECT_EQ(plain.scheddStep(), nullptr);
    plain.abortMigration();
    ss->rel_stepRef("test");
    j->rel_ref("test");
}

struct RecordingOrder : ScheddMigrateOrderOutboundTransaction {
    using ScheddMigrateOrderOutboundTransaction::ScheddMigrateOrderOutboundTransaction;
    std::vector<std::string> failed;
    void startOrderFailed(RkStep* s, const string& m) override {
        failed.push_back(std::string("start ") + s->id().data() + " " + m.data());
    }
    void abortOrderFailed(RkStep* s, const string& m) override {
        failed.push_back(std::string("abort ") + s->id().data() + " " + m.data());
    }
};

TEST(ScheddMigrateOrder, FourTriesThenTheFailureOfItsKind) {
    RkDaemon d;
    RkJob* j = makeJob(630, 1);
    ASSERT_EQ(d.insertJob(j, 0), 0);
    RkStep* step = stepOf(j, 0);
    // A restartable step: its vacate sends it back to the queue, which
    // holds nothing of the record.
    step->getStepVars().setFlag(StepVars::STEPVARS_FLAG_RESTART);
    ScheddStep* ss = d.findStep(step, "test");
    const int refs = ss->display_ref();
    Machine* arrival = Machine::get_machine("migr-order-arrival");
    struct Case {
        int type;
        unsigned to;
        std::vector<std::string> failed;
        Step::state_code after;
    } cases[] = {
        {MigrateParms::MIGRATE_START, QV_XactStartd, {"start host.630.0 migr-order-arrival"}, Step::STATE_RUNNING},
        {MigrateParms::MIGRATE_ABORT, QV_XactMaster, {"abort host.630.0 migr-order-arrival"}, Step::STATE_RUNNING},
        // A resume the master never got: the tasks stay paused, so the step
        // is vacated (without machines to tell, straight back to the queue).
        {MigrateParms::MIGRATE_RESUME, QV_XactMaster, {}, Step::STATE_IDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        step->state(Step::STATE_RUNNING);
        auto* p = new ScheddMigrateParms;
        p->get_ref("test");
        p->stepId = "host.630.0";
        p->type = static_cast<MigrateParms::migrate_type>(c.type);
        auto* t = new RecordingOrder(p, ss, c.to);
        t->get_ref(nullptr);
        t->setMachine(arrival);
        EXPECT_EQ(t->getCommand(), MigrateOrderCmd);
        EXPECT_EQ(t->routeFlag(), OutboundTransAction::makeRouteFlag(QV_XactSchedd, c.to, MigrateOrderCmd));
        EXPECT_EQ(ss->display_ref(), refs + 1);
        std::vector<int> verdicts;
        for (int attempt = 1; attempt <= 4; ++attempt) verdicts.push_back(t->reInit(attempt));
        EXPECT_EQ(verdicts, (std::vector<int>{OutboundTransAction::RETRY, OutboundTransAction::RETRY,
                                              OutboundTransAction::RETRY, OutboundTransAction::DEQUEUE}));
        EXPECT_EQ(t->failed, c.failed);
        EXPECT_EQ(step->state(), c.after);
        // The failure handling gave the record's lock back.
        ss->Lock("test");
        ss->UnLock("test");
        t->rel_ref(nullptr);
        EXPECT_EQ(ss->display_ref(), refs);
        EXPECT_EQ(p->display_ref(), 1);
        p->rel_ref("test");
    }
    ss->rel_stepRef("test");
    j->rel_ref("test");
}

}  // namespace
