// Liveness: the timer's pass that marks silent schedds, startds and region
// managers down, the marking itself (the record, the event for the
// registered schedulers and the RAS event), and the list of region managers
// that forward machine data.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "config/MachineTable.h"
#include "config/QvAdapter.h"
#include "config/QvCluster.h"
#include "config/QvRegion.h"
#include "fwork/HostResolver.h"
#include "fwork/RASModule.h"
#include "fwork/RASMsg.h"
#include "job/JobMgrDownRmEvent.h"
#include "job/MachineDownRmEvent.h"
#include "job/MachineUpdateAdapterRmEvent.h"
#include "job/RmEvent.h"
#include "config/MachineLock.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/rmdSchedulerRegistrationManager.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

void queueEvent(RmEvent* e) { ResMgrDaemon::theResMgr->getSchedulerRegistrations().queueLocked(e); }

void postRas(const char* event_id, const char* format, const char* subject, const string& machine) {
    std::shared_ptr<RASModule> ras = RASModule::getDefRASModule();
    if (!ras || !ras->isEnvEnabled()) return;
    auto* msg = new RASMsg(RAS_INFO, nullptr, nullptr, nullptr, nullptr);
    msg->setType(RAS_ERROR);
    msg->setEventID(event_id);
    char text[1024];
    std::snprintf(text, sizeof text, format, machine.data());
    msg->setMessage(text);
    msg->setSubject(subject);
    msg->setNode(machine.data());
    msg->setReporter("%s:%s", HostResolver::localName().data(), "Quarv_resource_mgr");
    ras->printVARDMsg(msg);
    delete msg;
}

// How long ago t was, in the daemon's 32-bit seconds.
int32_t secondsSince(int32_t now, int32_t t) {
    return static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(t));
}

// The active region manager of a region; false when the cluster lacks it
// (logged under the caller's name).
bool activeRegionManager(const string& region, string& active, const char* fn) {
    QvRegion* r = QvCluster::localRegion(region);
    if (r == nullptr) {
        dprintfx(D_ALWAYS, "%s: Cannot find region data for region '%s'. Ignored!\n", fn, region.data());
        return false;
    }
    r->get_activeRegMgr(active);
    r->rel_ref(fn);
    return true;
}

// Every machine record that is current, in name order, each with a
// reference for the caller; visit, under "MachineSync" held for reading,
// decides which ones are kept.
template <class Visit>
void walkCurrentMachines(Visit visit) {
    MachineTable::traverse([&](Machine* mm) {
        auto* m = dynamic_cast<ResMgrMachine*>(mm);
        if (m != nullptr && m->isCurrent()) visit(m);
    });
}

void releaseAll(std::vector<ResMgrMachine*>& machines, const char* fn) {
    for (ResMgrMachine* m : machines) m->rel_ref(fn);
    machines.clear();
}

// An adapter of a machine in a region without a manager: its heartbeat is
// the region's.
void regionDown(QvAdapter* a, SocketFamily family) {
    if (a->interfaceAddress(family).empty() || a->adapterHeartbeatStatusValue() == HB_REGION_DOWN) return;
    a->setAdapterHeartbeatStatusValue(HB_REGION_DOWN);
    a->evaluateAdapterConnectionStatus();
}

}  // namespace

void ResMgrDaemon::schedd_down(ResMgrMachine* m) {
    if (m == nullptr || !m->isSet(ResMgrMachine::SCHEDD_UP)) return;
    dprintfx(D_ALWAYS, "Schedd on machine %s is down\n", m->name().c_str());
    m->clearFlag(ResMgrMachine::SCHEDD_UP);
    m->set_connected(0);
    m->set_schedd_state(scheddDown);
    m->set_time_stamp(static_cast<int>(time(nullptr)));

    dprintfx(D_FULLDEBUG, "Send QVR_JOB_MGR_DOWN_EVENT to all registered processes.\n");
    auto* e = new JobMgrDownRmEvent();
    e->machineName(m->name());
    queueEvent(e);
    postRas("QV001000", "Quarv_schedd on machine %s is down.\n", "Quarv_schedd", m->name());
}

