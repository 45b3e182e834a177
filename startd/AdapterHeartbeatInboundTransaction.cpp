#include "startd/AdapterHeartbeatInboundTransaction.h"

#include <memory>

#include "config/QvAdapterHeartbeat.h"
#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

AdapterHeartbeatInboundTransaction::~AdapterHeartbeatInboundTransaction() = default;

void AdapterHeartbeatInboundTransaction::do_command() {
    const char* fn = "AdapterHeartbeatInboundTransaction";
    const char* from = peerMachine() != nullptr ? peerMachine()->name().data() : "";
    dprintfx(D_COMMAND, "@@@ AdapterHeartbeatInboundTransaction from machine %s\n", from);
    Startd* s = Startd::theStartd;
    QvAdapterHeartbeat* map = s != nullptr ? s->hb : nullptr;
    if (map == nullptr) {
        dprintfx(D_ALWAYS,
                 "HB: Startd has no QvAdapterHeartbeat object. Cannot receive AdapterHeartbeatInboundTransaction\n");
        status_ = 0;
        return;
    }
    // Only the region manager of this node says where its heartbeats go:
    // any other sender could aim them at a third party.
    const string manager = s->regionManagerName();
    if (manager.empty() || Machine::nameCompare(from, manager.data()) != 0) {
        dprintfx(D_ALWAYS,
                 "HB: AdapterHeartbeatInboundTransaction from %s, not from the region manager %s, is ignored\n",
                 *from != '\0' ? from : "an unknown host", !manager.empty() ? manager.data() : "(none)");
        status_ = 0;
        return;
    }
    stream->routeFlag(OutboundTransAction::makeRouteFlag(QV_XactRegMgr, QV_XactStartd, AdapterHeartbeatCmd));
    stream->decode();
    // Decoded aside and taken whole: a map that breaks off part way (a pair
    // count past its record) leaves the running one as it was.
    auto got = std::make_unique<QvAdapterHeartbeat>();
    status_ = got->routeFastPath(*stream);
    if (!status_) {
        dprintfx(D_ALWAYS, "HB: Error while decoding AdapterHeartbeatInboundTransaction\n");
        return;
    }
    map->writeLock(fn);
    map->clearEntries();
    for (const auto& [first, second] : got->pairs().container()) map->insertHeartbeatPair(first, second);
    map->setHeartbeatPort(got->port());
    map->setHeartbeatInterval(got->interval());
    map->unLock(fn);
    // The sockets of the old map's pairs go; the new map's are made.
    s->hbTimer.newMap();
    dprintfx(D_DAEMON, "HB: Decoded AdapterHeartbeatInboundTransaction\n");
    status_ = send_ack(0);
    if (!status_) {
        dprintfx(D_ALWAYS, "HB: %s: Error sending ack(%d) to region manager.\n", __PRETTY_FUNCTION__, 0);
        return;
    }
    map->readLock(fn);
    map->dump(D_HEARTBEAT | D_FULLDEBUG);
    const int interval = map->interval();
    map->unLock(fn);
    dprintfx(D_DAEMON, "HB: Starting AdapterheartbeatTimer\n");
    dprintfx(D_FULLDEBUG, "HB: adapter heartbeat interval is %d\n", interval);
    dprintfx(D_HEARTBEAT | D_FULLDEBUG, "HB: Starting heartbeat timer with interval %d\n", interval);
    s->hbTimer.update_interval(interval * 1000);
    s->hbTimer.wakeup();
}
