/*
 * Sends node names and their power codes as two parallel lists, to the central manager when the
 * step id is empty and to a schedd otherwise. The constructors fill the lists and set the route,
 * and do_command writes the record. A failed write sets status_ to 0 and ends the attempt there;
 * reInit decides whether another one follows.
 */
#include "resmgr/PowerTransactions.h"

#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/QvNetProcess.h"
#include "fwork/RouteDaemon.h"
#include "util/DebugFlags.h"
#include "resmgr/StubRequests.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

ChgPowerStateRetCodeOutboundTransaction::ChgPowerStateRetCodeOutboundTransaction(const Vector<string>& nodes, int code,
                                                                                 const string& stepid)
    : OutboundTransAction(SendChgPowerStateRetCodeCmd, SockStream), _stepid(stepid) {
    _nodelist = nodes;
    // The single code is repeated to keep the lists parallel: three nodes with code 1 give {1, 1,
    // 1}.
    for (int i = 0; i < nodes.size(); ++i) _statelist.insert(code);
    setRoute();
}

ChgPowerStateRetCodeOutboundTransaction::ChgPowerStateRetCodeOutboundTransaction(const Vector<string>& nodes,
                                                                                 const Vector<int>& codes,
                                                                                 const string& stepid)
    : OutboundTransAction(SendChgPowerStateRetCodeCmd, SockStream), _stepid(stepid) {
    _nodelist = nodes;
    _statelist = codes;
    setRoute();
}

ChgPowerStateRetCodeOutboundTransaction::~ChgPowerStateRetCodeOutboundTransaction() {
    _stepid = string();
    _statelist.clear();
    _nodelist.clear();
}

void ChgPowerStateRetCodeOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void ChgPowerStateRetCodeOutboundTransaction::do_command() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "%s: begin.\n", fn);
    // A peer below 230 is sent nothing, and status_ is left as it was, so the skip is not marked
    // as a failure.
    if (stream == nullptr || remoteVersion() < 230) return;
    if (_stepid.empty()) {
        // Toward the central manager: only while it is known and current.
        QvNetProcess* p = QvNetProcess::theQvNetProcess();
        const string cm_name = p != nullptr ? p->negotiatorName() : string();
        Machine* cm = cm_name.empty() ? nullptr : Machine::find_machine(cm_name.data());
        const int cm_version = cm != nullptr ? cm->getLastKnownVersion() : -1;
        if (cm != nullptr) cm->rel_ref(fn);
        // The version was read before the reference was given back; from here cm is only compared
        // with null, not followed.
        if (cm == nullptr || cm_version < 230) return;
    }
    dprintfx(D_FULLDEBUG, "%s: Forwarding power state change to CM.\n", fn);
    setRoute();
    stream->encode();
    // Only a schedd gets the step id, in front of the count. For the central manager the record
    // starts with the count.
    if (!_stepid.empty() && !stream->route(_stepid)) {
        dprintfx(D_ALWAYS, "%s: Error sending step id to schedd. \n", fn);
        status_ = 0;
        return;
    }
    int n = _nodelist.size();
    if (!stream->route(n)) {
        dprintfx(D_ALWAYS, "%s: Error sending host list size. \n", fn);
        status_ = 0;
        return;
    }
    for (int i = 0; i < n; ++i) {
        dprintfx(D_FULLDEBUG, "[EA]: node = %s, state = %d\n", _nodelist[i].data(), i < _statelist.size() ? _statelist[i] : 0);
        if (!stream->route(_nodelist[i])) {
            dprintfx(D_ALWAYS, "%s: Error sending host list. \n", fn);
            status_ = 0;
            return;
        }
    }
    // The codes follow after all the names, not in pairs: nodes a and b with codes 1 and 0 go out
    // as 2, a, b, 1, 0. A missing code is sent as 0, so that the receiver gets as many codes as
    // the count says.
    for (int i = 0; i < n; ++i) {
        int code = i < _statelist.size() ? _statelist[i] : 0;
        if (!stream->route(code)) {
            dprintfx(D_ALWAYS, "%s: Error sending power state. \n", fn);
            status_ = 0;
            return;
        }
    }
    if (!stream->endofrecord(TRUE)) status_ = 0;
    dprintfx(D_FULLDEBUG, "%s: end.\n", fn);
}

void ChgPowerStateRetCodeOutboundTransaction::setRoute() {
    origin(QV_XactResd);
    destination(_stepid.empty() ? QV_XactCM : QV_XactSchedd);
}

// With _retries starting at 3, the first two calls leave 2 and 1 and requeue; the third leaves 0
// and drops the transaction.
int ChgPowerStateRetCodeOutboundTransaction::reInit(int) {
    --_retries;
    return _retries > 0 ? RETRY : DEQUEUE;
}
