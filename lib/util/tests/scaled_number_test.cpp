// Amounts in decimal units: the text form that mails and logs carry, and the
// amounts the configuration gives with unit suffixes.
#include <gtest/gtest.h>

#include <cstdint>

#include "util/ScaledNumber.h"

namespace {

// Below 1000 the number is printed whole; from there on it has two decimals and a prefix in steps
// of 1000, so 4194304 gives 4.19 MB although it is 4 * 1024 * 1024. INT64_MIN is listed because
// its magnitude does not fit in an int64_t and a plain negation would overflow.
TEST(ScaledNumber, TextForm) {
    const struct {
        int64_t value;
        const char* unit;
        const char* text;
    } cases[] = {
        {0, "B", "0 B"},
        {999, "B", "999 B"},
        {-1, "B", "-1 B"},
        {37, "", "37"},
        {1000, "B", "1.00 KB"},
        {4194304, "B", "4.19 MB"},
        {1500, "", "1.50 K"},
        // Rounding to 1000.00 moves to the next prefix.
        {999994, "B", "999.99 KB"},
        {999999, "B", "1.00 MB"},
        {2147483648LL, "B", "2.15 GB"},
        {-2500000000LL, "B", "-2.50 GB"},
        {INT64_MAX, "B", "9.22 EB"},
        {INT64_MIN, "B", "-9.22 EB"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(ScaledNumber::format(c.value, c.unit).data(), c.text) << c.value;
        ScaledNumber n(c.value, c.unit);
        EXPECT_EQ(n.value(), c.value);
        EXPECT_STREQ(n.c_str(), c.text);
    }
}

// K, M and G count in powers of 1000, the forms with an i in powers of 1024: "4 MB" is 4000000, "4
// MiB" is 4194304. Without the bytes flag "1.2K" is still accepted, but "10B" and "2KiB" are
// refused. INT64_MAX has to come back exactly, which a detour through double would spoil by
// rounding to 2^63. "9300 PB" is 9.3e18, just above that limit.
TEST(ScaledNumber, ParsesSuffixes) {
    const struct {
        const char* text;
        bool bytes;
        bool ok;
        int64_t value;
    } cases[] = {
        {"512", true, true, 512},
        {"-1", true, true, -1},
        {" 4 MB ", true, true, 4000000},
        {"4mb", true, true, 4000000},
        {"1.5GB", true, true, 1500000000},
        {"3G", true, true, 3000000000LL},
        {"2KiB", true, true, 2048},
        {"4 MiB", true, true, 4194304},
        {"1TiB", true, true, 1099511627776LL},
        {"10B", true, true, 10},
        {"200", false, true, 200},
        {"1.2K", false, true, 1200},
        {"9223372036854775807", true, true, INT64_MAX},
        // Not amounts: the wrong kind of suffix, junk, nothing, too large.
        {"10B", false, false, 0},
        {"2KiB", false, false, 0},
        {"4 XB", true, false, 0},
        {"MB", true, false, 0},
        {"", true, false, 0},
        {"1e3", true, false, 0},
        {"1.2.3", true, false, 0},
        {"10 PiB", true, true, 11258999068426240LL},
        {"9300 PB", true, false, 0},
        {"0x10", true, false, 0},
    };
    for (const auto& c : cases) {
        // 77 is a marker: a failed parse must leave the output as it was.
        int64_t out = 77;
        EXPECT_EQ(ScaledNumber::parse(c.text, c.bytes, out), c.ok) << c.text;
        EXPECT_EQ(out, c.ok ? c.value : 77) << c.text;
    }
}

}  // namespace
