// A node's power management policy text: five crontab fields and a window
// length in minutes; nothing out of range or missing gets through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reservation/PowerPolicyText.h"

namespace {

std::vector<int> values(const int* f) {
    std::vector<int> out;
    if (f == nullptr) return {-2};  // an open field
    for (; *f != -1; ++f) out.push_back(*f);
    return out;
}

TEST(PowerPolicyText, FieldsAndDurationAreRead) {
    QV_crontab_time* r = nullptr;
    int minutes = 0;
    ASSERT_EQ(parsePowerManagementPolicy("0,30 8 * 1-3,12 1-5 60", &r, &minutes), 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(values(r->minutes), (std::vector<int>{0, 30}));
    EXPECT_EQ(values(r->hours), (std::vector<int>{8}));
    EXPECT_EQ(values(r->dom), (std::vector<int>{-2}));
    EXPECT_EQ(values(r->months), (std::vector<int>{1, 2, 3, 12}));
    EXPECT_EQ(values(r->dow), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(minutes, 60);
    free_crontab(r);
}

TEST(PowerPolicyText, BadTextsFailAndLeaveNoRecord) {
    const char* bad[] = {
        "",                    // nothing
        "0 8 * * 1-5",         // no duration
        "0 8 * * 60",          // a field missing
        "0 8 * * 1-5 60 7",    // text after the duration
        "60 8 * * 1-5 60",     // minute out of range
        "0 24 * * * 60",       // hour out of range
        "0 8 0 * * 60",        // day of the month 0
        "0 8 * 13 * 60",       // month out of range
        "0 8 * * 7 60",        // day of the week out of range
        "0 8 * * 5-1 60",      // a backward range
        "0 8 * * 1- 60",       // a range without its end
        "0 8 * * 1,,2 60",     // an empty item
        "0 8 * * 1-5 0",       // a duration below 1
        "0 8 * * 1-5 -5",      // a negative duration
        "a 8 * * 1-5 60",      // not a number
        "off",
        "all",
    };
    for (const char* t : bad) {
        QV_crontab_time* r = reinterpret_cast<QV_crontab_time*>(0x1);
        int minutes = -7;
        EXPECT_NE(parsePowerManagementPolicy(t, &r, &minutes), 0) << t;
        EXPECT_EQ(r, nullptr) << t;
        EXPECT_EQ(minutes, -7) << t;
    }
    int minutes = 0;
    EXPECT_NE(parsePowerManagementPolicy(nullptr, nullptr, &minutes), 0);
}

}  // namespace
