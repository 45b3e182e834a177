// Start times of a recurring schedule, numbered from the first start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <vector>

#include "reservation/RecurringSchedule.h"

namespace {

// A record whose fields hold these values (an empty list: the field is open).
struct Record {
    // These vectors own the arrays that rec points into, so a Record must outlive the use of its
    // rec, and a copied Record would still point into the first one's vectors.
    std::vector<int> m, h, dm, mo, dw;
    QV_crontab_time rec;
    static int* field(std::vector<int>& v) {
        if (v.empty()) return nullptr;
        // The closing -1 is added before data() is taken, since push_back may move the storage.
        v.push_back(-1);
        return v.data();
    }
    Record(std::vector<int> minutes, std::vector<int> hours, std::vector<int> dom, std::vector<int> months,
           std::vector<int> dow)
        : m(minutes), h(hours), dm(dom), mo(months), dw(dow) {
        // Points into the members, not the constructor's parameters, which are gone when it
        // returns.
        rec.minutes = field(m);
        rec.hours = field(h);
        rec.dom = field(dm);
        rec.months = field(mo);
        rec.dow = field(dw);
    }
};

// Takes the ordinary year and month; struct tm counts years from 1900 and months from 0. timegm
// reads the fields as UTC.
time_t utc(int y, int mon, int d, int h, int mi) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    return timegm(&t);
}

// Sets the local time zone to UTC before each test, so the schedule's local times agree with the
// values from utc().
class Schedule : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

}  // namespace

TEST_F(Schedule, WeeklyStartsNumberedFromTheFirst) {
    Record r({30}, {2}, {}, {}, {1});  // Mondays at 02:30
    RecurringSchedule s;
    // 20 December 2026 is a Sunday, so the first start falls on the next day.
    s.initialize(&r.rec, utc(2026, 12, 20, 0, 0));
    EXPECT_EQ(s.getFirst(), utc(2026, 12, 21, 2, 30));
    EXPECT_EQ(s.nextOccurrence(utc(2026, 12, 21, 2, 30)), utc(2026, 12, 28, 2, 30));
    EXPECT_EQ(s.nextOccurrence(utc(2020, 1, 1, 0, 0)), s.getFirst());  // never before the first
    EXPECT_EQ(s.timeAtIndex(0), s.getFirst());
    EXPECT_EQ(s.timeAtIndex(2), utc(2027, 1, 4, 2, 30));
    EXPECT_EQ(s.indexAtTime(utc(2027, 1, 4, 2, 30)), 2);
    EXPECT_EQ(s.indexAtTime(utc(2027, 1, 4, 2, 31)), -1);
    // Also a Monday at 02:30, but before the first start, so it has no index.
    EXPECT_EQ(s.indexAtTime(utc(2026, 12, 14, 2, 30)), -1);
    // 30 December lies between index 1 (28 December) and index 2 (4 January).
    EXPECT_EQ(s.getLastInterruptID(utc(2026, 12, 30, 0, 0), 2147483647, 0), 1);
    EXPECT_EQ(s.getLastInterruptID(utc(2026, 12, 28, 2, 30), 2147483647, 0), 1);
    EXPECT_EQ(s.getLastInterruptID(utc(2026, 12, 21, 2, 29), 2147483647, 0), -1);
    // A copy keeps its own record.
    RecurringSchedule copy(s);
    // Frees the record and empties the list of s alone. The copy has its own list, where the 02:31
    // lookup had already put 11 January at index 3.
    s.initialize(nullptr, 0);
    EXPECT_TRUE(s.isEmpty());
    EXPECT_EQ(copy.timeAtIndex(3), utc(2027, 1, 11, 2, 30));
}

TEST_F(Schedule, BothDayFieldsMeanEitherDay) {
    Record r({0}, {0}, {1}, {}, {5});  // the 1st of the month or a Friday
    RecurringSchedule s;
    s.initialize(&r.rec, utc(2027, 1, 1, 0, 0));  // a Friday, and the 1st
    // Both day fields match 1 January, yet it is listed once. 1 February is a Monday and comes in
    // through the day of the month, between the Fridays 29 January and 5 February.
    const std::vector<time_t> expected = {utc(2027, 1, 1, 0, 0), utc(2027, 1, 8, 0, 0), utc(2027, 1, 15, 0, 0),
                                          utc(2027, 1, 22, 0, 0), utc(2027, 1, 29, 0, 0), utc(2027, 2, 1, 0, 0),
                                          utc(2027, 2, 5, 0, 0)};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(s.timeAtIndex(static_cast<int>(i)), expected[i]) << i;
}

TEST_F(Schedule, ImpossibleOrBadRecordsHaveNoStarts) {
    // Each value is in range, so the record is accepted and only the full day search shows that
    // there is no start.
    Record never({0}, {0}, {30}, {2}, {});  // 30 February
    // Minute 61 is refused while the tables are filled, before any search.
    Record bad({61}, {}, {}, {}, {});
    for (Record* r : {&never, &bad}) {
        RecurringSchedule s;
        s.initialize(&r->rec, utc(2026, 1, 1, 0, 0));
        EXPECT_TRUE(s.isEmpty());
        EXPECT_EQ(s.nextOccurrence(utc(2026, 1, 1, 0, 0)), 0);
        EXPECT_EQ(s.timeAtIndex(0), 0);
        EXPECT_EQ(s.indexAtTime(utc(2026, 1, 1, 0, 0)), -1);
        EXPECT_EQ(s.getLastInterruptID(utc(2027, 1, 1, 0, 0), 100, 0), -1);
    }
}

TEST_F(Schedule, BackingOffTheFirstStart) {
    Record r({0, 30}, {}, {}, {}, {});  // every half hour
    RecurringSchedule s;
    s.initialize(&r.rec, utc(2026, 6, 1, 12, 10));
    EXPECT_EQ(s.getFirst(), utc(2026, 6, 1, 12, 30));
    // Three steps back from 12:30 are 12:00, 11:30 and 11:00, all before the first start of the
    // schedule.
    EXPECT_EQ(s.backOffFirst(utc(2026, 6, 1, 12, 30), 3), utc(2026, 6, 1, 11, 0));
    EXPECT_EQ(s.backOffFirst(utc(2026, 6, 1, 12, 30), 0), utc(2026, 6, 1, 12, 30));
    s.setFirstTime(utc(2026, 6, 1, 12, 30), 2);
    EXPECT_EQ(s.getFirst(), utc(2026, 6, 1, 11, 30));
    // Index 0 is now 11:30, and four half hours later is 13:30.
    EXPECT_EQ(s.timeAtIndex(4), utc(2026, 6, 1, 13, 30));
    // The last start by 23:59 is 23:30, index 24, which high brings down to 3.
    EXPECT_EQ(s.getLastInterruptID(utc(2026, 6, 1, 23, 59), 3, 0), 3);  // capped at high
}
