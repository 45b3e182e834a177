// The listings' shared text forms, each against its documented form.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "api/common/ListingText.h"
#include "job/CpuUsage.h"

namespace {

// Runs tables of inputs through the listing formatters and compares the exact text that comes
// back. The fixture first fixes the time zone and language, so that the expected texts hold on any
// machine. The tables put values where a form changes: zero, negatives, the steps between units,
// the largest integers and codes outside the known range.
class ListingText : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        setenv("LANG", "C", 1);
        // Must follow the setenv of TZ: the C library takes up the new zone here.
        tzset();
    }
};

// Copies into a std::string, so that EXPECT_EQ compares characters with the expected literal and
// can print both sides.
std::string s(const string& v) { return v.c_str(); }

TEST_F(ListingText, LocalTimeHasOneFixedFormAndNoDateIsEmpty) {
    // One second past the epoch is the smallest time with a text; zero and negative times mean no
    // date. The day keeps two digits, as in "Jan 01".
    const struct {
        time_t t;
        const char* text;
    } cases[] = {
        {1, "Thu Jan 01 00:00:01 1970"},
        {1700000000, "Tue Nov 14 22:13:20 2023"},
        {0, ""},
        {-5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(s(NLS_Time_r(c.t)), c.text);
    }
}

TEST_F(ListingText, ByteFormatsScaleBy1024) {
    // The unit is the largest power of 1024 that the value reaches: 1023 stays in bytes, and 1536
    // / 1024 gives 1.5 kb. The first form keeps three decimals, the second drops trailing zeros.
    // INT64_MAX is one below 8 * 2^60 and rounds to 8 eb. A negative count is printed bare,
    // without unit.
    const struct {
        int64_t bytes;
        const char* two;
        const char* three;
    } cases[] = {
        {0, "0 b", "0 b"},
        {1023, "1023 b", "1023 b"},
        {1024, "1.000 kb", "1 kb"},
        {1536, "1.500 kb", "1.5 kb"},
        {1024LL * 1024 * 512, "512.000 mb", "512 mb"},
        {1024LL * 1024 * 1024 * 2 + 1024LL * 1024 * 256, "2.250 gb", "2.25 gb"},
        {1024LL * 1024 * 1024 * 1024 * 1024 * 1024 * 3, "3.000 eb", "3 eb"},
        {INT64_MAX, "8.000 eb", "8 eb"},
        {-7, "-7", "-7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(s(AbbreviatedByteFormat2(c.bytes)), c.two);
        EXPECT_EQ(s(AbbreviatedByteFormat3(c.bytes)), c.three);
    }
}

TEST_F(ListingText, LimitFormsShowUnlimitedAsItsOwnWord) {
    // Zero is a real limit, while -1 and INT64_MAX both mean unlimited. 3725 seconds are 1 h, 2
    // min and 5 s, and 3725 / 1024 rounds to 3.638 kb. Hours are not folded into days: 360000 /
    // 3600 shows as 100:00:00.
    const struct {
        int64_t v;
        const char* time;
        const char* bytes;
        const char* units;
    } cases[] = {
        {0, "00:00:00 (0 seconds)", "0 b (0 bytes)", "0"},
        {3725, "01:02:05 (3725 seconds)", "3.638 kb (3725 bytes)", "3725"},
        {360000, "100:00:00 (360000 seconds)", "351.562 kb (360000 bytes)", "360000"},
        {1LL << 30, "298261:37:04 (1073741824 seconds)", "1 gb (1073741824 bytes)", "1073741824"},
        {-1, "unlimited", "unlimited", "unlimited"},
        {INT64_MAX, "unlimited", "unlimited", "unlimited"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(s(FormatTimeLimit(c.v)), c.time);
        EXPECT_EQ(s(FormatByteLimit(c.v)), c.bytes);
        EXPECT_EQ(s(FormatUnitLimit(c.v)), c.units);
    }
}

TEST_F(ListingText, SoftLimitNeverExceedsItsHardLimit) {
    // An unlimited soft value (-1) under a hard limit of 100 drops to 100. An unlimited hard
    // limit, -1 or INT64_MAX, leaves the soft one alone, and a hard limit of 0 still cuts 5 to 0.
    const struct {
        int64_t hard, soft, adjusted;
    } cases[] = {
        {100, 50, 50},   {100, 100, 100}, {100, 150, 100}, {100, -1, 100},
        {-1, 150, 150},  {-1, -1, -1},    {INT64_MAX, 7, 7}, {0, 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hard) + "/" + std::to_string(c.soft));
        int64_t soft = c.soft;
        AdjustSoftLimit64(c.hard, soft);
        EXPECT_EQ(soft, c.adjusted);
        // Only rows that fit an int go through the 32-bit form too; the INT64_MAX row would not
        // survive the cast.
        if (c.hard <= INT_MAX && c.soft <= INT_MAX) {
            int soft32 = static_cast<int>(c.soft);
            AdjustSoftLimit32(static_cast<int>(c.hard), soft32);
            EXPECT_EQ(soft32, static_cast<int>(c.adjusted));
        }
    }
    // The largest int as a soft limit is cut to the hard 60 as well.
    int soft = INT_MAX;
    AdjustSoftLimit32(60, soft);
    EXPECT_EQ(soft, 60);
}

TEST_F(ListingText, RequirementAndOptionTexts) {
    // Equal minimum and maximum print once, different ones as a pair.
    EXPECT_EQ(s(formatIslandTopology(2, 2)), "island(2)");
    EXPECT_EQ(s(formatIslandTopology(2, 4)), "island(2,4)");
    EXPECT_EQ(s(formatAdapterReq("sn_all", "MPI", 0, 1, 2, 4)), "(sn_all,MPI,US,not_shared,HIGH,instances=4)");
    // A null protocol leaves its place empty but keeps the comma, so the later fields stay in
    // position. The unknown level 9 in the next line does the same.
    EXPECT_EQ(s(formatAdapterReq("eth0", nullptr, 1, 0, 0, 1)), "(eth0,,IP,shared,LOW,instances=1)");
    EXPECT_EQ(s(formatAdapterReq("x", "LAPI", 1, 0, 9, 1)), "(x,LAPI,IP,shared,,instances=1)");
    EXPECT_EQ(s(formatPCoreReq(1, 2)), "core(2)");
    EXPECT_EQ(s(formatPCoreReq(2, 8)), "cpu(8)");
    EXPECT_EQ(s(formatPCoreReq(0, 8)), "");
    // Codes outside a table give an empty text, except for the rset kind, which has a word of its
    // own for them. 3 is known only as an rset kind.
    const struct {
        int v;
        const char *rset, *mem, *adapter, *placement;
    } cases[] = {
        {0, "RSET_MCM_AFFINITY", "MCM_MEM_NONE", "MCM_SNI_NONE", "MCM_DISTRIBUTE"},
        {1, "RSET_CONSUMABLE_CPUS", "MCM_MEM_PREF", "MCM_SNI_PREF", "MCM_ACCUMULATE"},
        {2, "RSET_USER_DEFINED", "MCM_MEM_REQ", "MCM_SNI_REQ", ""},
        {3, "RSET_NONE", "", "", ""},
        {-1, "RSET_UNKNOWN", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_STREQ(rsetKindText(c.v), c.rset);
        EXPECT_STREQ(affinityMemText(c.v), c.mem);
        EXPECT_STREQ(affinityAdapterText(c.v), c.adapter);
        EXPECT_STREQ(affinityPlacementText(c.v), c.placement);
    }
}

TEST_F(ListingText, CpuUsageIsAscendingRanges) {
    // The order of adding does not matter and repeats count once: 1, 1, 2, 7, 9, 10 gives
    // "1-2+7+9-10". Two neighbours already form a range, while a lone cpu stands by itself.
    const struct {
        std::vector<int> cpus;
        const char* text;
    } cases[] = {
        {{}, ""},
        {{5}, "5"},
        {{3, 0, 1, 2, 8}, "0-3+8"},
        {{1, 1, 2, 7, 9, 10}, "1-2+7+9-10"},
    };
    for (const auto& c : cases) {
        CpuUsage* u = new CpuUsage();
        u->get_ref("test");
        for (int cpu : c.cpus) u->addCpu(cpu);
        EXPECT_EQ(s(cpuUsageText(*u)), c.text);
        u->rel_ref("test");
    }
}

TEST_F(ListingText, StateNamesAndDomainCut) {
    EXPECT_STREQ(statusStateName(4), "RUNNING");
    EXPECT_STREQ(statusStateName(3), "SOME_RUNNING");
    EXPECT_STREQ(statusStateName(99), "UNKNOWN");
    EXPECT_STREQ(taskInstanceStateName(0), "IDLE");
    EXPECT_STREQ(taskInstanceStateName(-1), "UNKNOWN");
    // The name ends before its first dot, so a leading dot leaves nothing. A null host gives an
    // empty text.
    const struct {
        const char* host;
        const char* cut;
    } cases[] = {
        {"node1.example.com", "node1"}, {"node1", "node1"}, {".lead", ""}, {"", ""}, {nullptr, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(s(trim_domain(c.host)), c.cut);
}

}  // namespace
