#include "standins/startdswarm/SwarmSend.h"

#include "fwork/AllCommands.h"
#include "fwork/TransAction.h"
#include "fwork/TransactionHeader.h"
#include "fwork/TransactionSecurity.h"
#include "sdo/stream/Datum.h"
#include "standins/peer/PeerConnection.h"
#include "standins/startdswarm/SwarmNodes.h"

bool sendSwarmReport(const std::string& host, int port, const std::string& from,
                     const std::vector<unsigned char>& report, int timeout, SwarmSendTimes& t, RouteFlag_t route) {
    t = SwarmSendTimes();
    t.start = SwarmSendTimes::Clock::now();
    auto c = PeerConnection::tcp(host.c_str(), port, from.c_str(), timeout, timeout * 1000);
    if (!c) return false;
    t.connected = SwarmSendTimes::Clock::now();
    QvStream& s = c->stream();
    TransactionHeader h;
    h.command = StartdInfoTransaction;
    h.route = route;
    h.version = TransAction::CurrentVersion;
    h.security = TransactionSecurity::outboundMethod(s);
    s.routeFlag(h.route);
    s.encode();
    if (!h.route_header(s) || !TransactionSecurity::outbound(s, h)) return false;
    t.authenticated = SwarmSendTimes::Clock::now();
    s.encode();
    datum d;
    d.dptr = const_cast<char*>(reinterpret_cast<const char*>(report.data()));
    d.dsize = static_cast<int>(report.size());
    if (!s.route(&d) || !s.endofrecord(TRUE)) return false;
    t.sent = SwarmSendTimes::Clock::now();
    if (!c->endOfTransmission() || !c->waitClosed(timeout * 1000)) return false;
    t.closed = SwarmSendTimes::Clock::now();
    t.ok = true;
    return true;
}
