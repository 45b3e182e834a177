/*
 * Sends the resource manager a request that consists of the command alone: do_command writes no
 * fields and only closes the record. It reads no answer, so status_ becomes 1 when the end of
 * record went out and 0 when it did not.
 */
#include "schedd/QueryMachineVersionOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

QueryMachineVersionOutboundTransaction::QueryMachineVersionOutboundTransaction()
    : OutboundTransAction(QueryMachineVersionCmd, SockStream) {
    origin(QV_XactSchedd);
    destination(QV_XactResd);
}

QueryMachineVersionOutboundTransaction::~QueryMachineVersionOutboundTransaction() = default;

void QueryMachineVersionOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void QueryMachineVersionOutboundTransaction::do_command() {
    stream->encode();
    status_ = stream->endofrecord(TRUE) ? 1 : 0;
    if (!status_) dprintfx(D_ALWAYS, "QUERY_MACHINE_VERSION: Failed to send endofrecord.\n");
}
