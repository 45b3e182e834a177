#pragma once
// A reservation of machines: its id, its kind, when it actually ended, and
// for an occurrence of a recurring one the first occurrence.
#include <ctime>

#include "sdo/Context.h"
#include "util/String.h"
#include "util/Vector.h"

class Reservation : public Context {
public:
    enum reservation_type : int { ONE_TIME = 0, RECURRING = 1, FLEXIBLE = 2 };

    Reservation() = default;
    explicit Reservation(const string& id) : _id(id) {}
    ~Reservation() override;

    QV_Type sub_type() const override { return QV_ReservationType; }
    const char* type_name() const override { return "Reservation"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // One line: id, kind, occurrence, start, duration, actual end and the
    // canceled occurrences.
    const String& to_string(String& out) const override;

    const string& id() const { return _id; }
    void id(const string& i) { _id = i; }
    reservation_type reservationType() const { return _type; }
    void reservationType(reservation_type t) { _type = t; }
    int isRecurringReservation() const { return _type == RECURRING ? 1 : 0; }
    // -1 for a whole reservation, else the occurrence this object stands for.
    int occurrenceId() const { return _occurrence_id; }
    void occurrenceId(int k) { _occurrence_id = k; }
    time_t startTime() const { return _start_time; }
    void startTime(time_t t) { _start_time = t; }
    // The occurrences that the next history record describes.
    Vector<int>& historyPendingOccurrences() { return _history_pending; }
    // Occurrences of a recurring reservation canceled so far.
    Vector<int>& canceledOccurrences() { return _canceled; }
    // Seconds each occurrence lasts.
    int duration() const { return _duration; }
    void duration(int d) { _duration = d; }
    // The crontab fields of a recurring reservation's schedule, counted from
    // its start time; an empty field is open.
    Vector<int>& scheduleMinutes() { return _schedule_minutes; }
    Vector<int>& scheduleHours() { return _schedule_hours; }
    Vector<int>& scheduleDom() { return _schedule_dom; }
    Vector<int>& scheduleMonths() { return _schedule_months; }
    Vector<int>& scheduleDow() { return _schedule_dow; }
    // The history text of one occurrence, one line; returns text.
    string& getHistory(string& text, int occurrence);

    // Sets the actual end time under the reservation's write lock (traced).
    void setActualReservationEndTime(time_t t);
    time_t actualReservationEndTime();

    // When the reservation ends for good; -1: never.
    time_t getReservationExpiration() const { return _expiration; }
    void setReservationExpiration(time_t t) { _expiration = t; }
    // The first start of a recurring reservation after t; 0 when none is
    // known (the schedule belongs to the reservations' own classes).
    virtual time_t nextOccurrence(time_t) const { return 0; }

    // References the new first occurrence before it releases the old one.
    void setFirstOccurrence(Reservation* r);
    Reservation* firstOccurrence() const { return _first_occurrence; }

private:
    string _id;
    reservation_type _type = ONE_TIME;
    time_t _actual_end_time = 0;
    int _occurrence_id = -1;
    time_t _start_time = 0;
    time_t _expiration = -1;
    Vector<int> _history_pending{0, 5};
    Vector<int> _canceled{0, 5};
    Reservation* _first_occurrence = nullptr;
    int _duration = 0;
    Vector<int> _schedule_minutes{0, 5};
    Vector<int> _schedule_hours{0, 5};
    Vector<int> _schedule_dom{0, 5};
    Vector<int> _schedule_months{0, 5};
    Vector<int> _schedule_dow{0, 5};
};
