/*
 * Works out the start times of a crontab record by walking local calendar days and testing each
 * hour and minute. initialize copies the record, turns its fields into lookup tables and finds the
 * first start. The later index and time lookups share time_list, which begins with first_time at
 * index 0 and is extended only as far as a lookup needs. A first_time of 0 marks an empty
 * schedule, and the lookups test for it before they touch the list.
 */
#include "reservation/RecurringSchedule.h"

#include <cstdlib>
#include <cstring>

namespace {

// Counts up to the -1 and copies it too, hence n + 1 elements. The memory comes from malloc to
// match the free in free_crontab.
int* copyField(const int* v) {
    if (v == nullptr) return nullptr;
    int n = 0;
    while (v[n] != -1) ++n;
    int* out = static_cast<int*>(std::malloc(sizeof(int) * static_cast<size_t>(n + 1)));
    if (out != nullptr) std::memcpy(out, v, sizeof(int) * static_cast<size_t>(n + 1));
    return out;
}

// Midnight of the day that holds t, moved by days (local time).
bool dayOf(time_t t, int days, struct tm& out) {
    struct tm d;
    if (localtime_r(&t, &d) == nullptr) return false;
    d.tm_hour = 12;  // noon keeps daylight-saving changes out of the day arithmetic
    d.tm_min = 0;
    d.tm_sec = 0;
    // The day may run past either end of the month: mktime turns 32 January into 1 February. It
    // also sets the month and weekday that dayMatches reads.
    d.tm_mday += days;
    d.tm_isdst = -1;
    if (mktime(&d) == static_cast<time_t>(-1)) return false;
    out = d;
    return true;
}

time_t at(const struct tm& day, int hour, int minute) {
    struct tm t = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = 0;
    // The day was worked out at noon, and daylight saving may differ at this hour, so mktime
    // decides afresh.
    t.tm_isdst = -1;
    return mktime(&t);
}

}  // namespace

QV_crontab_time* copy_crontab(const QV_crontab_time* r) {
    if (r == nullptr) return nullptr;
    QV_crontab_time* c = new QV_crontab_time;
    c->minutes = copyField(r->minutes);
    c->hours = copyField(r->hours);
    c->dom = copyField(r->dom);
    c->months = copyField(r->months);
    c->dow = copyField(r->dow);
    return c;
}

void free_crontab(QV_crontab_time* r) {
    if (r == nullptr) return;
    std::free(r->minutes);
    std::free(r->hours);
    std::free(r->dom);
    std::free(r->months);
    std::free(r->dow);
    delete r;
}

RecurringSchedule::RecurringSchedule(const RecurringSchedule& o)
    : record(copy_crontab(o.record)), f(o.f), first_time(o.first_time), time_list(o.time_list) {}

RecurringSchedule& RecurringSchedule::operator=(const RecurringSchedule& o) {
    // Without this test, self-assignment would free the record and then copy from the freed
    // memory.
    if (this == &o) return *this;
    free_crontab(record);
    record = copy_crontab(o.record);
    f = o.f;
    first_time = o.first_time;
    time_list = o.time_list;
    return *this;
}

RecurringSchedule::~RecurringSchedule() { free_crontab(record); }

// Sets one flag per allowed value, indexed by the value itself, so repeated values and their order
// make no difference. A null list allows the whole range; a value outside it ends the fill with
// false.
bool RecurringSchedule::fill(const int* values, bool* set, int low, int high) {
    for (int i = low; i <= high; ++i) set[i] = values == nullptr;
    if (values == nullptr) return true;
    for (const int* v = values; *v != -1; ++v) {
        if (*v < low || *v > high) return false;
        set[*v] = true;
    }
    return true;
}

void RecurringSchedule::initialize(const QV_crontab_time* r, time_t from) {
    free_crontab(record);
    record = copy_crontab(r);
    time_list.clear();
    first_time = 0;
    f = Fields{};
    if (record == nullptr) return;
    bool ok = fill(record->minutes, f.minute, 0, 59) && fill(record->hours, f.hour, 0, 23) &&
              fill(record->dom, f.dom, 1, 31) && fill(record->months, f.month, 1, 12) && fill(record->dow, f.dow, 0, 6);
    // first_time is still 0 here, so a record with a bad value leaves the schedule empty.
    if (!ok) return;
    f.domOpen = record->dom == nullptr;
    f.dowOpen = record->dow == nullptr;
    // nextOccurrence looks strictly after its argument, so from - 1 lets a start exactly at from
    // count as the first.
    first_time = nextOccurrence(from - 1);
    if (first_time != 0) time_list.push_back(first_time);
}

