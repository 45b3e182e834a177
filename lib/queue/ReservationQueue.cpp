#include "queue/ReservationQueue.h"

#include <cerrno>

#include "job/Reservation.h"
#include "queue/OldSpoolFile.h"
#include "util/dprintf.h"

namespace {

bool deliver(const std::string& key, Element* e, const ReservationQueue::Callback& cb) {
    Reservation* r = dynamic_cast<Reservation*>(e);
    if (r == nullptr) {
        dprintfx(1, "ReservationQueue: spool record %s is not a reservation; skipped.\n", key.c_str());
        if (e != nullptr) Element::discard(e);
        return false;
    }
    cb(r);
    return true;
}

}  // namespace

ReservationQueue::ReservationQueue(const char* spoolDir, int flags, int mode, ErrorCallback cb)
    : ObjectQueue(spoolDir, FileName, NextName, flags, mode, cb) {}

int ReservationQueue::scan(const Callback& cb) {
    return scanRecords(
        [&](const std::string& key, const std::string& bytes) { deliver(key, decodeObject(bytes), cb); },
        "ReservationQueue::scan");
}

int ReservationQueue::scan_old_spool(const Callback& cb, int& next) {
    OldSpoolFile old(directory() + "/" + OldSpoolName);
    bool allRead = true;
    const int n = old.scan(NextName, [&](const std::string& key, const std::string& bytes) {
        if (!deliver(key, decodeObject(bytes), cb)) allRead = false;
    }, next);
    if (n < 0) return -1;
    return allRead ? n : -1;
}

int ReservationQueue::store(Reservation& r) {
    std::string bytes;
    if (!encodeObject(&r, bytes)) {
        errno = EINVAL;
        return -1;
    }
    return putRecord(r.id().c_str(), bytes, "ReservationQueue::store");
}

int ReservationQueue::terminate(Reservation& r) {
    return deleteRecord(r.id().c_str(), "ReservationQueue::terminate");
}
