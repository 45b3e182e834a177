#include "startd/AdapterHeartbeatInboundTransaction.h"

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
    dprintfx(D_COMMAND, "@@@ AdapterHeartbeatInboundTransaction from machine %s\n",
             peerMachine() != nullptr ? peerMachine()->name().data() : "");
    Startd* s = Startd::theStartd;
    QvAdapterHeartbeat* map = s != nullptr ? s->hb : nullptr;
    if (map == nullptr) {
        dprintfx(D_ALWAYS,
                 "HB: Startd has no QvAdapterHeartbeat object. Cannot receive AdapterHeartbeatInboundTransaction\n");
        status_ = 0;
        return;
    }
    map->writeLock(fn);
    map->clearEntries();
    map->unLock(fn);
    stream->routeFlag(OutboundTransAction::makeRouteFlag(QV_XactRegMgr, QV_XactStartd, AdapterHeartbeatCmd));
    stream->decode();
    map->writeLock(fn);
    status_ = map->routeFastPath(*stream);
    map->unLock(fn);
    if (!status_) {
        dprintfx(D_ALWAYS, "HB: Error while decoding AdapterHeartbeatInboundTransaction\n");
        return;
    }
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
    // The sockets of the old map's pairs go; the new map's are made.
    s->hbTimer.newMap();
    s->hbTimer.update_interval(interval * 1000);
    s->hbTimer.wakeup();
}
