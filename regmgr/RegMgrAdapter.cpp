/*
 * Keeps the table of watched interface addresses and the heartbeat status of each. An entry joins
 * as HB_UNKNOWN, a received heartbeat turns it to HB_UP, and a reset puts it back. Each such
 * change is also reported to the daemon's subnet bookkeeping, which must stay in step with the
 * entries. adapterStatusPathLock guards the table and is taken before an entry's own lock; the
 * machine lock is taken only when both have been released. The table holds one reference to every
 * entry in it.
 */
#include "regmgr/RegMgrAdapter.h"

#include <cstring>
#include <string>

#include "config/MachineLock.h"
#include "config/QvAdapterConfig.h"
#include "config/QvAdapterHeartbeat.h"
#include "config/QvMachine.h"
#include "regmgr/RegMgrDaemon.h"
#include "regmgr/RegMgrMachine.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// The functions below use the result without a test, so they may run only while the daemon object
// exists.
RegMgrDaemon* daemon() { return RegMgrDaemon::theRegMgr; }

const char* hbName(int s) { return translateAdapterHeartbeatStatusName(s); }

bool unusable(const string& t) { return t.empty() || t == "0.0.0.0"; }

}  // namespace

// A clock set in the daemon replaces the system time, so heartbeat times can be driven from
// outside.
time_t hbClock() { return RegMgrDaemon::clock != nullptr ? RegMgrDaemon::clock() : ::time(nullptr); }

bool usableInterface(QvAdapter* a, SocketFamily f) {
    return !unusable(a->interfaceAddress(f)) && !unusable(a->interfaceNetmask(f));
}

std::vector<QvAdapter*> heartbeatInterfaces(QvMachine* m) { return QvAdapterConfig::interfaces(m); }

// Takes no lock itself; setAdapterHeartbeatReceived calls it with the machine locked. Every
// interface that has the address is set, not just the first.
void setMachineAdapterStatus(QvMachine* m, const string& address, SocketFamily f, HeartbeatStatus_t s) {
    for (QvAdapter* a : heartbeatInterfaces(m))
        if (a->interfaceAddress(f) == address) a->setAdapterHeartbeatStatusValue(s);
}

// Number of entries now in existence, raised by the constructor and lowered by the destructor.
std::atomic<int> RegMgrAdapter::live_{0};

// Copies the adapter, so the entry carries a status of its own beside the machine's adapter. The
// heartbeat time starts at the given time, not at zero, so a new entry does not look long silent.
RegMgrAdapter::RegMgrAdapter(const QvAdapter& a, time_t now)
    : QvAdapter(a), lock(new Semaphore(1, 0, Semaphore::SEM_DEFAULT)), _lastHeartbeatTime(now) {
    ++live_;
}

RegMgrAdapter::~RegMgrAdapter() {
    delete lock;
    --live_;
}

int RegMgrAdapter::get_ref(const char* label) {
    const int n = QvAdapter::get_ref(label);
    dprintfx(D_REFCOUNT, "+REF(RegMgrAdapter): %s: count incremented to %d, label %s.\n",
             interfaceAddress(RegMgrDaemon::family()).data(), n, label ? label : "NULL");
    return n;
}

int RegMgrAdapter::rel_ref(const char* label) {
    // The text is taken first: at zero the entry is gone.
    const string addr = interfaceAddress(RegMgrDaemon::family());
    // Worked out before the release for the same reason: with one reference left this logs 0, and
    // no member is touched after the base call.
    const int n = display_ref() - 1;
    dprintfx(D_REFCOUNT, "-REF(RegMgrAdapter): %s: count decremented to %d, label %s.\n", addr.data(), n,
             label ? label : "NULL");
    return QvAdapter::rel_ref(label);
}

string RegMgrAdapter::subnet(SocketFamily f) {
    return QvAdapterHeartbeat::subnetOf(interfaceAddress(f), interfaceNetmask(f), f);
}

