// One run of the heartbeat evaluation: misses are counted, interfaces,
// machines and subnets go down, and the changes are queued for the sending
// thread.
#include "regmgr/StatusManagementTimer.h"

#include <vector>

#include "config/MachineLock.h"
#include "config/QvMachine.h"
#include "regmgr/ConfigReadHold.h"
#include "regmgr/EnergyTransactions.h"
#include "regmgr/RegMgrAdapter.h"
#include "regmgr/RegMgrDaemon.h"
#include "regmgr/RegMgrMachine.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

void StatusManagementTimer::IntervalAction() {
    if (RegMgrDaemon* d = RegMgrDaemon::theRegMgr) d->statusManagement();
}

namespace {

// The states in which a node sends no heartbeats and counts no misses.
bool asleep(int pstate) {
    return pstate == 0 || pstate == PowerAutoS3 || pstate == PowerManualS3 || pstate == PowerStateW2S ||
           pstate == PowerStateS2W;
}

// True when the status path holds address as HB_UP.
bool entryUp(RegMgrDaemon* d, const string& address) {
    bool up = false;
    READ_LOCK(d->adapterStatusPathLock, "Adapter Status Path");
    // locate returns the entry with a reference, dropped below. An address without an entry reads
    // as not up.
    if (RegMgrAdapter* e = RegMgrAdapter::locate(address.data())) {
        WRITE_LOCK(*e->lock, "RegMgrAdapter");
        up = e->adapterHeartbeatStatusValue() == HB_UP;
        RELEASE_LOCK(*e->lock, "RegMgrAdapter");
        e->rel_ref(__PRETTY_FUNCTION__);
    }
    RELEASE_LOCK(d->adapterStatusPathLock, "Adapter Status Path");
    return up;
}

}  // namespace

