// The daemon's context round and the migration timer of a step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Fixtures.h"
#include "api/common/MigrateUpdateData.h"
#include "api/common/MigrateUpdateOutboundTransaction.h"
#include "schedd/ContextTimer.h"
#include "schedd/MigrateTimer.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddMigrateUpdateData.h"
#include "schedd/ScheddStep.h"

using namespace scheddtest;

namespace {

// Drives two timers by hand, calling IntervalAction directly instead of waiting for a period to
// pass. Overridden daemon methods log the order of a context round, and an overridden
// queueToMaster captures what the migration timer would send. The remaining checks follow
// reference counts and the timer pointer through start, cancel, restart and job deletion.
struct RoundDaemon : RkDaemon {
    // The timers and end workers call the overrides.
    ~RoundDaemon() override { stopBackgroundWork(); }
    std::vector<std::string> calls;
    void check_orphan() override { calls.push_back("orphan"); }
    void updateCentralManager() override { calls.push_back("cm"); }
    void updateResourceManager() override { calls.push_back("resmgr"); }
    void checkSpool() override { calls.push_back("spool"); }
};

struct Sent {
    int event, origin;
    std::string step;
    bool ack;
};

struct RecordingMigrateTimer : MigrateTimer {
    std::vector<Sent>* sent;
    RecordingMigrateTimer(ScheddStep* ss, std::vector<Sent>* out) : MigrateTimer(ss), sent(out) {}
    int queueToMaster(OutboundTransAction* t) override {
        auto* m = dynamic_cast<MigrateUpdateOutboundTransaction*>(t);
        auto* d = m != nullptr ? dynamic_cast<ScheddMigrateUpdateData*>(m->data()) : nullptr;
        // Copies the fields out now, because the data may be gone once the transaction's reference
        // is dropped below.
        if (d != nullptr) sent->push_back({d->event, d->sendingProcess, d->stepId.c_str(), d->sendAck()});
        EXPECT_EQ(t->getCommand(), 239);
        // Nothing is really queued, so taking and dropping a reference ends the transaction here.
        // The later count of 2 on the step record depends on the sent data having gone.
        t->get_ref("test");
        t->rel_ref("test");
        return 1;
    }
};

}  // namespace

TEST(ContextTimer, OneRoundInOrder) {
    RoundDaemon d;
    ContextTimer t(d);
    t.IntervalAction();
    EXPECT_EQ(d.calls, (std::vector<std::string>{"orphan", "cm", "resmgr", "spool"}));
    // Zero selects the default of 120000 ms; other values are seconds, so 45 gives 45000.
    EXPECT_EQ(ContextTimer::periodMs(0), 120000);
    EXPECT_EQ(ContextTimer::periodMs(45), 45000);
}

TEST(MigrateTimer, VerifiesOnlyWhileTheCheckpointRestartRuns) {
    RkJob* j = makeJob(400, 1);
    RkStep* step = stepOf(j, 0);
    step->zelmarNvxHostname(string("mt-master-host"));
    ScheddStep* ss = new ScheddStep(step);
    ss->get_stepRef("test");
    std::vector<Sent> sent;
    RecordingMigrateTimer* t = new RecordingMigrateTimer(ss, &sent);
    // One reference is the test's own and the other is the timer's.
    EXPECT_EQ(ss->display_ref(), 2);
    ASSERT_NE(t->master(), nullptr);
    EXPECT_EQ(t->master()->name(), string("mt-master-host"));
    // Four ticks must give two sends, matching the two visits to state 1; states 0 and 2 send
    // nothing.
    for (int state : {0, 1, 2, 1}) {
        step->zdcr_state(state);
        t->IntervalAction();
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].event, ScheddMigrateUpdateData::MIGRATE_VERIFY);
    EXPECT_EQ(sent[0].origin, ScheddMigrateUpdateData::UPDATE_FROM_SCHEDD);
    EXPECT_EQ(sent[0].step, "host.400.0");
    EXPECT_FALSE(sent[0].ack);
    // The sent data let the record go; the timer still holds it.
    EXPECT_EQ(ss->display_ref(), 2);
    t->destroy();
    EXPECT_EQ(ss->display_ref(), 1);
    ss->rel_stepRef("test");
    j->rel_ref("test");
}

TEST(MigrateTimer, MadeOnceCancelledInPlaceAndGoneWithTheJob) {
    RkDaemon d;
    RkJob* j = makeJob(410, 1);
    ASSERT_EQ(d.insertJob(j, 0), 0);
    RkStep* step = stepOf(j, 0);
    // The lookup takes a reference under the tag "test", which has to be released before the job
    // is deleted.
    ScheddStep* ss = d.findStep(step, "test");
    step->startMigrateTimer(ss);
    MigrateTimer* t = step->migrateTimer();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->get_interval(), MigrateTimer::PeriodMs);
    // Cancelling sets the interval to 0 but keeps the timer object on the step, so the next start
    // must rearm the same pointer.
    step->cancelMigrateTimer();
    EXPECT_EQ(step->migrateTimer(), t);
    EXPECT_EQ(t->get_interval(), 0);
    step->startMigrateTimer(ss);
    EXPECT_EQ(step->migrateTimer(), t);
    EXPECT_EQ(t->get_interval(), MigrateTimer::PeriodMs);
    ss->rel_stepRef("test");
    // Deleting the job lets the timer's hold on the record go, so the record,
    // its job record and the job are all freed (the leak checker watches).
    d.deleteJob(j);
    // The test's own job reference, dropped on the next line, keeps the step readable here after
    // the deletion.
    EXPECT_EQ(step->migrateTimer(), nullptr);
    j->rel_ref("test");
}