void ResMgrDaemon::startd_down(ResMgrMachine* m) {
    if (m == nullptr || !m->isSet(ResMgrMachine::STARTD_UP)) return;
    m->clearFlag(ResMgrMachine::STARTD_UP);
    m->set_startd_state("Down");

    dprintfx(D_ALWAYS, "Startd on machine %s is down\n", m->name().c_str());
    dprintfx(D_FULLDEBUG, "Send QVR_MACHINE_DOWN_EVENT for machine %s to all registered processes.\n",
             m->name().c_str());
    auto* e = new MachineDownRmEvent();
    e->machineName(m->name());
    queueEvent(e);
    postRas("QV001001", "Quarv_startd on machine %s is down.\n", "Quarv_startd", m->name());
}

void ResMgrDaemon::this_region_manager_down(ResMgrMachine* r) {
    if (r == nullptr) return;
    dprintfx(D_ALWAYS, "Region manager %s is down, mark all the machines reported by this region manager as down.\n",
             r->name().data());
    postRas("QV001003",
            "Region manager %s is down, marking all the machines reported by this region manager as down.\n",
            "Quarv_region_mgr", r->name());
    const char* fn = __PRETTY_FUNCTION__;
    WRITE_LOCK(r->machine_list_of_this_region_lock, "machine_list_of_this_region_lock");
    UiList<ResMgrMachine>::cursor_t c = nullptr;
    for (ResMgrMachine* m = r->machine_list_of_this_region.next(c); m != nullptr;
         m = r->machine_list_of_this_region.next(c)) {
        lockMachine(m, fn);
        m->startd_down();
        unlockMachine(m, fn);
    }
    RELEASE_LOCK(r->machine_list_of_this_region_lock, "machine_list_of_this_region_lock");
}

