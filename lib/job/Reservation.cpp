/*
 * Implements a reservation object that other code can transfer, lock and print. Loading the file
 * registers the type, and table() names the members that travel. The actual end time is written
 * and read under the object's lock, while the link to the first occurrence is kept alive by
 * reference counting. The two text methods format the same members for display and for the
 * history.
 */
#include "job/Reservation.h"

#include <cstdio>

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "thread/LockTrace.h"
#include "util/dprintf.h"

namespace {
// The initializer runs during static initialization, so the type is registered without any
// explicit call; the bool exists just to trigger it.
const bool installed = [] {
    TypeRegistry::install<Reservation>(QV_ReservationType);
    return true;
}();
}  // namespace

// Drops the reference held on the first occurrence, if there is one.
Reservation::~Reservation() { setFirstOccurrence(nullptr); }

// The expiration and the first occurrence have no entry here, so a new member that should travel
// with the others must be added to this list.
const AttributeTable& Reservation::table() {
    static const AttributeTable t = AttributeTable::of<Reservation, Context>(
        attr<&Reservation::_id>(QV_VarReservationId, "id"), attr<&Reservation::_type>(QV_VarReservationType, "type"),
        attr<&Reservation::_actual_end_time>(QV_VarReservationActualEndTime, "actual_end_time"),
        attr<&Reservation::_occurrence_id>(QV_VarReservationOccurrenceId, "occurrence_id"),
        attr<&Reservation::_history_pending>(QV_VarReservationHistoryPending, "history_pending_occurrences"),
        attr<&Reservation::_start_time>(QV_VarReservationStartTime, "start_time"),
        attr<&Reservation::_canceled>(QV_VarReservationCanceledOccurrences, "canceled_occurrences"),
        attr<&Reservation::_duration>(QV_VarReservationDuration, "duration"),
        attr<&Reservation::_schedule_minutes>(QV_VarReservationScheduleMinutes, "schedule_minutes"),
        attr<&Reservation::_schedule_hours>(QV_VarReservationScheduleHours, "schedule_hours"),
        attr<&Reservation::_schedule_dom>(QV_VarReservationScheduleDom, "schedule_dom"),
        attr<&Reservation::_schedule_months>(QV_VarReservationScheduleMonths, "schedule_months"),
        attr<&Reservation::_schedule_dow>(QV_VarReservationScheduleDow, "schedule_dow"));
    return t;
}

// Spells out the write lock step by step so that the trace can name the reservation. The order
// matters: the request is logged before p(), which may block, the hold after it, and the release
// before v().
void Reservation::setActualReservationEndTime(time_t t) {
    Semaphore& lock = objectLock();
    char name[QV_LOCK_NAME_SIZE];
    // A long id is cut to fit the buffer; that affects the trace name, not the lock.
    snprintf(name, sizeof name, "Lock for Reservation %s", _id.data());
    dprintfx(D_LOCK, "RES: %s: Attempting to lock Reservation %s for write, value = %d\n", __PRETTY_FUNCTION__,
             _id.data(), lock.getValue());
    loglock(&lock, LOCK_REQUEST, LOCKLOG_WRITE, __PRETTY_FUNCTION__, __LINE__, name);
    lock.p();
    dprintfx(D_LOCK, "RES: %s: Got Reservation write lock, value = %d\n", __PRETTY_FUNCTION__, lock.getValue());
    loglock(&lock, LOCK_HOLD, LOCKLOG_WRITE, __PRETTY_FUNCTION__, __LINE__, name);
    _actual_end_time = t;
    dprintfx(D_LOCK, "RES: %s: Releasing lock on Reservation %s , value = %d\n", __PRETTY_FUNCTION__, _id.data(),
             lock.getValue());
    loglock(&lock, LOCK_RELEASE, LOCKLOG_RELEASE, __PRETTY_FUNCTION__, __LINE__, name);
    lock.v();
}

time_t Reservation::actualReservationEndTime() {
    READ_LOCK(objectLock(), "Lock for Reservation");
    // Copied while the lock is held, so the value returned stays valid after the release.
    time_t t = _actual_end_time;
    RELEASE_LOCK(objectLock(), "Lock for Reservation");
    return t;
}

// Setting the same object again changes nothing, and null clears the link. The member already
// points to the new object when the old one is released, so a destructor run by that release never
// finds the stale pointer here.
void Reservation::setFirstOccurrence(Reservation* r) {
    if (r == _first_occurrence) return;
    if (r != nullptr) r->get_ref("void Reservation::setFirstOccurrence(Reservation*)");
    Reservation* old = _first_occurrence;
    _first_occurrence = r;
    if (old != nullptr) old->rel_ref("void Reservation::setFirstOccurrence(Reservation*)");
}

// Replaces whatever out held. The list of cancellations is added to out rather than to the fixed
// buffer, so its length is not limited by the 512 bytes.
const String& Reservation::to_string(String& out) const {
    static const char* const types[] = {"ONE_TIME", "RECURRING", "FLEXIBLE"};
    // The type can arrive from a peer as any number, so it is range-checked before it indexes
    // types: 1 prints RECURRING, 7 prints UNKNOWN.
    const int t = static_cast<int>(_type);
    char line[512];
    snprintf(line, sizeof line, "Reservation %s: Type=%s Occurrence=%d StartTime=%lld Duration=%d ActualEndTime=%lld",
             _id.data(), t >= 0 && t <= 2 ? types[t] : "UNKNOWN", _occurrence_id, static_cast<long long>(_start_time),
             _duration, static_cast<long long>(_actual_end_time));
    out = line;
    // Cancellations 3 and 5 print as " Canceled=3,5"; with none the label is left out too.
    if (_canceled.size() > 0) {
        out += " Canceled=";
        for (int i = 0; i < _canceled.size(); ++i) {
            if (i > 0) out += ",";
            out += string(_canceled[i]);
        }
    }
    return out;
}

// The occurrence number printed is the argument, while both times come from this object, so the
// caller has to pass the occurrence whose times are set here. Earlier content of text is replaced,
// and the line ends with a newline.
string& Reservation::getHistory(string& text, int occurrence) {
    static const char* const types[] = {"ONE_TIME", "RECURRING", "FLEXIBLE"};
    const int t = static_cast<int>(_type);
    char line[512];
    snprintf(line, sizeof line, "Reservation=%s Occurrence=%d Type=%s StartTime=%lld ActualEndTime=%lld\n", _id.data(),
             occurrence, t >= 0 && t <= 2 ? types[t] : "UNKNOWN", static_cast<long long>(_start_time),
             static_cast<long long>(_actual_end_time));
    text = line;
    return text;
}
