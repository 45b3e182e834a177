#pragma once
// The spool's queue of reservations, one row under each reservation's id;
// reservation numbers come from "QvObject.Reservation.next".
#include <functional>

#include "queue/ObjectQueue.h"

class Reservation;

class ReservationQueue : public ObjectQueue {
public:
    static constexpr const char* FileName = "qv_reservations.db";
    static constexpr const char* NextName = "QvObject.Reservation.next";
    static constexpr const char* OldSpoolName = "reservation_queue";

    // The callback owns the reservation (no reference held), as for jobs.
    typedef std::function<int(Reservation*)> Callback;

    ReservationQueue(const char* spoolDir, int flags, int mode, ErrorCallback cb);
    ~ReservationQueue() override = default;

    int scan(const Callback& cb);
    int scan_old_spool(const Callback& cb, int& next);
    // 0, or negative on failure.
    virtual int store(Reservation& r);
    int terminate(Reservation& r);
};
