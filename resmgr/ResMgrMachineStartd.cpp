// The startd's reports applied to the machine record: its state, its group
// instance, its consumable resources and its power state.
#include <cstdlib>
#include <ctime>

#include "config/QvCluster.h"
#include "config/QvMachineGroup.h"
#include "config/QvMachineGroupInstance.h"
#include "config/MachineGroupInstanceReport.h"
#include "fwork/AllCommands.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/QvNetProcess.h"
#include "fwork/RouteDaemon.h"
#include "job/MachineConfigRmEvent.h"
#include "job/MachineUpdateRmEvent.h"
#include "job/RmEvent.h"
#include "resmgr/NodeEnergyData.h"
#include "resmgr/PowerTransactions.h"
#include "config/MachineLock.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/StartdRegionTransactions.h"
#include "resmgr/rmdSchedulerRegistrationManager.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

// The command of the transaction the calling thread runs; 0 outside one.
int currentCommand() {
    // The mask drops the top byte of the route flag: 0x12000034 gives 0x34.
    Thread* t = Thread::getThread();
    TransAction* tx = t != nullptr ? t->transaction : nullptr;
    return tx != nullptr ? static_cast<int>(tx->routeFlag() & 0x00FFFFFF) : 0;
}

// POWERINIT is read as minutes and returned as seconds: "5" gives 300. Unset, empty, non-numeric,
// zero and negative values give 0, which means no delay.
int powerInitDelaySeconds() {
    const char* v = std::getenv("POWERINIT");
    if (v == nullptr || *v == '\0') return 0;
    int minutes = std::atoi(v);
    return minutes > 0 ? minutes * 60 : 0;
}

// A resource of the machine whose value may follow the startd's report.
void resetResource(QvResource* r, const char* name, int64_t admin, int64_t wanted) {
    // A negative reading changes nothing, so the resource keeps its present value.
    if (wanted < 0) return;
    // The smaller of the two wins: with an admin value of 8192, a report of 16384 gives 8192 and a
    // report of 4096 gives 4096. The comparison is unsigned, so a negative admin value counts as
    // very large and the report is taken.
    int64_t v = static_cast<uint64_t>(wanted) < static_cast<uint64_t>(admin) ? wanted : admin;
    const int64_t current = static_cast<int64_t>(r->initial());
    if (v == current) return;
    dprintfx(D_FULLDEBUG,
             "WLM(startdInfo): %s initial value %lld is different with Startd reported value. Resetting to %lld.\n",
             name, static_cast<long long>(current), static_cast<long long>(v));
    r->gotResourcesFromStartd(static_cast<uint64_t>(v));
}


}  // namespace

int ResMgrMachine::receive_machine_group_instance(QvStream& s) {
    return receiveMachineGroupInstance(*this, s, __PRETTY_FUNCTION__);
}

