/*
 * Writes a power request in the order source, power state, host count, hosts, and closes it with
 * an end of record. The constructor fixes what is sent and names this daemon as both origin and
 * destination; do_command then runs the sends one by one. The first send that fails is logged,
 * sets status_ to 0 and ends the body there, so nothing follows a broken field.
 */
#include "resmgr/ChangePowerModeLocalTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

ChangePowerModeLocalTransaction::ChangePowerModeLocalTransaction(int powerstate, const Vector<string>& hosts)
    : OutboundTransAction(ChangePowerModeCmd, SockStream), _powerstate(powerstate) {
    // The list is held by value: the body is written later, when the caller's vector may be gone.
    _hostlist = hosts;
    origin(QV_XactResd);
    destination(QV_XactResd);
}

void ChangePowerModeLocalTransaction::set_thread_control() { Thread::loseControl(); }

void ChangePowerModeLocalTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "%s: begin.\n", fn);
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    int source = QV_XactResd;
    if (!stream->route(source)) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to send the source from which the transaction comes.\n", fn);
        status_ = 0;
        return;
    }
    if (!stream->route(_powerstate)) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to send power state.\n", fn);
        status_ = 0;
        return;
    }
    // The count goes ahead of the names, so that a reader knows how many follow; an empty list
    // sends 0 and no name.
    int n = _hostlist.size();
    if (!stream->route(n)) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to send compute node list size.\n", fn);
        status_ = 0;
        return;
    }
    for (int i = 0; i < n; ++i) {
        if (!stream->route(_hostlist[i])) {
            dprintfx(D_ALWAYS, "Error: %s: Failed to send compute node list.\n", fn);
            status_ = 0;
            return;
        }
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to send end of record flag.\n", fn);
        status_ = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "%s: end.\n", fn);
}
