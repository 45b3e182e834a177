/*
 * Sends one hold request to the central manager and waits for the acknowledgement. do_command
 * leaves the outcome of the last step it reached in status_, and reInit decides whether the
 * transaction is tried again or dropped. The parameters are shared, not copied.
 */
#include "schedd/ScheddHoldOutboundTransaction.h"

#include "api/common/QvHoldParms.h"
#include "fwork/AllCommands.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

ScheddHoldOutboundTransaction::ScheddHoldOutboundTransaction(QvHoldParms* parms)
    : OutboundTransAction(HoldCmd, SockStream), hldparms(parms) {
    // Keeps the parameters alive while the transaction exists; the destructor gives the reference
    // back. parms must not be null.
    hldparms->get_ref("ScheddHoldOutboundTransaction");
}

ScheddHoldOutboundTransaction::~ScheddHoldOutboundTransaction() { hldparms->rel_ref("ScheddHoldOutboundTransaction"); }

const char* ScheddHoldOutboundTransaction::stepName() const {
    return hldparms->stepList.size() > 0 ? hldparms->stepList[0].c_str() : "";
}

void ScheddHoldOutboundTransaction::do_command() {
    stream->encode();
    Element* e = hldparms;
    if (!(status_ = stream->route(e))) {
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: Cannot send hold parameters to CM for step %s.\n", stepName());
        return;
    }
    if (!(status_ = stream->endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: Error sending endofrecord for step %s.\n", stepName());
        return;
    }
    int ack = -1;
    if (!(status_ = receive_ack(ack)))
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: Cannot receive acknowledgement for step %s from central manager. Will retry.\n",
                 stepName());
}

int ScheddHoldOutboundTransaction::reInit(int) {
    // Counts before comparing: with retry_max 5, calls one to five return RETRY and the sixth, at
    // 6, gives up.
    if (++retry_count > retry_max) {
        dprintfx(D_ALWAYS, "SCHEDD_HOLD: Step %s tried to send to central manager %d times. Giving up.\n", stepName(),
                 retry_count);
        return DEQUEUE;
    }
    return RETRY;
}