// Serves two callers. For the startd's own report it takes the machine lock and reads the group
// instance and then the machine from the stream. For a forwarded report, called from
// verify_content, the machine is already decoded, so the stream is not read and the lock is
// neither taken nor released here. Both then settle the power state, mark the startd up or down,
// choose an event and adjust the resources. Returns 0 when the startd's own report can't be read
// or has no group.
int ResMgrMachine::startdInfo(QvStream& s) {
    const char* fn = __PRETTY_FUNCTION__;
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    dprintfx(D_FULLDEBUG | D_MACHINE, "STARTD update for \"%s\"\n", name().data());
    const bool forwarded = currentCommand() == ForwardStartdInfoTransaction;
    int result = 1;
    int prev_configtime = 0;
    if (forwarded) {
        attach_machine_group_instance();
        prev_configtime = get_startd_configtime();
    } else {
        lockMachine(this, fn);
        result = receive_machine_group_instance(s);
        QvMachineGroupInstance* gi = get_machine_group_instance(fn);
        if (gi == nullptr) {
            // Refused whole, as a report with no group.
            if (result) dprintfx(D_ALWAYS, "QvMachineGroupInstance for %s is NULL.\n", name().data());
            unlockMachine(this, fn);
            return 0;
        }
        // Only the presence of the group instance matters here, so the reference is dropped at
        // once, before the test of result that may return.
        gi->rel_ref(fn);
        if (!result) {
            unlockMachine(this, fn);
            return 0;
        }
        // Must be read before the route below overwrites it; the comparison further down uses it
        // to tell a changed configuration from a plain update.
        prev_configtime = get_startd_configtime();
        Element* me = this;
        result = s.route(me);
        if (!result) {
            dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", name().data());
            unlockMachine(this, fn);
            return 0;
        }
    }

    const string policy = get_power_management_policy();
    // Kept because start_time_stamp is overwritten on a first report and again further down, while
    // the PowerError branch needs the value from before this report.
    const int prev = start_time_stamp;
    PowerStates ps = PowerFlags();
    // True only with a daemon object, which is why the S3 branches below use d without testing it.
    const bool s3 = d != nullptr && d->S3Capable(name(), this);
    bool changed = false;
    PowerStates report = PowerWorking;

    // Runs until STARTD_REPORTED is set a few lines down, so that flag must not be set before this
    // block.
    if (!isSet(STARTD_REPORTED)) {
        start_time_stamp = get_startd_up_time();
        dprintfx(D_FULLDEBUG, "Energy: set startd start time %d.\n", start_time_stamp);
        if (s3) {
            // A reporting startd shows that the node is running, so off or unknown can't stand.
            // The local ps is changed with the stored flag because the branches below test ps.
            if (ps == PowerOff || ps == PowerUnknown) {
                PowerFlags(PowerWorking);
                dprintfx(D_FULLDEBUG,
                         "Energy: set startd power state to working at the first update, update cm later.\n");
                changed = true;
                ps = PowerWorking;
            }
            const int delay = powerInitDelaySeconds();
            // Policy "all" is left out here because the PowerWorking branch below adds such nodes,
            // and "off" is not checked. With POWERINIT at 5 and a daemon started at 1000, a first
            // report at 1200 is too early and one at 1300 adds the node.
            if (policy != "all" && policy != "off" && time(nullptr) - d->resd_start_time >= delay) {
                dprintfx(D_FULLDEBUG, "Energy: add %s into policy check list after %d seconds.\n", name().data(),
                         delay);
                d->addNodePolicyChkList(name());
            }
        }
    }
    dprintfx(D_FULLDEBUG, "Energy: recv startd start time %d, pre-start time %d\n", get_startd_up_time(),
             start_time_stamp);
    setFlag(STARTD_REPORTED);
    set_time_stamp(static_cast<int>(time(nullptr)));
    scrubAdapterList();

    if (!s3) {
        // A node without S3 support can't keep a managed power state, so these three fall back to
        // unknown and the central manager is told so. An already unknown state is left alone and
        // sends nothing.
        if (ps == PowerOff || ps == PowerError || ps == PowerWorking) {
            PowerFlags(PowerUnknown);
            dprintfx(D_FULLDEBUG, "Energy: set startd power state to init state(unknown), update cm later.\n");
            changed = true;
            report = PowerUnknown;
        }
    } else {
        // Reached when a node that has reported before becomes S3 capable; on a first report the
        // block above has already turned unknown into working.
        if (ps == PowerUnknown) {
            PowerFlags(PowerWorking);
            dprintfx(D_FULLDEBUG,
                     "Energy: set startd power state from unknown to working as this node is S3 capable now.\n");
            changed = true;
            ps = PowerWorking;
        }
        if (ps == PowerWorking) {
            if (policy == "all") {
                dprintfx(D_FULLDEBUG, "Energy: add %s with policy all into policy check list.\n", name().data());
                d->addNodePolicyChkList(name());
            }
        } else if (ps == PowerError) {
            // An unchanged up time means the same startd is still running, so the error stands; a
            // new one means it was restarted and the error is cleared. With 1000 stored, a report
            // of 1000 sets the startd down and a report of 1500 sets the power state to working.
            if (get_startd_up_time() == prev) {
                // The test of startd_state() below sees this value, so the machine goes through
                // the down path in this same report.
                set_startd_state("Down");
                dprintfx(D_FULLDEBUG, "%s: Energy: Set startd down as the power state is error, flag=%d\n",
                         name().data(), static_cast<int>(status_flags & STARTD_UP));
            } else {
                PowerFlags(PowerWorking);
                dprintfx(D_FULLDEBUG, "%s: Energy: Set power state from error to working, flag=%d, update CM later.\n",
                         name().data(), static_cast<int>(status_flags & STARTD_UP));
                dprintfx(D_FULLDEBUG, "Energy: add %s into policy check list.\n", name().data());
                d->addNodePolicyChkList(name());
                changed = true;
            }
        }
    }
    // Stored only after the comparison with prev, ready for the next report's comparison.
    start_time_stamp = get_startd_up_time();

    // Stays null when the startd is down, so no machine event is queued from here in that case.
    RmEvent* event = nullptr;
    if (startd_state() == "Down") {
        // A node asleep or changing between working and sleep is expected to look down. If it was
        // up it stays up and is shown as Idle, instead of being marked down by startd_down().
        if (ps == PowerAutoS3 || ps == PowerManualS3 || ps == PowerStateW2S || ps == PowerStateS2W) {
            if (isSet(STARTD_UP)) {
                dprintfx(D_FULLDEBUG, "Energy: %s: leave %s status as STARTD_UP with power state %d.\n", fn,
                         name().data(), static_cast<int>(ps));
                set_startd_state("Idle");
            }
        } else {
            startd_down();
        }
    } else {
        if (d != nullptr && d->EnergyCappingOn()) applyCappingReadings(ps);
        // A startd that was not up gets a config event whatever its configuration time. One
        // already up gets it only when the time changed: 100 before and 120 now is a config event,
        // 100 and 100 an update event.
        bool config_event = true;
        if (!isSet(STARTD_UP)) {
            setFlag(STARTD_UP);
            if (d != nullptr) d->add_startd_node(this);
            dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", name().data());
        } else {
            config_event = get_startd_configtime() != prev_configtime;
        }
        if (config_event) {
            dprintfx(D_FULLDEBUG, "Send QVR_MACHINE_CONFIG_EVENT for machine %s to all registered processes.\n",
                     name().data());
            auto* e = new MachineConfigRmEvent();
            e->machine(this);
            event = e;
        } else {
            dprintfx(D_FULLDEBUG, "Send QVR_MACHINE_UPDATE_EVENT for machine %s to all registered processes.\n",
                     name().data());
            auto* e = new MachineUpdateRmEvent();
            e->machine(this);
            event = e;
        }
        // The group instance is locked while the machine is being worked on, so the order is
        // machine first, then group instance. The reference from get_machine_group_instance is
        // dropped after the unlock.
        if (refreshMachine()) {
            if (QvMachineGroupInstance* gi = get_machine_group_instance(fn)) {
                WRITE_LOCK(gi->objectLock(), gi->name().data());
                gi->setChangeBits();
                RELEASE_LOCK(gi->objectLock(), gi->name().data());
                gi->rel_ref(fn);
            }
        }
        applyStartdResources();
    }

    // A forwarded report leaves the lock to its caller. For the startd's own report the event and
    // the power update below are queued after the release, so queueing does not happen under the
    // machine lock taken here.
    if (!forwarded) unlockMachine(this, fn);
    if (event != nullptr) StartdReportSteps::queueEvent(event);

    // Set by each branch above that changed the stored power state. The report value is
    // PowerWorking unless the node fell back to unknown.
    if (changed && d != nullptr) {
        Vector<string> nodes(0, 5);
        nodes.insert(name());
        auto* t = new ChgPowerStateRetCodeOutboundTransaction(nodes, static_cast<int>(report), string());
        dprintfx(D_FULLDEBUG, "%s: Update CM with %s latest power state %d.\n", fn, name().data(),
                 static_cast<int>(report));
        d->queueNegotiator(t);
    }
    return result;
}