bool RecurringSchedule::dayMatches(const struct tm& d) const {
    // tm_mon counts from 0 while the record's months count from 1.
    if (!f.month[d.tm_mon + 1]) return false;
    const bool dom = f.dom[d.tm_mday], dow = f.dow[d.tm_wday];
    // With both day fields given, either one will do.
    if (!f.domOpen && !f.dowOpen) return dom || dow;
    // An open day field has all its flags set, so the other field alone decides here.
    return dom && dow;
}

time_t RecurringSchedule::nextOccurrence(time_t t) const {
    if (record == nullptr) return 0;
    // Moves an earlier t to one second before the first start, so the search returns the first
    // start itself. During initialize first_time is 0 and this has no effect.
    if (first_time != 0 && t < first_time) t = first_time - 1;
    // Day 0 is the day that holds t, where the s > t test skips the starts already past. A date
    // that never comes, such as 30 February, ends the search with 0 after 366 * 28 = 10248 days.
    for (int k = 0; k < SearchDays; ++k) {
        struct tm day;
        if (!dayOf(t, k, day)) return 0;
        if (!dayMatches(day)) continue;
        for (int h = 0; h < 24; ++h) {
            if (!f.hour[h]) continue;
            for (int m = 0; m < 60; ++m) {
                if (!f.minute[m]) continue;
                const time_t s = at(day, h, m);
                if (s > t) return s;
            }
        }
    }
    return 0;
}

// Mirrors nextOccurrence, going backward through days, hours and minutes. It isn't limited by
// first_time, which is what lets backOffFirst go to starts before the current first.
time_t RecurringSchedule::previousOccurrence(time_t t) const {
    if (record == nullptr) return 0;
    for (int k = 0; k < SearchDays; ++k) {
        struct tm day;
        if (!dayOf(t, -k, day)) return 0;
        if (!dayMatches(day)) continue;
        for (int h = 23; h >= 0; --h) {
            if (!f.hour[h]) continue;
            for (int m = 59; m >= 0; --m) {
                if (!f.minute[m]) continue;
                const time_t s = at(day, h, m);
                if (s < t) return s;
            }
        }
    }
    return 0;
}

time_t RecurringSchedule::backOffFirst(time_t t, int n) const {
    time_t s = t;
    for (int i = 0; i < n; ++i) {
        const time_t p = previousOccurrence(s);
        // No earlier start within the search range: keep the earliest one reached.
        if (p == 0) break;
        s = p;
    }
    return s;
}

// Renumbers the schedule. With half-hourly starts, t = 12:30 and n = 2 make 11:30 index 0, and
// 12:30 becomes index 2.
void RecurringSchedule::setFirstTime(time_t t, int n) {
    time_list.clear();
    first_time = backOffFirst(t, n);
    if (first_time != 0) time_list.push_back(first_time);
}

bool RecurringSchedule::extendTo(int i) {
    if (first_time == 0 || i < 0 || i >= MaxStarts) return false;
    while (static_cast<int>(time_list.size()) <= i) {
        const time_t next = nextOccurrence(time_list.back());
        if (next == 0) return false;
        time_list.push_back(next);
    }
    return true;
}

// Stops once the last entry is at or after t; false means the starts or the list's room ran out
// before that.
bool RecurringSchedule::extendPast(time_t t) {
    if (first_time == 0) return false;
    while (time_list.back() < t) {
        if (static_cast<int>(time_list.size()) >= MaxStarts) return false;
        const time_t next = nextOccurrence(time_list.back());
        if (next == 0) return false;
        time_list.push_back(next);
    }
    return true;
}

time_t RecurringSchedule::timeAtIndex(int i) { return extendTo(i) ? time_list[static_cast<size_t>(i)] : 0; }

int RecurringSchedule::indexAtTime(time_t t) {
    // Once the list reaches t, a time that isn't in it is no start of the schedule.
    if (first_time == 0 || t < first_time || !extendPast(t)) return -1;
    for (size_t i = 0; i < time_list.size(); ++i)
        if (time_list[i] == t) return static_cast<int>(i);
    return -1;
}

int RecurringSchedule::getLastInterruptID(time_t t, int high, int low) {
    if (first_time == 0 || t < first_time) return -1;
    // Going to t + 1 brings in a start at t itself. The result isn't needed: if the starts run
    // out, the last one found still counts.
    extendPast(t + 1);
    int last = -1;
    for (size_t i = 0; i < time_list.size() && time_list[i] <= t; ++i) last = static_cast<int>(i);
    // A start beyond high is reported as high, not as missing; only a result below low gives -1.
    if (last > high) last = high;
    return last >= low ? last : -1;
}
