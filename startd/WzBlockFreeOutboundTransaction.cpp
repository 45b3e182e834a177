/*
 * Sends the step id and the block name, turns the stream around and waits for the schedd's int. A
 * missing stream, a failed send or a failed read of the answer sets status_ to 0.
 */
#include "startd/WzBlockFreeOutboundTransaction.h"

#include <cerrno>

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "startd/StartdReInit.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

// The object holds its own strings because it is queued: the handler that creates it passes local
// variables, which may be gone when do_command runs.
WzBlockFreeOutboundTransaction::WzBlockFreeOutboundTransaction(const string& id, const string& block)
    : OutboundTransAction(WzBlockFreeCmd, SockStream), step_id(id), block_name(block) {
    origin(QV_XactStartd);
    destination(QV_XactSchedd);
}

WzBlockFreeOutboundTransaction::~WzBlockFreeOutboundTransaction() = default;

void WzBlockFreeOutboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "%s Sending WzBlockFreeCmd to schedd.\n", step_id.data());
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    if (!stream->route(step_id) || !stream->route(block_name) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s Could not send WzBlockFreeCmd to Schedd, errno=%d.\n", step_id.data(), errno);
        status_ = 0;
        return;
    }
    stream->decode();
    int answer = 0;
    if (!receive_ack(answer)) {
        dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Schedd, errno=%d.\n", step_id.data(), errno);
        status_ = 0;
    }
}

// The count belongs to this one notice and starts at 3; the attempt number passed in is not used.
int WzBlockFreeOutboundTransaction::reInit(int) { return StartdReInit::countdown(_retries_left); }
