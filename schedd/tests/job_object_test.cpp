// The schedd's job object on the wire: its two attributes go to the spool only.
#include <gtest/gtest.h>

#include <vector>

#include "Fixtures.h"
#include "job/tests/MemoryWire.h"
#include "schedd/RkJob.h"
#include "sdo/TypeRegistry.h"

using namespace scheddtest;

namespace {

// Gives null when what was decoded is not an RkJob, so callers check the result before using it.
RkJob* roundTripJob(RkJob* j, RouteFlag_t route) {
    Element* got = modeltest::roundTrip(j, route);
    return dynamic_cast<RkJob*>(got);
}

}  // namespace

TEST(RkJobWire, FlagsAndMoveCountTravelOnTheSpoolRouteOnly) {
    // The creators must be installed before decoding, so that the job and its step come back as
    // the schedd's own types.
    RkJob::installCreator();
    RkStep::installCreator();
    // Bit 40 lies beyond 32 bits, so a flag word cut short on the way would not compare equal.
    const uint64_t flags = (uint64_t{1} << 40) | 0x6;
    struct Case {
        RouteFlag_t route;
        bool carried;
    } cases[] = {{RkJobStructure::SpoolRoute, true}, {0x27000000, false}, {0x2100001f, false}, {0, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.route);
        RkJob* j = makeJob(1, 1);
        j->setFlag(flags);
        j->setMoveSpoolStepCount(3);
        RkJob* got = roundTripJob(j, k.route);
        ASSERT_NE(got, nullptr);
        got->get_ref("test");
        // The id arrives on each of these routes, which shows that a zero below means an attribute
        // left out and not a job that failed to decode.
        EXPECT_EQ(got->id(), j->id());
        EXPECT_EQ(got->scheddFlags(), k.carried ? flags : 0);
        EXPECT_EQ(got->moveSpoolStepCount(), k.carried ? 3 : 0);
        got->rel_ref("test");
        j->rel_ref("test");
    }
}

TEST(RkJobWire, FetchAndInsertKeepAllSixtyFourBits) {
    RkJob* j = makeJob(2, 0);
    // 5 shifted by 33 sets bits 33 and 35. Resetting bit 33 must leave exactly bit 35, the value
    // fetched below.
    j->insert(QV_VarJobScheddFlags, Element::allocate_int64(int64_t{5} << 33));
    EXPECT_EQ(j->scheddFlags(), uint64_t{5} << 33);
    EXPECT_TRUE(j->isFlagSet(uint64_t{1} << 33));
    j->resetFlag(uint64_t{1} << 33);
    EXPECT_FALSE(j->isFlagSet(uint64_t{1} << 33));
    Element* e = j->fetch(QV_VarJobScheddFlags);
    int64_t v = 0;
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->to_int64(v));
    EXPECT_EQ(v, int64_t{1} << 35);
    // The fetched element belongs to the caller, who gives it back.
    e->deallocate();
    EXPECT_EQ(j->insert(QV_VarJobMoveSpoolStepCount, Element::allocate_int(4)), 1);
    EXPECT_EQ(j->moveSpoolStepCount(), 4);
    j->decrementMoveSpoolStepCount();
    EXPECT_EQ(j->moveSpoolStepCount(), 3);
    j->rel_ref("test");
}

// NEVER and ERROR count as 0. A single step with START, COMPLETE or ALWAYS makes the whole job 1,
// wherever it stands in the list, and a job without steps gives 0.
TEST(RkJobNotification, AnyStepAskingForMoreThanErrors) {
    struct Case {
        std::vector<StepVars::notification_t> steps;
        int expected;
    } cases[] = {
        {{StepVars::NOTIFY_NEVER, StepVars::NOTIFY_ERROR}, 0},
        {{StepVars::NOTIFY_NEVER, StepVars::NOTIFY_START}, 1},
        {{StepVars::NOTIFY_ALWAYS}, 1},
        {{StepVars::NOTIFY_COMPLETE, StepVars::NOTIFY_NEVER}, 1},
        {{}, 0},
    };
    int n = 60;
    for (const Case& k : cases) {
        // The job gets as many steps as the case lists values, one value for each step.
        RkJob* j = scheddtest::makeJob(n++, static_cast<int>(k.steps.size()));
        for (size_t i = 0; i < k.steps.size(); ++i)
            scheddtest::stepOf(j, static_cast<int>(i))->getStepVars().notification = k.steps[i];
        EXPECT_EQ(j->jobNotification(), k.expected);
        j->rel_ref("test");
    }
}
