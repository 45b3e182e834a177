// Migration updates reaching the schedd: each is answered 1 whatever it
// holds, the update goes to its step under the step record's lock, the
// sender is the connection's machine, and every step reference is given back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Fixtures.h"
#include "api/common/MigrateUpdateData.h"
#include "fwork/Machine.h"
#include "schedd/RkDaemon.h"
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

}  // namespace
