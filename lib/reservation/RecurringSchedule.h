#pragma once
// The start times of a recurring schedule (a crontab record) in local
// time, numbered from 0 in time order from the schedule's first start. The
// starts found so far are kept in a time list.
#include <ctime>
#include <vector>

#include "reservation/QvCrontabTime.h"

class RecurringSchedule {
public:
    RecurringSchedule() = default;
    RecurringSchedule(const RecurringSchedule& o);
    RecurringSchedule& operator=(const RecurringSchedule& o);
    ~RecurringSchedule();

    // Copies the record; the first start is the first one at or after from.
    // A record with a value out of range gives an empty schedule.
    void initialize(const QV_crontab_time* record, time_t from);
    bool isEmpty() const { return first_time == 0; }

    // The first start time, 0 for an empty schedule.
    time_t getFirst() const { return first_time; }
    void clearTimeList() { time_list.clear(); }
    // The start n starts before t (t itself for n <= 0); as far back as
    // there are starts.
    time_t backOffFirst(time_t t, int n) const;
    // Clears the time list, then makes backOffFirst(t, n) the first start.
    void setFirstTime(time_t t, int n);

    // The first start after t (never before the first start); 0 when none.
    time_t nextOccurrence(time_t t) const;
    // The index of the start at t; -1 when t is no start of the schedule.
    int indexAtTime(time_t t);
    // The start of index i; 0 when there is none.
    time_t timeAtIndex(int i);
    // The index of the last start at or before t, between low and high;
    // -1 when there is none.
    int getLastInterruptID(time_t t, int high, int low);

    // How far a search for the next start looks (days).
    static constexpr int SearchDays = 366 * 28;
    // The most starts the time list keeps.
    static constexpr int MaxStarts = 1000000;

private:
    struct Fields {
        bool minute[60], hour[24], dom[32], month[13], dow[7];
        bool domOpen, dowOpen;
    };
    static bool fill(const int* values, bool* set, int low, int high);
    bool dayMatches(const struct tm& day) const;
    // The latest start before t; 0 when none.
    time_t previousOccurrence(time_t t) const;
    // Fills the time list up to index i, or to the first start at or after t.
    bool extendTo(int i);
    bool extendPast(time_t t);

    QV_crontab_time* record = nullptr;
    Fields f{};
    time_t first_time = 0;
    std::vector<time_t> time_list;
};
