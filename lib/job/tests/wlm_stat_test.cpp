// The WLM statistics record: its seven values travel under their own
// attribute numbers, 64-bit values whole, and the type makes new records
// when one is decoded.
#include <gtest/gtest.h>

#include <cstdint>

#include "MemoryWire.h"
#include "job/WlmStat.h"
#include "sdo/Element.h"

namespace {

TEST(WlmStat, SevenValuesRoundTripUnderTheirNumbers) {
    // Values above 32 bits show whether both halves travel. (int64_t{3} << 33) + 1 is 25769803777,
    // with high word 6 and low word 1, so dropped or swapped halves would be noticed. The -1 tests
    // the sign.
    auto* w = new WlmStat();
    w->cpuTotalUsage = int64_t{5} << 40;
    w->cpuSnapshotUsage = 12;
    w->memorySnapshotUsage = 345;
    w->memoryHighWater = (int64_t{3} << 33) + 1;
    w->vmemorySnapshotUsage = int64_t{7} << 35;
    w->vmemoryHighWater = -1;
    w->largepagememorySnapshotUsage = 16;
    Element* got = modeltest::roundTrip(w, RouteFlag_t(0xC10000E7));
    ASSERT_NE(got, nullptr);
    // The static_cast below checks nothing itself; it relies on this line to stop the test when
    // another type arrives.
    ASSERT_EQ(got->sub_type(), QV_WlmStatType);
    auto* back = static_cast<WlmStat*>(got);
    EXPECT_EQ(back->cpuTotalUsage, int64_t{5} << 40);
    EXPECT_EQ(back->cpuSnapshotUsage, 12);
    EXPECT_EQ(back->memorySnapshotUsage, 345);
    EXPECT_EQ(back->memoryHighWater, (int64_t{3} << 33) + 1);
    EXPECT_EQ(back->vmemorySnapshotUsage, int64_t{7} << 35);
    EXPECT_EQ(back->vmemoryHighWater, -1);
    EXPECT_EQ(back->largepagememorySnapshotUsage, 16);
    // Two attribute numbers mixed up alike in writing and reading would survive the round trip.
    // Fetching each value by its number finds such a mix-up.
    const struct {
        QV_Specification spec;
        int64_t value;
    } values[] = {{QV_VarWlmStatCpuTotalUsage, int64_t{5} << 40},
                  {QV_VarWlmStatCpuSnapshotUsage, 12},
                  {QV_VarWlmStatMemorySnapshotUsage, 345},
                  {QV_VarWlmStatMemoryHighWater, (int64_t{3} << 33) + 1},
                  {QV_VarWlmStatVMemorySnapshotUsage, int64_t{7} << 35},
                  {QV_VarWlmStatVMemoryHighWater, -1},
                  {QV_VarWlmStatLargePageMemorySnapshotUsage, 16}};
    for (const auto& v : values) {
        SCOPED_TRACE(v.spec);
        Element* e = back->fetch(v.spec);
        ASSERT_NE(e, nullptr);
        int64_t x = 0;
        e->to_int64(x);
        EXPECT_EQ(x, v.value);
        // The element from fetch() has to be given back by the caller once its value has been
        // read.
        e->deallocate();
    }
    Element::discard(got);
    Element::discard(w);
}

}  // namespace