// Takes no lock: the caller must hold adapterStatusPathLock. A found entry comes back with an
// extra reference that the caller must release; null carries none.
RegMgrAdapter* RegMgrAdapter::locate(const char* address) {
    RegMgrDaemon* d = daemon();
    auto it = d->adapterStatusPath.find(address);
    if (it == d->adapterStatusPath.end()) return nullptr;
    it->second->get_ref(__PRETTY_FUNCTION__);
    return it->second;
}

// Returns 1 if this object entered the table. Otherwise it returns 0, the table keeps its old
// entry and takes no reference to this one, and holder, if given, receives the name of the machine
// that has the address, or an empty string if the entry has no machine.
int RegMgrAdapter::addAdapterToStatusPath(string* holder) {
    RegMgrDaemon* d = daemon();
    const SocketFamily f = RegMgrDaemon::family();
    const string sub = subnet(f);
    const string addr = interfaceAddress(f);
    // Looked up first: an address already watched is never counted again,
    // or its subnet's counts would stay inflated and it could not go down.
    int inserted = 0;
    WRITE_LOCK(d->adapterStatusPathLock, "Adapter Status Path");
    auto it = d->adapterStatusPath.find(addr.data());
    if (it != d->adapterStatusPath.end()) {
        if (holder != nullptr) {
            QvMachine* m = it->second->machine();
            *holder = m != nullptr ? m->name() : string("");
        }
    } else {
        // Set before the subnet is told, so the entry and the subnet count start from the same
        // status.
        setAdapterHeartbeatStatusValue(HB_UNKNOWN);
        if (!sub.empty()) d->addInterfaceToSubnet(sub.data(), HB_UNKNOWN);
        dprintfx(D_DAEMON,
                 "HB: %s: %s added to subnet; Config state is %s; Heartbeat status is %s; Enqueuing to adapter "
                 "status path\n",
                 __PRETTY_FUNCTION__, addr.data(), translateAdapterConnectionStateName(adapterConfigStateValue()),
                 hbName(adapterHeartbeatStatusValue()));
        d->adapterStatusPath.emplace(addr.data(), this);
        // The map stores a plain pointer, so this reference is what keeps the entry alive;
        // removeAdapterFromStatusPath gives it back.
        get_ref(__PRETTY_FUNCTION__);
        inserted = 1;
    }
    RELEASE_LOCK(d->adapterStatusPathLock, "Adapter Status Path");
    return inserted;
}

// The caller must hold adapterStatusPathLock for writing, as removeAllAdaptersOfMachine does. For
// an entry that only the table refers to, the count goes from 1 to 2 in locate, back to 1 after
// the log line, and to 0 once it is erased.
int RegMgrAdapter::removeAdapterFromStatusPath(const char* address, SocketFamily f) {
    const char* fn = __PRETTY_FUNCTION__;
    RegMgrDaemon* d = daemon();
    RegMgrAdapter* e = locate(address);
    if (e == nullptr) return 0;
    const string sub = e->subnet(f);
    // The entry's present status is passed along, so that the interface is taken from the count it
    // was last moved to.
    if (!sub.empty()) d->removeInterfaceFromSubnet(sub.data(), e->adapterHeartbeatStatusValue());
    dprintfx(D_DAEMON,
             "HB: %s: %s removed from subnet; Config state is %s; Heartbeat status is %s; Dequeuing from adapter "
             "status path\n",
             fn, address, translateAdapterConnectionStateName(e->adapterConfigStateValue()),
             hbName(e->adapterHeartbeatStatusValue()));
    e->rel_ref(fn);
    auto it = d->adapterStatusPath.find(address);
    if (it == d->adapterStatusPath.end()) {
        dprintfx(D_ALWAYS, "HB: %s: Adapter %s was not found in status tree\n", fn, address);
        return 0;
    }
    // Copied out first, since the iterator is no longer valid after the erase.
    RegMgrAdapter* gone = it->second;
    d->adapterStatusPath.erase(it);
    gone->rel_ref(fn);
    return 1;
}

