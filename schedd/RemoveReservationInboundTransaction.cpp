/*
 * Removes a reservation, or cancels some occurrences of a recurring one, on an order from the
 * central manager. do_command reads the id, end time, type and occurrence list in that order, and
 * answers -1 as soon as one cannot be read. remove then works under the spool's tree lock: it
 * finds the reservation, collects the affected occurrences in its pending list, writes the
 * history, and last changes the queue and the tree. The history comes before those changes because
 * it needs both the pending list and the live reservation.
 */
#include "schedd/RemoveReservationInboundTransaction.h"

#include <mutex>
#include <shared_mutex>
#include <vector>
#include <ctime>

#include "job/Reservation.h"
#include "job/ReservationId.h"
#include "queue/ReservationQueue.h"
#include "reservation/QvCrontabTime.h"
#include "reservation/RecurringSchedule.h"
#include "schedd/ReservationHistoryFile.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddSpool.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace {

// The crontab field of a schedule: the values then -1; empty is open (null).
int* field(Vector<int>& v, std::vector<int>& store) {
    if (v.size() == 0) return nullptr;
    store.clear();
    for (int i = 0; i < v.size(); ++i) store.push_back(v[i]);
    store.push_back(-1);
    // The pointer leads into store, which must outlive its use and stay unchanged meanwhile.
    return store.data();
}

}  // namespace

// Builds the schedule from the reservation's crontab fields and its start time; false means it has
// no occurrences. The five vectors back the pointers in record, so they must live until initialize
// has returned.
bool RemoveReservationInboundTransaction::scheduleOf(Reservation* r, RecurringSchedule& schedule) {
    std::vector<int> mi, ho, dm, mo, dw;
    QV_crontab_time record;
    record.minutes = field(r->scheduleMinutes(), mi);
    record.hours = field(r->scheduleHours(), ho);
    record.dom = field(r->scheduleDom(), dm);
    record.months = field(r->scheduleMonths(), mo);
    record.dow = field(r->scheduleDow(), dw);
    schedule.initialize(&record, r->startTime());
    return !schedule.isEmpty();
}

// Finds the next occurrence, then steps back by one if the previous one is still running. If
// occurrence 4 starts at 1000 with duration 50 and the next is 5, now 1030 gives 4, since 1050 >
// 1030, and now 1050 gives 5. An empty schedule or an index below 1 gives 0.
int RemoveReservationInboundTransaction::currentOccurrence(Reservation* r, time_t now) {
    RecurringSchedule schedule;
    if (!scheduleOf(r, schedule)) return 0;
    int index = schedule.indexAtTime(schedule.nextOccurrence(now));
    if (index >= 1 && schedule.timeAtIndex(index - 1) + r->duration() > now) --index;
    return index < 1 ? 0 : index;
}

RemoveReservationInboundTransaction::~RemoveReservationInboundTransaction() = default;

void RemoveReservationInboundTransaction::answer(int rc) {
    stream->encode();
    if (!xdr_int(stream->xdrs(), &rc) || !stream->endofrecord(1)) status_ = 0;
}

void RemoveReservationInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ RemoveReservationCmd\n");
    string id;
    int endTime = 0, type = 0;
    Vector<int> canceled(0, 5);
    stream->decode();
    if (!stream->route(id)) {
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot receive reservation_id from CM.\n");
        answer(-1);
        return;
    }
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received reservation_id=%s\n", id.c_str());
    if (!xdr_int(stream->xdrs(), &endTime)) {
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot receive actual reservation end time from CM.\n");
        answer(-1);
        return;
    }
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received actual reservation end time %d\n", endTime);
    if (!xdr_int(stream->xdrs(), &type)) {
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot receive _res_type from CM.\n");
        answer(-1);
        return;
    }
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received the type of reservation to be removed %d\n", type);
    if (!stream->route(canceled)) {
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot receive _canceled_occurrences from CM.\n");
        answer(-1);
        return;
    }
    answer(remove(id, endTime, type, canceled));
}

int RemoveReservationInboundTransaction::remove(const string& id, int endTime, int type, Vector<int>& list) {
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    if (d == nullptr) return -1;
    ScheddSpool& spool = d->spool();
    // Held exclusively to the end of the method, so nobody sees the reservation half changed or
    // finds it while it is being removed.
    std::unique_lock<std::shared_mutex> lock(spool.reservationTreeLock());
    auto& tree = spool.reservationTree();
    // The tree holds whole reservations; an occurrence id names its reservation.
    int occurrence = -1;
    const string whole = cut_occurrence_id(id, occurrence);
    auto it = tree.find(whole.c_str());
    // The id as received is tried second, for a reservation stored under exactly that id.
    if (it == tree.end()) it = tree.find(id.c_str());
    if (it == tree.end()) {
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot locate reservation with id: %s.\n", id.c_str());
        return -1;
    }
    Reservation* r = it->second;
    Vector<int>& pending = r->historyPendingOccurrences();
    Vector<int>& done = r->canceledOccurrences();
    // pending and done refer to the reservation's own lists, so the history sees what is inserted
    // here. Entries left from earlier must go first.
    pending.resize(0);
    bool removeWhole = true;
    // An empty list, or one that starts with -1, means the whole recurring reservation.
    if (type == Reservation::RECURRING && list.size() > 0 && list[0] != -1) {
        // Skips -1, occurrences cancelled before and repeats: a list of 3, 3, 5 with 5 already
        // cancelled leaves only 3 pending.
        for (int i = 0; i < list.size(); ++i)
            if (list[i] != -1 && !done.find(list[i]) && !pending.find(list[i])) pending.insert(list[i]);
        removeWhole = false;
    } else if (type != Reservation::RECURRING) {
        pending.insert(-1);
    } else {
        // Removed whole: the history tells the occurrence under way now, or
        // the next one when none is.
        const int current = currentOccurrence(r, ::time(nullptr));
        if (!done.find(current)) pending.insert(current);
    }

    ReservationHistoryFile* history = d->reservationHistoryFile();
    if (history != nullptr && history->acctEnabled()) {
        dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Appending reservation %s to history file.\n",
                 id.c_str());
        if (type == Reservation::RECURRING) {
            // An id that named an occurrence gets that occurrence's start time into the history
            // record; a time of 0 means the schedule has none for the index.
            if (occurrence >= 0) {
                RecurringSchedule schedule;
                if (scheduleOf(r, schedule)) {
                    const time_t start = schedule.timeAtIndex(occurrence);
                    if (start != 0) r->startTime(start);
                }
            }
            if (r->firstOccurrence() != nullptr) r->firstOccurrence()->setActualReservationEndTime(endTime);
        } else {
            r->setActualReservationEndTime(endTime);
        }
        history->append(r);
    }

    ReservationQueue* queue = spool.reservationQueue();
    if (removeWhole) {
        const int rc = queue != nullptr ? queue->terminate(*r) : -1;
        dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Removed Reservation %s from ReservationQueue, rc=%d.\n",
                 r->id().c_str(), rc);
        dprintfx(D_RESERVATION,
                 "RES: RemoveReservationCmd: Delete existing reservation %s in globalScheddReservationTreePath.\n",
                 r->id().c_str());
        // Everything that needs the iterator or r comes before this point: erase invalidates the
        // iterator, and the release may free the reservation.
        tree.erase(it);
        r->rel_ref("RemoveReservationInboundTransaction::remove");
    } else {
        // The pending occurrences move to the cancelled list before the store, so the saved
        // reservation already counts them as cancelled and a repeated order skips them.
        done.insert(pending);
        pending.resize(0);
        if (queue != nullptr) queue->store(*r);
    }
    return 0;
}
