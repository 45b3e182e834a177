/*
 * Sends a port and a host name to a step's starter as one record, port first, and reads nothing
 * back. A failed write clears status_. There is no second attempt: reInit orders the step vacated
 * and takes the transaction off the queue.
 */
#include "startd/SendMasterPortOutboundTransaction.h"

#include <cerrno>

#include "fwork/AllCommands.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/dprintf.h"

// The host name is copied into a member, because do_command runs after the caller's string may be
// gone.
SendMasterPortOutboundTransaction::SendMasterPortOutboundTransaction(StartdStep* s, int port, const string& master)
    : StartdOutboundTransaction(SendMasterPortCmd, SockStream, s), _port(port), _master(master) {
    origin(QV_XactStartd);
    destination(QV_XactStarter);
}

SendMasterPortOutboundTransaction::~SendMasterPortOutboundTransaction() = default;

void SendMasterPortOutboundTransaction::do_command() {
    static const char* fn = "virtual void SendMasterPortOutboundTransaction::do_command()";
    stream->encode();
    dprintfx(D_DAEMON, "%s: Sending Master port to Starter.\n", fn);
    if (!stream->route(_port)) {
        dprintfx(D_ALWAYS, "%s: Could not send Master port to Starter, errno=%d.\n", fn, errno);
        status_ = 0;
        return;
    }
    if (!stream->route(_master)) {
        dprintfx(D_ALWAYS, "%s: Could not send Master host name to Starter, errno=%d.\n", fn, errno);
        status_ = 0;
        return;
    }
    // The two routes fill the record; this call completes it, so its failure counts as a failed
    // send too.
    if (!stream->endofrecord(TRUE)) status_ = 0;
}

int SendMasterPortOutboundTransaction::reInit(int) {
    dprintfx(D_DAEMON, "Unable to pass Master port and host to starter for step %s. Vacating step.\n",
             step->id().data());
    if (Startd* d = Startd::theStartd) d->Starters.vacate_order(step, nullptr);
    return DEQUEUE;
}
