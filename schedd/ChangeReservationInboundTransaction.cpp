/*
 * Takes a reservation off the stream, replies, and then applies it to the spool's tree and queue.
 * A whole reservation replaces any tree entry with the same id and is stored in the queue; a
 * single occurrence is handed to the entry already there. The tree is changed under its exclusive
 * lock, and it holds a reference of its own on each object put in here.
 */
#include "schedd/ChangeReservationInboundTransaction.h"

#include <mutex>
#include <shared_mutex>

#include "job/Reservation.h"
#include "job/ReservationId.h"
#include "queue/ReservationQueue.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddSpool.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

ChangeReservationInboundTransaction::~ChangeReservationInboundTransaction() = default;

void ChangeReservationInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ ChangeReservationCmd\n");
    stream->decode();
    Element* e = nullptr;
    Reservation* r = nullptr;
    if (Element::route_decode(*stream, e) && e != nullptr) r = dynamic_cast<Reservation*>(e);
    if (r == nullptr) {
        if (e != nullptr) Element::discard(e);
        dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: failed to receive a Reservation object from the CM.\n");
        status_ = 0;
        return;
    }
    stream->skiprecord();
    int rc = 0;
    stream->encode();
    // The reply reports receipt only: rc is 0 whatever apply does later, and a failed reply does
    // not stop the change.
    if (!xdr_int(stream->xdrs(), &rc) || !stream->endofrecord(1)) status_ = 0;
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Received Reservation %s from the CM.\n", r->id().c_str());
    r->get_ref("ChangeReservationInboundTransaction::do_command");
    apply(r);
    r->rel_ref("ChangeReservationInboundTransaction::do_command");
}

void ChangeReservationInboundTransaction::apply(Reservation* r) {
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    if (d == nullptr) return;
    ScheddSpool& spool = d->spool();
    std::unique_lock<std::shared_mutex> lock(spool.reservationTreeLock());
    auto& tree = spool.reservationTree();
    auto it = tree.find(r->id().c_str());
    // An occurrence id of -1 marks a whole reservation; another value marks one occurrence, which
    // needs an existing entry and returns without storing to the queue.
    if (r->occurrenceId() != -1) {
        // An occurrence may carry its own id; the tree knows the whole one.
        int k = -1;
        if (it == tree.end()) it = tree.find(cut_occurrence_id(r->id(), k).c_str());
        if (it == tree.end()) {
            dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: failed to find reservation  %s in globalScheddReservationTreePath.\n",
                     r->id().c_str());
            return;
        }
        dprintfx(D_RESERVATION,
                 "RES: ChangeReservationCmd: Update only an occurrence of existing reservation %s in "
                 "globalScheddReservationTreePath.\n",
                 r->id().c_str());
        it->second->setFirstOccurrence(r);
        return;
    }
    // The queue is written before the tree. Without a queue rc is -1, which only shows up in the
    // log; the tree still takes the new object.
    ReservationQueue* queue = spool.reservationQueue();
    // Spool records are kept under the reservation id, so storing the
    // replacement updates the existing record in place.
    const int rc = queue != nullptr ? queue->store(*r) : -1;
    if (it != tree.end()) {
        dprintfx(D_RESERVATION,
                 "RES: ChangeReservationCmd: Delete existing reservation %s in globalScheddReservationTreePath.\n",
                 r->id().c_str());
        // The tree's reference is given up with the entry, and the erase makes room for the new
        // object under the same id.
        it->second->rel_ref("ChangeReservationInboundTransaction::apply");
        tree.erase(it);
        dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Update Reservation %s in ReservationQueue, rc=%d.\n",
                 r->id().c_str(), rc);
    } else {
        dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Store Reservation %s in ReservationQueue, rc=%d.\n",
                 r->id().c_str(), rc);
    }
    // This reference belongs to the tree and is matched by the rel_ref made when a later change
    // replaces the entry.
    r->get_ref("ChangeReservationInboundTransaction::apply");
    tree.emplace(r->id().c_str(), r);
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Added Reservation %s: globalScheddReservationTreePath.size()=%d\n",
             r->id().c_str(), static_cast<int>(tree.size()));
}
