// S3 capability, energy awareness and the 246 forwarding. Node power lives
// in ResMgrDaemonPower*.cpp and ResMgrDaemonS3List.cpp, capping in
// ResMgrDaemonCapping.cpp, the database work in ResMgrDaemonDatabase.cpp.
#include <cstdlib>

#include "config/MachineTable.h"
#include "config/QvCluster.h"
#include "config/QvConfigReadLock.h"
#include "fwork/CentralRoles.h"
#include "fwork/Machine.h"
#include "energy/QvEnergyTag.h"
#include "resmgr/PowerPolicyManagerList.h"
#include "resmgr/PowerPolicyQueue.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/SendEnergyAwareInfoOutboundTransaction.h"
#include "sdo/stream/Datum.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

// Tags and coefficient records never travel as vectors of this daemon.
template <>
int route_vector(QvStream& /*s*/, Vector<QvEnergyTag*>& /*v*/) {
    return 0;
}
template <>
int route_vector(QvStream& /*s*/, Vector<datum>& /*v*/) {
    return 0;
}

bool ResMgrDaemon::S3Capable(string node, QvMachine* machine) {
    if (!_s3_support) return false;
    QvMachine* m = machine;
    QvMachine* held = nullptr;
    if (m == nullptr) m = held = QvMachine::find_machine(node.data());
    if (m == nullptr) return false;
    const bool compute = m->startd_runs_here() != 0 && m->schedd_runs_here() == 0;
    if (held != nullptr) held->rel_ref(__PRETTY_FUNCTION__);
    if (!compute) return false;
    // The central, resource and region manager hosts always stay up.
    QvCluster* cluster = QvConfig::this_cluster;
    const CentralRoles roles = cluster != nullptr ? cluster->roles() : QvNetProcess::centralRoles();
    for (const string& h : roles.cm_list)
        if (Machine::nameCompare(h.data(), node.data()) == 0) return false;
    for (const string& h : roles.resd_list)
        if (Machine::nameCompare(h.data(), node.data()) == 0) return false;
    return cluster == nullptr || !cluster->isRegionManagerHost(node);
}

void ResMgrDaemon::clear_coefficients(Vector<datum>& records) {
    for (int i = 0; i < records.size(); ++i) {
        datum& d = records[i];
        if (d.dsize > 0) std::free(d.dptr);
        d.dptr = nullptr;
        d.dsize = 0;
    }
    records.clear();
}

void ResMgrDaemon::set_machines_energy_aware(int on) {
    // The walk holds MachineSync for reading; each machine is changed under its own lock.
    MachineTable::traverse([&](Machine* m) {
        auto* q = dynamic_cast<QvMachine*>(m);
        if (q == nullptr) return;
        q->objectLock().p();
        handle_mach_energy_aware(q, on);
        q->objectLock().v();
    });
}

void ResMgrDaemon::handle_mach_energy_aware(QvMachine* machine, int on) {
    if (machine == nullptr || !machine->isCurrent() || !machine->startd_runs_here()) return;
    if (machine->name() == "default" || machine->energy_aware_enabled() == on) return;
    machine->set_energy_aware_enabled(on);
}

void ResMgrDaemon::forwardEnergyAwareInfo() {
    dprintfx(D_FULLDEBUG, "Enter %s\n", __PRETTY_FUNCTION__);
    dprintfx(D_FULLDEBUG, "%s: Forwarding energy aware info to central manager daemon.\n", __PRETTY_FUNCTION__);
    // The cluster object is taken under the configuration lock: a reread
    // replaces it and lets the old one go. A caller of a reread holds the
    // lock already; any other holds nothing a reread takes after it.
    Semaphore& lock = QvConfigReadLock::processLock();
    const bool held = QvConfigReadLock::heldByThisThread(lock) != 0;
    if (!held) CONFIG_READ_LOCK(lock);
    auto* t = new SendEnergyAwareInfoOutboundTransaction(QvConfig::this_cluster);
    if (!held) CONFIG_RELEASE_LOCK(lock);
    queueCollector(t);
    dprintfx(D_FULLDEBUG, "Leave %s\n", __PRETTY_FUNCTION__);
}