void RegMgrAdapter::removeAllAdaptersOfMachine(QvMachine* m) {
    RegMgrDaemon* d = daemon();
    const SocketFamily f = RegMgrDaemon::family();
    WRITE_LOCK(d->adapterStatusPathLock, "Adapter Status Path");
    // The addresses are collected before anything is removed, because a removal erases from the
    // map this loop walks. They are copies, since each key is destroyed with its map node.
    std::vector<std::string> mine;
    for (auto& [addr, e] : d->adapterStatusPath)
        if (e->machine() == m) mine.push_back(addr);
    for (const std::string& a : mine) removeAdapterFromStatusPath(a.c_str(), f);
    RELEASE_LOCK(d->adapterStatusPathLock, "Adapter Status Path");
}

// Returns a name only if this heartbeat changed the entry to HB_UP and the entry has a machine; an
// unknown address, a repeated heartbeat or a missing machine gives null. The result points into
// the caller's machineName and is valid only while that string is left unchanged.
const char* RegMgrAdapter::setAdapterHeartbeatReceived(const char* address, time_t t, string& machineName) {
    const char* fn = __PRETTY_FUNCTION__;
    RegMgrDaemon* d = daemon();
    const SocketFamily f = RegMgrDaemon::family();
    // Reading is enough for the table, since no entry is added or removed; the entry's fields are
    // guarded by its own lock.
    READ_LOCK(d->adapterStatusPathLock, "Adapter Status Path");
    RegMgrAdapter* e = locate(address);
    if (e == nullptr) {
        RELEASE_LOCK(d->adapterStatusPathLock, "Adapter Status Path");
        d->hbNotice(RegMgrDaemon::HbNoise::UnknownInterface, fn, address,
                    string(std::to_string(static_cast<int>(t)).c_str()), t);
        return nullptr;
    }
    bool changed = false;
    WRITE_LOCK(*e->lock, "RegMgrAdapter");
    e->_missedCount = 0;
    e->_lastHeartbeatTime = t;
    machineName = e->machine() != nullptr ? e->machine()->name() : string("");
    const HeartbeatStatus_t old = e->adapterHeartbeatStatusValue();
    // An entry already up only gets a new time and a missed count of 0. Telling the subnet again
    // would count the same interface twice.
    if (old != HB_UP) {
        d->interfaceStatusChangeOnSubnet(e->subnet(f), old, HB_UP);
        e->setAdapterHeartbeatStatusValue(HB_UP);
        changed = true;
    }
    RELEASE_LOCK(*e->lock, "RegMgrAdapter");
    dprintfx(D_DAEMON, "HB: Updated %s: hb time is %d, missed count is %d\n", address,
             static_cast<int>(e->_lastHeartbeatTime), e->_missedCount);
    // e must not be used beyond this point: once the table lock is released another thread may
    // remove the entry. The rest works from machineName.
    e->rel_ref(fn);
    RELEASE_LOCK(d->adapterStatusPathLock, "Adapter Status Path");
    if (machineName.empty()) {
        dprintfx(D_ALWAYS, "HB: %s: Machine not found for the interface %s\n", fn, address);
        return nullptr;
    }
    if (!changed) return nullptr;
    // The machine is looked up afresh by name, with a reference to be released. If it is gone by
    // now its update is passed over, but the name is still returned.
    if (QvMachine* m = QvMachine::find_machine(machineName.data())) {
        lockMachine(m, fn);
        setMachineAdapterStatus(m, string(address), f, HB_UP);
        m->setMachineHeartbeatStatusValue(HB_UP);
        unlockMachine(m, fn);
        m->rel_ref(fn);
    }
    return machineName.data();
}

// Heartbeat times and missed counts are left as they are, and the machines' own adapters are not
// touched.
void RegMgrAdapter::resetAllAdaptersHeartbeatStatus() {
    RegMgrDaemon* d = daemon();
    const SocketFamily f = RegMgrDaemon::family();
    READ_LOCK(d->adapterStatusPathLock, "Adapter Status Path");
    for (auto& [addr, e] : d->adapterStatusPath) {
        WRITE_LOCK(*e->lock, "RegMgrAdapter");
        // Must come before the entry is set, because the old status is read from the entry.
        d->interfaceStatusChangeOnSubnet(e->subnet(f), e->adapterHeartbeatStatusValue(), HB_UNKNOWN);
        e->setAdapterHeartbeatStatusValue(HB_UNKNOWN);
        RELEASE_LOCK(*e->lock, "RegMgrAdapter");
    }
    RELEASE_LOCK(d->adapterStatusPathLock, "Adapter Status Path");
}