// Needs a daemon object: startdInfo calls it only after testing for one and for capping being on.
void ResMgrMachine::applyCappingReadings(PowerStates ps) {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    const double ac = get_ac_energy(), dc = get_dc_energy();
    dprintfx(D_FULLDEBUG, "startdInfo: capping: %s: AC = %f, DC = %f, eng_flag = %d\n", name().data(), ac, dc,
             energy_aware_enabled());
    // A node that is working no longer belongs among the sleeping ones. The size test skips the
    // call when the list is empty.
    if (d->S3nodelist.size() > 0 && ps == PowerWorking) d->removeFromS3List(name());
    // The header is a record of the capping data: traced under capping_lock.
    WRITE_LOCK(d->capping_lock, "startdInfo");
    dprintfx(D_FULLDEBUG, "get the header pointer %p\n", static_cast<void*>(d->queue_header));
    d->displayHeader(d->queue_header);
    NodeEnergyData* node = d->updateNodeEnergy(name(), ac, dc, 0);
    // The running total, the node's entry in the update list and the header are changed under one
    // hold of capping_lock, so they stay in step with the node's record.
    d->updated_aceng += ac;
    d->addNodeToUpdateList(name());
    d->updateEngHeader(ac, dc);
    // The values are copied while capping_lock keeps the record alive.
    host_energy e;
    if (node != nullptr) {
        node->lockRead();
        node->printNodeData();
        e = node->_energy;
        node->unlock();
    }
    d->displayHeader(d->queue_header);
    RELEASE_LOCK(d->capping_lock, "startdInfo");
    // Without a node record, e holds no readings and must not reach the accumulated attributes.
    if (node == nullptr) return;
    // Each accumulated attribute takes its own kind's total.
    if (ac_energy_accu() != e.ac_eng_accu) set_ac_energy_accu(e.ac_eng_accu);
    if (dc_energy_accu() != e.dc_eng_accu) set_dc_energy_accu(e.dc_eng_accu);
}

