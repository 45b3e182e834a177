// A step's variables as they are made, and their limits on the wire.
#include <gtest/gtest.h>

#include <string>

#include "MemoryWire.h"
#include "api/common/MigrateUpdateData.h"
#include "job/DispatchUsage.h"
#include "job/QvLimit.h"
#include "job/Rusage.h"
#include "job/StepVars.h"

namespace {

// Each value is widened to long long so that enums, flags and plain numbers fit one table, and a
// mismatch prints the member's name from its row.
TEST(StepVars, AFreshOneHoldsEveryDefault) {
    StepVars v;
    struct Row {
        const char* what;
        long long got, want;
    } rows[] = {
        {"checkpoint", v.checkpoint, StepVars::CHECKPOINT_NO},
        {"ckptExecuteDirSource", v.ckptExecuteDirSource, StepVars::NOT_SET},
        {"ckptInterval", v.ckptInterval, 0},
        {"hold", v.hold, StepVars::NO_HOLD},
        {"notification", v.notification, StepVars::NOTIFY_NEVER},
        {"smtRequired", v.smtRequired, StepVars::SMT_AS_IS},
        {"flags", v.flags(), StepVars::STEPVARS_FLAG_WZ_ROTATE},
        {"imageSize", v.imageSize, 0},
        {"startdate", v.startdate, 0},
        {"wzSize", v.wzSize, 0},
        {"EnergyCPUFrequency", v.EnergyCPUFrequency, 0},
    };
    for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
    EXPECT_FALSE(v.restart());
    EXPECT_TRUE(v.account.empty() && v.ckptDir.empty() && v.ckptFile.empty() && v.jobClass.empty());
    EXPECT_EQ(v.environment.size(), 0);

    // Pairs each limit with the resource it must have been made for. The reference keeps the check
    // on the members of v themselves. Both wall clock limits share one resource, so the type alone
    // doesn't tell them apart.
    struct Lim {
        const QvLimit& l;
        QvLimit::resource r;
    } limits[] = {
        {v.coreLimit, QvLimit::LIMIT_CORE},         {v.cpuLimit, QvLimit::LIMIT_CPU},
        {v.dataLimit, QvLimit::LIMIT_DATA},         {v.asLimit, QvLimit::LIMIT_AS},
        {v.nprocLimit, QvLimit::LIMIT_NPROC},       {v.memlockLimit, QvLimit::LIMIT_MEMLOCK},
        {v.locksLimit, QvLimit::LIMIT_LOCKS},       {v.nofileLimit, QvLimit::LIMIT_NOFILE},
        {v.fileLimit, QvLimit::LIMIT_FILE},         {v.rssLimit, QvLimit::LIMIT_RSS},
        {v.stackLimit, QvLimit::LIMIT_STACK},       {v.ckptTimeLimit, QvLimit::LIMIT_CKPT_TIME},
        {v.stepCpuLimit, QvLimit::LIMIT_TASK_CPU},  {v.wallClockLimit, QvLimit::LIMIT_WALL_CLOCK},
        {v.reportedWallClockLimit, QvLimit::LIMIT_WALL_CLOCK},
    };
    for (const Lim& l : limits) {
        SCOPED_TRACE(l.r);
        EXPECT_EQ(l.l.type, l.r);
        // -1 stands for a value that was not given, and the two specified calls below must agree
        // with it for hard and soft separately.
        EXPECT_EQ(l.l.hard, -1);
        EXPECT_EQ(l.l.soft, -1);
        EXPECT_FALSE(l.l.isHardSpecified());
        EXPECT_FALSE(l.l.isSoftSpecified());
        EXPECT_FALSE(l.l.name.empty());
    }
    // The table has fifteen rows, so a limit added to limits() without a row here fails this line
    // instead of going untested.
    EXPECT_EQ(v.limits().size(), sizeof limits / sizeof limits[0]);
}

TEST(QvLimit, TheResourceGivesTheLabelsAndEachValueIsSpecifiedAlone) {
    QvLimit w(QvLimit::LIMIT_WALL_CLOCK);
    EXPECT_EQ(std::string(w.units.data()), "seconds");
    // Both values start at -1. Setting soft to 10 makes just the soft one count as specified, so a
    // caller has to ask about each of them.
    w.soft = 10;
    EXPECT_TRUE(w.isSoftSpecified());
    EXPECT_FALSE(w.isHardSpecified());
    QvLimit copy(QvLimit::LIMIT_CPU);
    // copyValues takes over the type and the name along with the numbers: a limit made for
    // LIMIT_CPU comes out as LIMIT_WALL_CLOCK, with soft 10 and hard still -1.
    copy.copyValues(w);
    EXPECT_EQ(copy.type, QvLimit::LIMIT_WALL_CLOCK);
    EXPECT_EQ(copy.soft, 10);
    EXPECT_EQ(copy.hard, -1);
    EXPECT_EQ(std::string(copy.name.data()), std::string(w.name.data()));
    ProcessLimit p(QvLimit::LIMIT_NOFILE);
    // These two start at 0, unlike hard and soft, which start at -1.
    EXPECT_EQ(p.value1, 0);
    EXPECT_EQ(p.value2, 0);
    EXPECT_EQ(p.type, QvLimit::LIMIT_NOFILE);
}

TEST(Rusage, ClearKeepsTheCheckpointTime) {
    Rusage r;
    r.usage().ru_utime.tv_sec = 5;
    r.usage().ru_maxrss = 7;
    r.ckptTime(42);
    // The checkpoint time is not part of the rusage64 record: clear() zeroes the 5 seconds and the
    // 7 in ru_maxrss but leaves the 42.
    r.clear();
    EXPECT_EQ(r.usage(), rusage64{});
    EXPECT_EQ(r.ckptTime(), 42);
    DispatchUsage d;
    EXPECT_EQ(d.stepRusage().usage(), rusage64{});
    EXPECT_EQ(d.starterRusage().usage(), rusage64{});
    EXPECT_EQ(d.eventCount(), 0);
}

// Each limit value goes over on its own: what was given arrives, what was
// not keeps its default, and the resource stays the member's own.
TEST(StepVars, LimitsTravelWithBothValues) {
    // The rows mix given and absent values. All -1 gives no limit, 3 with -1 gives hard alone, 0
    // must arrive as a real value and not as an absent one, and INT64_MAX shows that the full 64
    // bits survive.
    struct Case {
        int64_t wallHard, wallSoft, cpuHard, cpuSoft, ckptSoft, core;
    } cases[] = {
        {-1, -1, -1, -1, -1, -1},
        {3, -1, 2, -1, -1, -1},
        {600, 300, -1, 5, 20, 1024},
        {INT64_MAX, 0, INT64_MAX - 1, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wallHard);
        StepVars v;
        v.wallClockLimit.hard = c.wallHard;
        v.wallClockLimit.soft = c.wallSoft;
        v.stepCpuLimit.hard = c.cpuHard;
        v.stepCpuLimit.soft = c.cpuSoft;
        v.ckptTimeLimit.soft = c.ckptSoft;
        v.coreLimit.hard = c.core;
        v.checkpoint = StepVars::CHECKPOINT_INTERVAL;
        // v lives on the stack, while the decoded copy is a separate object that the test hands to
        // discard() at the end of the pass.
        Element* back = modeltest::roundTrip(&v);
        ASSERT_NE(back, nullptr);
        auto* got = dynamic_cast<StepVars*>(back);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->wallClockLimit.hard, c.wallHard);
        EXPECT_EQ(got->wallClockLimit.soft, c.wallSoft);
        EXPECT_EQ(got->stepCpuLimit.hard, c.cpuHard);
        EXPECT_EQ(got->stepCpuLimit.soft, c.cpuSoft);
        EXPECT_EQ(got->ckptTimeLimit.soft, c.ckptSoft);
        // The hard checkpoint limit and the soft core limit are never set on v, so they must
        // arrive as -1 even when the other half of the pair was given, as with 20 and 1024.
        EXPECT_EQ(got->ckptTimeLimit.hard, -1);
        EXPECT_EQ(got->coreLimit.hard, c.core);
        EXPECT_EQ(got->coreLimit.soft, -1);
        EXPECT_EQ(got->coreLimit.type, QvLimit::LIMIT_CORE);
        EXPECT_EQ(got->stepCpuLimit.type, QvLimit::LIMIT_TASK_CPU);
        EXPECT_EQ(got->checkpoint, StepVars::CHECKPOINT_INTERVAL);
        // The flags were not touched on v, so the decoded object must show the same default as a
        // fresh one.
        EXPECT_EQ(got->flags(), StepVars::STEPVARS_FLAG_WZ_ROTATE);
        Element::discard(back);
    }
}

// The hooks are called with null and must return 0. The stepId stays as it was set, and event
// still holds MIGRATE_END, the value it was made with.
TEST(MigrateUpdateData, TheDefaultHooksDoNothing) {
    MigrateUpdateData d;
    d.stepId = "m.1.0";
    d.abortMigration();
    EXPECT_EQ(d.processMigrateReady(nullptr), 0);
    EXPECT_EQ(d.processMigratePaused(nullptr), 0);
    EXPECT_EQ(std::string(d.stepId.data()), "m.1.0");
    EXPECT_EQ(d.event, MigrateUpdateData::MIGRATE_END);
}

}  // namespace
