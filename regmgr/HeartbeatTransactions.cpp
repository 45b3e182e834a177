/*
 * Sends heartbeat data from the region manager: the map to a startd, and the state of changed
 * machines to the central manager or the resource manager. The map is encoded from the shared
 * object when the transaction runs, whereas the status report is encoded into a memory buffer by
 * the constructor and only copied out by do_command. Both end the record and then wait for an
 * acknowledgement.
 */
#include "regmgr/HeartbeatTransactions.h"

#include <algorithm>
#include <cstdlib>

#include "config/MachineLock.h"
#include "config/QvAdapterHeartbeat.h"
#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

// Shares ownership, so the map lives until the transaction is done even if the caller drops its
// own pointer. The pointer must not be null: do_command and map() use it without a test.
AdapterHeartbeatMap::AdapterHeartbeatMap(std::shared_ptr<QvAdapterHeartbeat> map)
    : OutboundTransAction(AdapterHeartbeatCmd, SockStream), adapterHeartbeat(std::move(map)) {
    origin(QV_XactRegMgr);
    destination(QV_XactStartd);
}

void AdapterHeartbeatMap::do_command() {
    dprintfx(D_COMMAND, "AdapterHeartbeatMap OutboundTransaction\n");
    stream->encode();
    status_ = adapterHeartbeat->routeFastPath(*stream);
    if (!status_) {
        dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to send heartbeat map to startd.\n");
        return;
    }
    status_ = stream->endofrecord(TRUE);
    if (!status_) {
        dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to send endofrecord to startd.\n");
        return;
    }
    // Whatever the startd answers changes nothing here.
    status_ = receive_ack();
    if (!status_) dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to receive acknowledgement.\n");
}

// _data is declared before _bufStream, so it is already set up when the stream is given its
// address. Names that find no machine are left out, and repeated ones count once: changes for a,
// b, a give two machines.
SendHeartbeatStatus::SendHeartbeatStatus(queueStrStrPairs_t changes, int dest)
    : OutboundTransAction(SendHeartbeatStatusCmd, SockStream), _bufStream(&_data, XDR_ENCODE) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_DAEMON, "SendHeartbeatStatus: Constructor.\n");
    unsigned kind = 0;
    _destinationStr = "invalid daemon name";
    if (dest == QV_XactCM) {
        kind = QV_XactCM;
        _destinationStr = "central manager";
    } else if (dest == QV_XactResd) {
        kind = QV_XactResd;
        _destinationStr = "resource manager";
    }
    origin(QV_XactRegMgr);
    destination(kind);
    for (const std::pair<string, string>& c : changes) {
        QvMachine* m = QvMachine::find_machine(c.first.data());
        if (m == nullptr) continue;
        m->rel_ref(fn);
        if (std::find(_machinesToRoute.begin(), _machinesToRoute.end(), m) == _machinesToRoute.end())
            _machinesToRoute.push_back(m);
    }
    _bufStream.routeFlag(makeRouteFlag(QV_XactRegMgr, kind, SendHeartbeatStatusCmd));
    _bufStream.encode();
    // The count goes first and is taken after the duplicates are dropped, so it matches the number
    // of name and machine pairs that follow.
    int n = static_cast<int>(_machinesToRoute.size());
    if (!_bufStream.route(n)) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer number of machines %d.\n", n);
        return;
    }
    for (QvMachine* m : _machinesToRoute) {
        // One shared lock covers both the name and the record, so they describe the same moment.
        // Every way out of the loop body has to unlock it.
        lockMachineShared(m, fn);
        string name = m->name();
        if (!_bufStream.route(name)) {
            dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer machine name %s.\n", name.data());
            unlockMachine(m, fn);
            return;
        }
        dprintfx(D_DAEMON, "SendHeartbeatStatus: Routed machine name %s into data buffer.\n", name.data());
        Element* e = m;
        if (!_bufStream.route(e)) {
            dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer machine %s.\n", name.data());
            unlockMachine(m, fn);
            return;
        }
        dprintfx(D_DAEMON, "SendHeartbeatStatus: Routed machine 0x%p into data buffer.\n", static_cast<void*>(m));
        unlockMachine(m, fn);
    }
    dprintfx(D_DAEMON, "SendHeartbeatStatus: Routed %d machine(s) into data buffer.\n", n);
    // Flushed here because do_command sends _data and does not touch the stream again.
    _bufStream.xdrbuf_flush();
    _bufStream.routeFlag(0);
}

SendHeartbeatStatus::~SendHeartbeatStatus() {
    std::free(_data.dptr);
    // _bufStream is destroyed after this body and still holds the address of _data, so the freed
    // pointer is cleared.
    _data = datum{};
    _machinesToRoute.clear();
}

void SendHeartbeatStatus::do_command() {
    dprintfx(D_COMMAND, "SendHeartbeatStatus OutboundTransaction\n");
    stream->encode();
    status_ = stream->route(&_data);
    if (!status_) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to send adapter heartbeat status to %s.\n", _destinationStr);
        return;
    }
    status_ = stream->endofrecord(TRUE);
    if (!status_) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to send endofrecord to %s.\n", _destinationStr);
        return;
    }
    status_ = receive_ack();
    if (!status_) dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to receive acknowledgement from %s.\n", _destinationStr);
}