void ResMgrDaemon::monitor_machines(int interval) {
    const char* fn = __PRETTY_FUNCTION__;
    const int32_t now = static_cast<int32_t>(time(nullptr));
    dprintfx(D_FULLDEBUG, "Entering Monitor Machines interval - %d secs \n", interval);
    QvCluster* cluster = QvConfig::this_cluster;
    const SocketFamily family = cluster ? cluster->internalDaemonSocketFamily() : AfInet;
    const bool regions = cluster != nullptr && cluster->regionCount() > 0;

    // Selection under shared locks only: nothing changes yet.
    std::vector<ResMgrMachine*> daemons;
    std::vector<ResMgrMachine*> region_managers;
    walkCurrentMachines([&](ResMgrMachine* m) {
        lockMachineShared(m, fn);
        const int32_t silent = secondsSince(now, m->get_time_stamp());
        dprintfx(D_FULLDEBUG, "DEBUG resd_machine %s current time - time_stamp %d, update %d \n", m->name().data(),
                 silent, interval);
        if ((m->isSet(ResMgrMachine::CONNECTED) || (!regions && m->isSet(ResMgrMachine::STARTD_UP))) &&
            silent > interval) {
            m->get_ref(fn);
            daemons.push_back(m);
        }
        if (regions && m->isSet(ResMgrMachine::REGMGR_UP) &&
            secondsSince(now, m->get_regmgr_time_stamp()) > interval) {
            m->get_ref(fn);
            region_managers.push_back(m);
        }
        unlockMachine(m, fn);
    });
    if (daemons.empty() && region_managers.empty()) return;

    lockQueues("monitor_machines");
    // The time stamps are compared again under the exclusive lock: a report
    // applied since the selection keeps its daemon up. A schedd marked down
    // here stamps its machine with the current time, so the startd of that
    // machine is found silent only at a later pass.
    bool startd_marked = false;
    for (ResMgrMachine* m : daemons) {
        lockMachine(m, fn);
        if (m->isSet(ResMgrMachine::CONNECTED) && secondsSince(now, m->get_time_stamp()) > interval)
            m->schedd_down();
        if (!regions && m->isSet(ResMgrMachine::STARTD_UP) && secondsSince(now, m->get_time_stamp()) > interval) {
            const PowerStates power = m->PowerFlags();
            if (power == PowerAutoS3 || power == PowerManualS3 || power == PowerStateW2S || power == PowerStateS2W) {
                dprintfx(D_FULLDEBUG, "Energy: %s: leave %s status as STARTD_UP with power state %d.\n", fn,
                         m->name().data(), static_cast<int>(power));
            } else {
                m->startd_down();
                startd_marked = true;
            }
        }
        unlockMachine(m, fn);
    }

    int region_managers_down = 0;
    WRITE_LOCK(region_config_lock, fn);
    for (ResMgrMachine* m : region_managers) {
        dprintfx(D_FULLDEBUG, "%s: Setting region manager on %s to DOWN\n", fn, m->name().data());
        lockMachine(m, fn);
        m->clearFlag(ResMgrMachine::REGMGR_UP);
        const string region = m->getMyRegion();
        unlockMachine(m, fn);

        QvRegion* r = cluster->getRegion(region);
        if (r == nullptr) {
            dprintfx(D_ALWAYS, "%s: Cannot find region data for region '%s'. Ignored!\n", fn, region.data());
            continue;
        }
        string active;
        r->get_activeRegMgr(active);
        if (active == m->name()) {
            ++region_managers_down;
            m->this_region_manager_down();
            r->set_activeRegMgr("None");
        } else {
            dprintfx(D_ALWAYS,
                     "%s: Region Manager %s is being marked down, but it is no longer expected to serve as the "
                     "manager for region %s\n",
                     fn, m->name().data(), region.data());
        }
        r->rel_ref(fn);
    }
    RELEASE_LOCK(region_config_lock, fn);
    unlockQueues("monitor_machines");
    releaseAll(daemons, fn);
    releaseAll(region_managers, fn);

    need_update(1);
    forward_startd_update_thread.wakeup();

    if (region_managers_down > 0) {
        // Every region without a manager, not only the ones just left
        // without one: their machines' adapters are down with the region.
        std::vector<ResMgrMachine*> changed;
        walkCurrentMachines([&](ResMgrMachine* m) {
            lockMachineShared(m, fn);
            const string region = m->getMyRegion();
            unlockMachine(m, fn);
            string active;
            if (!activeRegionManager(region, active, fn) || active != "None") return;
            lockMachine(m, fn);
            QvAdapterList::cursor_t c = nullptr;
            for (QvAdapter* a = m->getFirstAdapter(c); a != nullptr; a = m->getNextAdapter(c)) {
                auto* aggregate =
                    a->isKindOf(QV_AggregateAdapterType) ? dynamic_cast<QvAggregateAdapter*>(a) : nullptr;
                if (aggregate != nullptr) {
                    QvAdapterList& managed = aggregate->managedAdapters();
                    QvAdapterList::cursor_t mc = nullptr;
                    for (QvAdapter* ma = managed.next(mc); ma != nullptr; ma = managed.next(mc))
                        regionDown(ma, family);
                } else {
                    regionDown(a, family);
                }
            }
            unlockMachine(m, fn);
            m->get_ref(fn);
            changed.push_back(m);
        });
        for (ResMgrMachine* m : changed) {
            dprintfx(D_FULLDEBUG, "Send QVR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
                     m->name().data());
            auto* e = new MachineUpdateAdapterRmEvent();
            e->machine(m);
            queueEvent(e);
        }
        releaseAll(changed, fn);
    }

    if (region_managers_down > 0 || startd_marked) {
        need_update(1);
    }
}

void ResMgrDaemon::region_manager_update(ResMgrMachine* m) {
    if (m == nullptr) return;
    const char* fn = __PRETTY_FUNCTION__;
    WRITE_LOCK(active_region_manager_list_lock, fn);
    bool listed = false;
    UiList<ResMgrMachine>::cursor_t c = nullptr;
    for (ResMgrMachine* r = active_region_manager_list.next(c); r != nullptr && !listed;
         r = active_region_manager_list.next(c))
        listed = r == m;
    if (!listed) active_region_manager_list.insert_last(m, c);
    RELEASE_LOCK(active_region_manager_list_lock, fn);
}
