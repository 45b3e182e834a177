/*
 * Sends a step's starter the host of the new schedd and waits for its answer. Failure at any stage
 * sets status_ to 0, and reInit gives the transaction up.
 */
#include "startd/MoveSpoolJobsOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "startd/StartdReInit.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

// The host is kept in a member because do_command sends it later, when the queued transaction
// runs.
MoveSpoolJobsOutboundTransaction::MoveSpoolJobsOutboundTransaction(const string& host)
    : OutboundTransAction(MoveSpoolJobsCmd, SockStream), schedd_host(host) {
    origin(QV_XactStartd);
    destination(QV_XactStarter);
}

MoveSpoolJobsOutboundTransaction::~MoveSpoolJobsOutboundTransaction() = default;

void MoveSpoolJobsOutboundTransaction::do_command() {
    static const char* fn = "virtual void MoveSpoolJobsOutboundTransaction::do_command()";
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    if (!stream->route(schedd_host) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send schedd_host to Starter\n", fn);
        status_ = 0;
        return;
    }
    // The direction may change only after the record has been ended, as the starter's answer
    // follows it on the same stream.
    stream->decode();
    int answer = 0;
    // Only the arrival of the answer counts; its value does not affect status_.
    if (!receive_ack(answer)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter.\n", fn);
        status_ = 0;
    }
}

int MoveSpoolJobsOutboundTransaction::reInit(int) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Failed sending transaction to Starter.\n",
             "virtual int MoveSpoolJobsOutboundTransaction::reInit(int)");
    return StartdReInit::never();
}