void RegMgrDaemon::statusManagement() {
    const char* fn = "RegMgrDaemon::StatusManagementTimer::IntervalAction";
    // Before any lock of ours: the machines' adapter lists are walked.
    ConfigReadHold config(fn);
    dprintfx(D_COMMAND, "%s entered\n", fn);
    const Settings s = settings();
    const int interval = s.adapter_heartbeat_interval;
    const int retries = s.adapter_heartbeat_retries;
    const SocketFamily f = family();

    WRITE_LOCK(energy_lock, "energy lock");
    const int s3 = s3_enabled;
    RELEASE_LOCK(energy_lock, "energy lock");
    // The request is queued and not waited for: this run judges by the states node_pstate holds
    // when each entry is checked.
    if (s3 != 0) {
        dprintfx(D_DAEMON, "%s: Request power states from resource manager daemon.\n", fn);
        queueResourceManager(new GetPowerStateOutboundTransaction());
    }

    // Held to the end of the run and released on both returns. Inside it the order is status path,
    // then entry, then energy lock; machines are locked under the queue lock, but before the
    // status path.
    WRITE_LOCK(statusChangeQueueLock, "Status Change Queue Lock");
    // The machines are marked from this list after the walk. The filtering below locks a machine
    // first and the status path inside it, so locking a machine during the walk would reverse that
    // order and could deadlock.
    std::vector<std::pair<string, string>> went_down;
    READ_LOCK(adapterStatusPathLock, "Adapter Status Path");
    for (auto& [addr, e] : adapterStatusPath) {
        WRITE_LOCK(*e->lock, "RegMgrAdapter");
        // An entry already down is neither counted nor queued again.
        if (e->adapterHeartbeatStatusValue() == HB_DOWN) {
            RELEASE_LOCK(*e->lock, "RegMgrAdapter");
            continue;
        }
        int missed = e->_missedCount;
        const time_t last = e->_lastHeartbeatTime;
        // Each counted miss moves the deadline one interval further from the last heartbeat. With
        // an interval of 30, a last heartbeat at 1000 and no misses, next is 1030: a run at 1030
        // passes the entry over, one at 1031 counts miss 1 and the deadline becomes 1060. With 3
        // retries, the third miss, after 1090, takes the interface down.
        const time_t next = last + static_cast<time_t>(missed + 1) * interval;
        const time_t now = hbClock();
        dprintfx(D_DAEMON, "HB: Checking status of %s. last %ld; next  %ld; current %ld\n", addr.c_str(),
                 static_cast<long>(last), static_cast<long>(next), static_cast<long>(now));
        if (next >= now) {
            RELEASE_LOCK(*e->lock, "RegMgrAdapter");
            continue;
        }
        bool counts = true;
        const string mname = e->machine() != nullptr ? e->machine()->name() : string("");
        if (s3 != 0) {
            WRITE_LOCK(energy_lock, "energy lock");
            int state = 0;
            // A machine unknown to a filled map is entered with state 0, while an empty map stays
            // empty. Either way state is 0 here and the miss is not counted.
            auto it = node_pstate.find(mname.data());
            if (it != node_pstate.end())
                state = it->second;
            else if (!node_pstate.empty())
                node_pstate[mname.data()] = 0;
            RELEASE_LOCK(energy_lock, "energy lock");
            dprintfx(D_DAEMON, "HB: %s's power state = %d.\n", mname.data(), state);
            counts = !asleep(state);
        }
        if (missed <= retries && counts) e->_missedCount = ++missed;
        dprintfx(D_DAEMON, "HB: %s missed heartbeat; missed %d; max %d\n", addr.c_str(), missed, retries);
        if (missed >= retries && e->adapterHeartbeatStatusValue() != HB_DOWN) {
            // The subnet is told the old status as well as the new one, so this has to come before
            // the entry is overwritten.
            interfaceStatusChangeOnSubnet(e->subnet(f), e->adapterHeartbeatStatusValue(), HB_DOWN);
            e->setAdapterHeartbeatStatusValue(HB_DOWN);
            statusChangeQueue.emplace_back(mname, string(addr.c_str()));
            went_down.emplace_back(mname, string(addr.c_str()));
        }
        RELEASE_LOCK(*e->lock, "RegMgrAdapter");
    }
    RELEASE_LOCK(adapterStatusPathLock, "Adapter Status Path");

    for (const auto& [name, addr] : went_down) {
        QvMachine* m = QvMachine::find_machine(name.data());
        if (m == nullptr) {
            dprintfx(D_ALWAYS, "HB: Machine was not found for hostname %s\n", name.data());
            continue;
        }
        lockMachine(m, fn);
        setMachineAdapterStatus(m, addr, f, HB_DOWN);
        unlockMachine(m, fn);
        m->rel_ref(fn);
    }
    updateDownSubnetList();

    // Nothing above clears the queue, so it may hold changes from before this run; that is why it
    // is tested here and not went_down.
    if (statusChangeQueue.empty()) {
        RELEASE_LOCK(statusChangeQueueLock, "Status Change Queue Lock");
        dprintfx(D_COMMAND, "%s exiting(%d)\n", fn, 1);
        return;
    }
    if (dprintf_flag_is_set(D_DAEMON)) {
        int i = 0;
        for (const auto& [name, addr] : statusChangeQueue)
            dprintfx(D_DAEMON, "HB:%s:: Status change queue entry[%d]: machine=%s ipaddr=%s\n", fn, i++, name.data(),
                     addr.data());
    }
    // A queued interface change does not settle the machine's state: the machine counts as up
    // while at least one usable interface is HB_UP on the status path. With two interfaces and one
    // of them down, it stays HB_UP.
    for (const auto& [name, addr] : statusChangeQueue) {
        dprintfx(D_DAEMON, "HB:%s:: Filtering status change queue; machine = %s ipaddr = %s\n", fn, name.data(),
                 addr.data());
        QvMachine* m = QvMachine::find_machine(name.data());
        if (m == nullptr) continue;
        lockMachine(m, fn);
        bool up = false;
        QvAdapterList::cursor_t c = nullptr;
        for (QvAdapter* a = m->getFirstAdapter(c); a != nullptr && !up; a = m->getNextAdapter(c)) {
            // An aggregate is judged by its managed adapters alone; its own address is not looked
            // up.
            if (a->isKindOf(QV_AggregateAdapterType)) {
                QvAdapterList& l = static_cast<QvAggregateAdapter*>(a)->managedAdapters();
                QvAdapterList::cursor_t mc = nullptr;
                for (QvAdapter* x = l.next(mc); x != nullptr && !up; x = l.next(mc)) {
                    if (!usableInterface(x, f) || !entryUp(this, x->interfaceAddress(f))) continue;
                    dprintfx(D_DAEMON, "HB: Machine (%s) is HB_UP since Interface(%s) is HB_UP\n", name.data(),
                             x->interfaceName().data());
                    up = true;
                }
                continue;
            }
            if (!usableInterface(a, f)) continue;
            dprintfx(D_DAEMON, "HB: checking status of %s\n", a->interfaceAddress(f).data());
            if (entryUp(this, a->interfaceAddress(f))) {
                dprintfx(D_DAEMON, "HB: Machine (%s) is HB_UP since Interface(%s) is HB_UP\n", name.data(),
                         a->interfaceName().data());
                up = true;
            }
        }
        const HeartbeatStatus_t was = m->machineHeartbeatStatusValue();
        // Only HB_UP turns into HB_DOWN, so a machine still HB_UNKNOWN stays so when no interface
        // is up. A machine queued twice finds its status already changed on the second pass, and
        // startd_down is not run for it again.
        if (was == HB_UP && !up) {
            dprintfx(D_DAEMON, "HB: Setting machine %s to HB_DOWN state\n", name.data());
            m->setMachineHeartbeatStatusValue(HB_DOWN);
            if (auto* rm = dynamic_cast<RegMgrMachine*>(m)) rm->startd_down();
            need_update(1);
            forward_startd_update_thread.wakeup();
        } else if (was != HB_UP && up) {
            dprintfx(D_DAEMON, "HB: Setting machine %s to HB_UP state\n", name.data());
            m->setMachineHeartbeatStatusValue(HB_UP);
        }
        unlockMachine(m, fn);
        m->rel_ref(fn);
    }
    // Posted with the queue lock still held: a thread that wakes and takes this lock gets to the
    // queue after the dumps are written.
    statusChangeEvent.post(0);
    RegMgrAdapter::dumpAdapterStatusPath();
    dumpSubnets();
    dumpRegionMachineNames();
    RELEASE_LOCK(statusChangeQueueLock, "Status Change Queue Lock");
    dprintfx(D_COMMAND, "%s exiting(%d)\n", fn, 2);
}