// Works in two parts. A ConsumableCpus value that is to come from the startd is set first, whether
// or not resources are enforced. Then, for resources that are enforced, the value becomes the
// smaller of the administrator's value and the reported one.
void ResMgrMachine::applyStartdResources() {
    const int ncpus = cpus();
    QvResource* cpu = getResource("ConsumableCpus", 0);
    if (resourcesFromStartd() && cpu != nullptr && cpu->getResourcesFromStartd()) {
        dprintfx(D_FULLDEBUG,
                 "WLM(startdInfo): The ALL reserved word was specified. Setting initial resource value for "
                 "ConsumableCpus to %d.\n",
                 ncpus);
        dprintfx(D_FULLDEBUG, "WLM(startdInfo): ConsumableCpus(ALL) initial value= %d , Startd Reported value =%d \n",
                 0, ncpus);
        cpu->gotResourcesFromStartd(static_cast<uint64_t>(ncpus));
        // The limit moves with the resource, or the enforcement step below would pull it back.
        // With 16 processors and a saved value of 0, the smaller of the two would reset the
        // resource to 0.
        admin_consumable_cpu = ncpus;
    }
    QvCluster* cluster = QvConfig::this_cluster;
    // Enforcement must be on for both the cluster and this machine; each resource is then also
    // tested by name.
    if (cluster == nullptr || !cluster->enforceResources() || !enforceResources()) return;
    if (cpu != nullptr && cluster->enforcesResource("ConsumableCpus")) {
        // With an admin value of 8, a report of 4 gives 4 and a later report of 16 gives 8. The
        // casts make a negative admin value very large, so the reported count is used.
        const uint32_t fresh = static_cast<uint32_t>(admin_consumable_cpu) < static_cast<uint32_t>(ncpus)
                                   ? static_cast<uint32_t>(admin_consumable_cpu)
                                   : static_cast<uint32_t>(ncpus);
        const int32_t current = static_cast<int32_t>(cpu->initial());
        if (static_cast<int32_t>(fresh) != current) {
            dprintfx(D_FULLDEBUG,
                     "WLM(startdInfo): ConsumableCpus current value %d is different with the actual available value "
                     "Startd reported. Resetting to %d.\n",
                     current, static_cast<int>(fresh));
            cpu->gotResourcesFromStartd(fresh);
        }
    }
    if (QvResource* r = getResource("ConsumableMemory", 0); r != nullptr && cluster->enforcesResource("ConsumableMemory")) {
        // The cluster's setting decides whether the total or the plain real memory figure is
        // compared with the administrator's value.
        const int64_t fresh = cluster->memoryMeasureTotal() ? total_real_memory() : real_memory();
        dprintfx(D_FULLDEBUG, "WLM(startdInfo): ConsumableMemory admin_value=%lld, current_value=%lld, new_value=%lld\n",
                 static_cast<long long>(admin_consumable_memory), static_cast<long long>(r->initial()),
                 static_cast<long long>(fresh));
        resetResource(r, "ConsumableMemory", admin_consumable_memory, fresh);
    }
    if (QvResource* r = getResource("ConsumableVirtualMemory", 0);
        r != nullptr && cluster->enforcesResource("ConsumableVirtualMemory")) {
        int64_t fresh = total_real_memory();
        if (swap_space() > 0) {
            // Swap space is divided by 1024 to match the memory figure: 8192 of memory and 2097152
            // of swap give 8192 + 2048 = 10240. The division drops any remainder, and zero or
            // negative swap leaves memory alone.
            fresh = total_real_memory() + swap_space() / 1024;
            dprintfx(D_FULLDEBUG, "WLM(startdInfo): total real memory+large page(%lld) swap space(%lld) \n",
                     static_cast<long long>(total_real_memory()), static_cast<long long>(swap_space()));
        } else {
            dprintfx(D_FULLDEBUG, "WLM(startdInfo): total real memory+large page(%lld)\n",
                     static_cast<long long>(total_real_memory()));
        }
        dprintfx(D_FULLDEBUG,
                 "WLM(startdInfo): ConsumableVirtualMemory admin_value=%lld, current_value=%lld, new_value=%lld\n",
                 static_cast<long long>(admin_consumable_virtual_memory), static_cast<long long>(r->initial()),
                 static_cast<long long>(fresh));
        resetResource(r, "ConsumableVirtualMemory", admin_consumable_virtual_memory, fresh);
    }
    if (QvResource* r = getResource("ConsumableLargePageMemory", 0);
        r != nullptr && cluster->enforcesResource("ConsumableLargePageMemory")) {
        // The shift divides by 1048576: a page size of 16777216 and a count of 10 give 167772160,
        // which becomes 160.
        const int64_t fresh = (large_page_size() * large_page_count()) >> 20;
        dprintfx(D_FULLDEBUG,
                 "WLM(startdInfo): ConsumableLargePageMemory admin_value=%lld, current_value=%lld, new_value=%lld\n",
                 static_cast<long long>(admin_consumable_large_page_memory), static_cast<long long>(r->initial()),
                 static_cast<long long>(fresh));
        resetResource(r, "ConsumableLargePageMemory", admin_consumable_large_page_memory, fresh);
    }
}

