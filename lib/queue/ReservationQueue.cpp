/*
 * Keeps reservations as encoded rows keyed by their id, with opening, scanning and row access left
 * to ObjectQueue.
 */
#include "queue/ReservationQueue.h"

#include <cerrno>

#include "job/Reservation.h"
#include "util/dprintf.h"

ReservationQueue::ReservationQueue(const char* spoolDir, int flags, int mode, ErrorCallback cb)
    : ObjectQueue(spoolDir, FileName, NextName, flags, mode, cb) {}

int ReservationQueue::scan(const Callback& cb) {
    return scanAs<Reservation>(cb, "ReservationQueue", "ReservationQueue::scan");
}

int ReservationQueue::scan_old_spool(const Callback& cb, int& next) {
    return scanOldSpoolAs<Reservation>(OldSpoolName, cb, "ReservationQueue", next);
}

int ReservationQueue::store(Reservation& r) {
    std::string bytes;
    // A reservation that cannot be encoded returns here with EINVAL, before putRecord, so a row
    // already stored under its id stays as it was.
    if (!encodeObject(&r, bytes)) {
        errno = EINVAL;
        return -1;
    }
    return putRecord(r.id().c_str(), bytes, "ReservationQueue::store");
}

int ReservationQueue::terminate(Reservation& r) {
    return deleteRecord(r.id().c_str(), "ReservationQueue::terminate");
}
