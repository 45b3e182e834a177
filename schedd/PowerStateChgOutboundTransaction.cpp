/*
 * Sends a power state change for a list of nodes as one record and reads no answer on that
 * connection. The constructor copies the step id and the host names, so do_command works from the
 * transaction's own data and does not touch the step. A failed send leaves status_ at 0, and
 * reInit spends the retry budget to decide whether there is another attempt.
 */
#include "schedd/PowerStateChgOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "job/Step.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

PowerStateChgOutboundTransaction::PowerStateChgOutboundTransaction(int retries, int powerstate, Step* step,
                                                                   const Vector<string>& hosts)
    : OutboundTransAction(ChangePowerModeCmd, SockStream), _retries(retries), _powerstate(powerstate), _step(step) {
    origin(QV_XactSchedd);
    destination(QV_XactResd);
    // A null step leaves the id empty; the empty id is still sent, so the record keeps its layout.
    if (step != nullptr) _step_id = step->id();
    for (int i = 0; i < hosts.size(); ++i) _hostlist.insert(hosts[i]);
}

PowerStateChgOutboundTransaction::~PowerStateChgOutboundTransaction() = default;

void PowerStateChgOutboundTransaction::do_command() {
    static const char* const fn = "virtual void PowerStateChgOutboundTransaction::do_command()";
    dprintfx(D_FULLDEBUG, "%s: begin.\n", fn);
    stream->encode();
    int source = QV_XactSchedd;
    if (!(status_ = stream->route(source) ? 1 : 0) || !(status_ = stream->route(_step_id) ? 1 : 0)) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to send the source from which the transaction comes.\n", fn);
        return;
    }
    if (!(status_ = stream->route(_powerstate) ? 1 : 0)) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to send power state.\n", fn);
        return;
    }
    // The count goes ahead of the names so the receiver knows how many follow; an empty list is
    // sent as 0.
    int n = _hostlist.size();
    if (!(status_ = stream->route(n) ? 1 : 0)) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to send compute node list size.\n", fn);
        return;
    }
    for (int i = 0; i < n; ++i) {
        if (!(status_ = stream->route(_hostlist[i]) ? 1 : 0)) {
            dprintfx(D_ALWAYS, "Error: %s: Failed to send compute node list.\n", fn);
            return;
        }
    }
    if (!(status_ = stream->endofrecord(TRUE) ? 1 : 0)) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to send end of record flag.\n", fn);
        return;
    }
    dprintfx(D_FULLDEBUG, "%s: end, send to resmgr from %d with step id = %s.\n", fn, source, _step_id.c_str());
}

int PowerStateChgOutboundTransaction::reInit(int) {
    // The decrement comes first: a budget of 3 gives RETRY at 2 and at 1, then DEQUEUE at 0, so
    // three attempts in all.
    --_retries;
    return _retries > 0 ? RETRY : DEQUEUE;
}