void RegMgrAdapter::dumpAdapterStatusPath() {
    RegMgrDaemon* d = daemon();
    dprintfx(D_DAEMON, "HB:dump :=================================\n");
    dprintfx(D_DAEMON, "HB:dump: ADAPTER STATUS TREE DUMP\n");
    dprintfx(D_DAEMON, "HB:dump: =================================\n");
    READ_LOCK(d->adapterStatusPathLock, "Adapter Status Path");
    if (d->adapterStatusPath.empty()) {
        RELEASE_LOCK(d->adapterStatusPathLock, "Adapter Status Path");
        dprintfx(D_DAEMON, "HB:dump: No adapters were found in the status path at this time\n");
    } else {
        for (auto& [addr, e] : d->adapterStatusPath) {
            READ_LOCK(*e->lock, "RegMgrAdapter");
            dprintfx(D_DAEMON, "HB:dump: >>>>>>>>>>>>>>>>>>>>>>>>>>\n");
            dprintfx(D_DAEMON, "HB:dump: \tAdapter name      : %s\n", e->adapterName().data());
            dprintfx(D_DAEMON, "HB:dump: \tInterface name    : %s\n", e->interfaceName().data());
            dprintfx(D_DAEMON, "HB:dump: \tIP Address        : %s\n", e->interfaceAddressIpv4().data());
            dprintfx(D_DAEMON, "HB:dump: \tNetmask           : %s\n", e->interfaceNetmaskIpv4().data());
            dprintfx(D_DAEMON, "HB:dump: \tIPv6 Address      : %s\n", e->interfaceAddressIpv6().data());
            dprintfx(D_DAEMON, "HB:dump: \tNetmask v6        : %s\n", e->interfaceNetmaskIpv6().data());
            dprintfx(D_DAEMON, "HB:dump: \tConfig State      : %s\n",
                     translateAdapterConnectionStateName(e->adapterConfigStateValue()));
            dprintfx(D_DAEMON, "HB:dump: \tConnection State  : %s\n",
                     translateAdapterConnectionStateName(e->adapterConnectionStateValue()));
            dprintfx(D_DAEMON, "HB:dump: \tHeartbeat Status  : %s\n", hbName(e->adapterHeartbeatStatusValue()));
            // ctime_r needs at least 26 bytes and ends its text with a newline, so the format
            // below has none and the fallback supplies its own.
            char when[64] = {};
            const time_t t = e->_lastHeartbeatTime;
            if (ctime_r(&t, when) == nullptr) std::strcpy(when, "\n");
            dprintfx(D_DAEMON, "HB:dump: \tLast Heartbeat at : %s", when);
            dprintfx(D_DAEMON, "HB:dump: \tMissed count      : %d\n", e->_missedCount);
            QvMachine* m = e->machine();
            dprintfx(D_DAEMON, "HB:dump: \tMachine           : %s\n", m != nullptr ? m->name().data() : "");
            // An entry without a machine is shown as UNKNOWN, as is any status other than HB_UP or
            // HB_DOWN.
            const HeartbeatStatus_t ms = m != nullptr ? m->machineHeartbeatStatusValue() : HB_UNKNOWN;
            dprintfx(D_DAEMON, "HB:dump: \tMachine Status    : %s\n",
                     ms == HB_UP ? "UP" : ms == HB_DOWN ? "DOWN" : "UNKNOWN");
            dprintfx(D_DAEMON, "HB:dump: <<<<<<<<<<<<<<<<<<<<<<<<<<\n");
            RELEASE_LOCK(*e->lock, "RegMgrAdapter");
        }
        RELEASE_LOCK(d->adapterStatusPathLock, "Adapter Status Path");
    }
    dprintfx(D_DAEMON, "HB:dump: =================================\n");
}
