/*
 * Sends one removal request to the resource manager and records how far it got. do_command writes
 * the four fields as one record, then reads the count; _outcome tells the caller whether the
 * sending, the answer or neither failed, and _removed stays -1 until a count has been read.
 */
#include "api/common/DeleteEnergyTagOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

DeleteEnergyTagOutboundTransaction::DeleteEnergyTagOutboundTransaction(const string& user, const string& id,
                                                                       const string& tag, int64_t deadline)
    : OutboundTransAction(DeleteEnergyTagCmd, SockStream), _user(user), _id(id), _tag(tag), _deadline(deadline) {
    origin(QV_XactCommand);
    destination(QV_XactResd);
}

void DeleteEnergyTagOutboundTransaction::do_command() {
    const char* peer = peerMachine() ? peerMachine()->name().data() : "";
    stream->encode();
    int64_t deadline = _deadline;
    if (!stream->route(_user) || !stream->route(_id) || !stream->route(_tag) || !stream->route(deadline) ||
        !stream->endofrecord(TRUE)) {
        dprintfx(D_FULLDEBUG, "%s: Cannot send the energy tag removal to %s.\n", dprintf_command(), peer);
        _outcome = SendFailed;
        status_ = 0;
        return;
    }
    stream->decode();
    int n = -1;
    if (!stream->route(n)) {
        dprintfx(D_FULLDEBUG, "%s: No answer to the energy tag removal from %s.\n", dprintf_command(), peer);
        // The request has gone out by this point, so tags may have been removed although no count
        // came back. After SendFailed the record was not completely sent.
        _outcome = NoAnswer;
        status_ = 0;
        return;
    }
    stream->skiprecord();
    _removed = n;
    _outcome = Answered;
}

int DeleteEnergyTagOutboundTransaction::reInit(int) { return DEQUEUE; }