// Does the work of a forwarded startd report once the base class has accepted the decoded machine.
// For other commands, or when the base check fails, its result is passed on with nothing done.
int ResMgrMachine::verify_content() {
    const int r = QvMachine::verify_content();
    if (r == 0 || currentCommand() != ForwardStartdInfoTransaction) return r;
    // Both the attribute and its change bit are needed, so a value left from an earlier report
    // does not queue the adapters again.
    if (refreshAdapterList() != 0 && changeBitIsSet(QV_VarRefreshAdapterList)) {
        dprintfx(D_ALWAYS, "Receive forward startd transaction with full adapter info for startd %s.\n", name().data());
        queueLocal(new SendAllAdaptersLocalTransaction(this, nullptr));
    }
    Thread* t = Thread::getThread();
    TransAction* tx = t != nullptr ? t->transaction : nullptr;
    // Null when there is no transaction, no peer, or a peer of another type. The report is still
    // applied then, but the region manager stays as it was.
    auto* R = dynamic_cast<ResMgrMachine*>(tx != nullptr ? tx->peerMachine() : nullptr);
    dprintfx(D_FULLDEBUG, "Receive forward startd transaction from %s for startd %s.\n",
             R != nullptr ? R->name().data() : "", name().data());
    // Together with STARTD_REPORTED, set by startdInfo below, this lets enableRoute pass the
    // machine on to the central manager.
    setFlag(ACTIVE);
    {
        // A stream with no descriptor is enough because startdInfo makes the same command test and
        // takes its forwarded branch, which reads nothing from it.
        QvStream none(static_cast<FileDesc*>(nullptr), NetRecordStream::timeout_interval);
        startdInfo(none);
    }
    // A report from the known region manager changes no list. For a new one the machine leaves the
    // old list before it joins the new one, so it is not in both, and the two list locks are taken
    // one after the other, not nested.
    if (R != nullptr && R != my_region_manager) {
        if (my_region_manager != nullptr) my_region_manager->remove_from_machine_list_of_this_region(this);
        dprintfx(D_ALWAYS, "Machine %s is now under region manager %s.\n", name().data(), R->name().data());
        my_region_manager = R;
        R->add_to_machine_list_of_this_region(this);
    }
    return r;
}

// The lock covers only the insertion; the trace comes after the release. A null machine is
// ignored. The caller sets my_region_manager, which this method does not touch.
void ResMgrMachine::add_to_machine_list_of_this_region(ResMgrMachine* m) {
    if (m == nullptr) return;
    WRITE_LOCK(machine_list_of_this_region_lock, "machine_list_of_this_region_lock");
    UiLink<ResMgrMachine>* c = nullptr;
    machine_list_of_this_region.insert_last(m, c);
    RELEASE_LOCK(machine_list_of_this_region_lock, "machine_list_of_this_region_lock");
    dprintfx(D_ALWAYS, "%s: Adding machine %s to region manager %s\n", __PRETTY_FUNCTION__, m->name().data(),
             name().data());
}

// Takes out the link only; the machine record lives on and my_region_manager is left to the
// caller.
void ResMgrMachine::remove_from_machine_list_of_this_region(ResMgrMachine* m) {
    if (m == nullptr) return;
    WRITE_LOCK(machine_list_of_this_region_lock, "machine_list_of_this_region_lock");
    UiLink<ResMgrMachine>* c = nullptr;
    machine_list_of_this_region.delete_elem(m, c);
    RELEASE_LOCK(machine_list_of_this_region_lock, "machine_list_of_this_region_lock");
    dprintfx(D_ALWAYS, "%s: Removing machine %s from region manager %s\n", __PRETTY_FUNCTION__, m->name().data(),
             name().data());
}
