// The heartbeat map of a region machine: its interfaces paired with the
// region manager's own interfaces on the same subnet.
#include <memory>

#include "config/QvAdapterHeartbeat.h"
#include "config/QvMachine.h"
#include "regmgr/HeartbeatTransactions.h"
#include "regmgr/RegMgrAdapter.h"
#include "regmgr/RegMgrDaemon.h"
#include "regmgr/RegMgrMachine.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

// Walks the machine's usable interfaces and has insertMatchedHeartbeatPairs() add the pairs for
// each one's subnet. An interface whose subnet cannot be determined is skipped and turns the
// result into -1, but the rest are still processed, and the map is queued to the startd whatever
// the result, even when it holds no pair.
int RegMgrDaemon::generateHeartbeatMap(RegMgrMachine* m) {
    const SocketFamily f = family();
    auto map = std::make_shared<QvAdapterHeartbeat>();
    int result = 0;
    for (QvAdapter* a : heartbeatInterfaces(m)) {
        if (!usableInterface(a, f)) continue;
        const string address = a->interfaceAddress(f);
        in6_addr subnet{};
        if (QvAdapterHeartbeat::getSubnet(address.data(), a->interfaceNetmask(f).data(), &subnet, f) < 1) {
            dprintfx(D_HEARTBEAT, "HB: getSubnet() failed. Unable to determine subnet id for %s.\n", address.data());
            result = -1;
            continue;
        }
        // A result of 1 means at least one pair went in, so the machine is recorded. 0 means
        // nothing here shares the subnet, and the address leaves the status path. -1 does neither,
        // because the match could not be decided.
        const int r = insertMatchedHeartbeatPairs(map.get(), address, &subnet);
        if (r > 0) {
            addRegionMachine(m->name());
        } else if (r == 0) {
            WRITE_LOCK(adapterStatusPathLock, "Adapter Status Path");
            RegMgrAdapter::removeAdapterFromStatusPath(address.data(), f);
            RELEASE_LOCK(adapterStatusPathLock, "Adapter Status Path");
        }
    }
    // One copy of the settings serves both values, so port and interval come from the same
    // reading.
    const Settings s = settings();
    map->setHeartbeatPort(s.adapter_heartbeat_port);
    dprintfx(D_FULLDEBUG, "HB: Setting adapter heartbeat port to %d\n", s.adapter_heartbeat_port);
    map->setHeartbeatInterval(s.adapter_heartbeat_interval);
    dprintfx(D_FULLDEBUG, "HB: Setting adapter heartbeat interval to %d\n", s.adapter_heartbeat_interval);
    map->dump(D_DAEMON);
    // The map is held by a shared_ptr so that the transaction can go on using it after this
    // function has returned.
    m->queueStartd(new AdapterHeartbeatMap(map));
    return result;
}

// Compares one remote subnet with that of each usable interface of the own machine. The result is
// a flag and not a count: if two of three interfaces match, two pairs are inserted and 1 is
// returned.
int RegMgrDaemon::insertMatchedHeartbeatPairs(QvAdapterHeartbeat* map, const string& address,
                                              const in6_addr* subnet) {
    const char* fn = __PRETTY_FUNCTION__;
    const SocketFamily f = family();
    QvMachine* own = ownMachine();
    if (own == nullptr) return 0;
    // The caller holds the own machine's lock (or is the own machine).
    const std::vector<QvAdapter*> mine = heartbeatInterfaces(own);
    dprintfx(D_DAEMON, "%s for recvMachine %s. Adapter list size=%d\n", fn, own->name().data(),
             own->adapterList().size());
    int inserted = 0;
    for (QvAdapter* o : mine) {
        if (!usableInterface(o, f)) continue;
        const string oaddr = o->interfaceAddress(f);
        const string omask = o->interfaceNetmask(f);
        in6_addr osub{};
        if (QvAdapterHeartbeat::getSubnet(oaddr.data(), omask.data(), &osub, f) < 0) {
            dprintfx(D_ALWAYS, "HB: %s: getSubnet() failed. Unable to evaluate subnet for %s; netmask %s\n", fn,
                     oaddr.data(), omask.data());
            // This early return bypasses the release at the end, so the reference to the own
            // machine is given back here. Pairs inserted before the failure stay in the map.
            own->rel_ref(fn);
            return -1;
        }
        if (map->matchSubnet(subnet, &osub, f) > 0) {
            dprintfx(D_HEARTBEAT, "HB: %s: matchSubnet(%s, %s) success. inserting %s and %s.\n", fn,
                     QvAdapterHeartbeat::subnetText(*subnet, f).data(), QvAdapterHeartbeat::subnetText(osub, f).data(),
                     address.data(), oaddr.data());
            map->insertHeartbeatPair(address, oaddr);
            inserted = 1;
        }
    }
    own->rel_ref(fn);
    return inserted;
}
