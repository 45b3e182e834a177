/*
 * Handles an incoming acknowledgement by writing a reply on the transaction's stream and then
 * clearing verification_needed on the shared Startd object.
 */
#include "startd/StartdVerifyAckInboundTransaction.h"

#include "fwork/Machine.h"
#include "startd/Startd.h"
#include "util/dprintf.h"

StartdVerifyAckInboundTransaction::~StartdVerifyAckInboundTransaction() = default;

void StartdVerifyAckInboundTransaction::do_command() {
    // A transaction without a machine is still served; the name matters just for the log lines.
    const char* peer = machine ? machine->name().data() : "unknown";
    if (!send_ack(1)) {
        dprintfx(D_ALWAYS, "%s: Cannot send acknowledgment to %s.\n", __PRETTY_FUNCTION__, peer);
        status_ = 0;
    }
    if (Startd::theStartd) Startd::theStartd->verification_needed = false;
    dprintfx(D_DAEMON, "%s: Startd verification request has been acknowledged by %s.\n", __PRETTY_FUNCTION__,
             peer);
}
