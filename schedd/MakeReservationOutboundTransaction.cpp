/*
 * Carries one reservation request to the central manager and brings its return code back to a
 * waiting requester. do_command sends the request and reads the answer, leaving status_ at zero
 * when a stage fails; reInit counts the attempts and decides when to stop. The result is delivered
 * by the destructor, so the requester wakes when the transaction is deleted, not when the answer
 * arrives.
 */
#include "schedd/MakeReservationOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "reservation/QvMakeReservationParms.h"
#include "reservation/ReservationRc.h"
#include "sdo/stream/QvStream.h"
#include "thread/Event.h"
#include "util/dprintf.h"

MakeReservationOutboundTransaction::MakeReservationOutboundTransaction(QvMakeReservationParms* request, Event* event)
    : OutboundTransAction(MakeReservationCmd, SockStream), return_code_from_CM(event), reservation_request(request) {
    origin(QV_XactSchedd);
    destination(QV_XactCM);
}

MakeReservationOutboundTransaction::~MakeReservationOutboundTransaction() {
    // The requester waits for this post; a request never answered reports -8.
    if (return_code_from_CM != nullptr) return_code_from_CM->post(return_code);
}

void MakeReservationOutboundTransaction::do_command() {
    const char* fn = "MakeReservationOutboundTransaction::do_command";
    // Used for the log lines; host s1 with number 12 gives s1.12.r.
    const string id = reservation_request->scheddHost + "." + string(reservation_request->reservationNumber) + ".r";
    dprintfx(D_RESERVATION, "RES: %s: send request to make reservation %s to CM\n", fn, id.c_str());
    stream->encode();
    status_ = stream->route(static_cast<Element*>(reservation_request));
    if (!status_) {
        dprintfx(D_ALWAYS, "RES: %s: Cannot send reservation_request for %s. Will retry.\n", fn, id.c_str());
        return;
    }
    dprintfx(D_RESERVATION, "RES: %s: endofrecord\n", fn);
    status_ = stream->endofrecord(1);
    if (!status_) {
        dprintfx(D_ALWAYS, "RES: %s: Cannot send endofrecord. Will retry.\n", fn);
        return;
    }
    dprintfx(D_RESERVATION, "RES: %s: receive acknowledgement from CM\n", fn);
    // Read into a local so that return_code keeps its -8 until an answer has arrived completely.
    int rc = 0;
    status_ = receive_ack(rc);
    if (!status_) {
        dprintfx(D_ALWAYS, "RES: %s: Cannot receive acknowledgement. Will retry.\n", fn);
        return;
    }
    return_code = rc;
    if (rc == 0)
        dprintfx(D_RESERVATION, "RES: %s: CM made reservation %s, rc=%d(%s).\n", fn, id.c_str(), rc, reservation_rc(rc));
    else
        dprintfx(D_RESERVATION, "RES: %s: CM failed to make reservation %s, rc=%d(%s).\n", fn, id.c_str(), rc,
                 reservation_rc(rc));
}

// With retry_max at 2 the first two calls return RETRY and the third returns DEQUEUE, when
// retry_count is 3, the number the log line reports.
int MakeReservationOutboundTransaction::reInit(int) {
    ++retry_count;
    if (retry_count <= retry_max) return RETRY;
    dprintfx(D_ALWAYS, "RES: Tried to send request to make reservation %s.%d.r to CM %d times. Giving up.\n",
             reservation_request->scheddHost.c_str(), reservation_request->reservationNumber, retry_count);
    return DEQUEUE;
}
