// How the news of a role's holder spreads: the announcements of the role
// daemons started here, the local notifications to this node's daemons, and
// the tree of masters (central manager host -> resource manager hosts ->
// region manager hosts -> nodes), with the direct path to the nodes where
// the next level is older than 220.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvConfigReadLock.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "config/QvRegion.h"
#include "fwork/HostResolver.h"
#include "fwork/TransAction.h"
#include "master/FailoverTransactions.h"
#include "master/Master.h"
#include "thread/Semaphore.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/Vector.h"
#include "util/dprintf.h"

namespace {

constexpr int Corvane = 220;

using MachineSet = std::vector<QvMachine*>;

void makeSet(MachineSet& s) {
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
}

bool inSet(const MachineSet& s, QvMachine* m) { return std::binary_search(s.begin(), s.end(), m); }

void addAll(MachineSet& to, const MachineSet& from) {
    to.reserve(to.size() + from.size());
    for (QvMachine* m : from) to.push_back(m);
    makeSet(to);
}

bool simulator() {
    const char* s = std::getenv("QV_SIMULATOR");
    return s != nullptr && std::strcmp(s, "1") == 0;
}

void appendMachines(const std::vector<string>& names, MachineSet& out) {
    for (const string& n : names)
        if (QvMachine* m = QvMachine::get_machine(n.data())) out.push_back(m);
}

// Waits until every holder has released the barrier, then deletes it. A
// batch may wait for connections that time out: the global thread control
// and the configuration lock the thread holds are given up meanwhile, so
// that neither holds up the other threads (the heartbeats' queues need the
// control, the timers the lock, and a writer queued behind a reader holds
// up every later reader).
void awaitBarrier(Semaphore* barrier) {
    const bool control = Thread::hasControl();
    if (control) Thread::loseControl();
    Semaphore& lock = QvConfigReadLock::processLock();
    const int held = QvConfigReadLock::heldByThisThread(lock);
    for (int i = 0; i < held; ++i) CONFIG_RELEASE_LOCK(lock);
    barrier->p();
    barrier->v();
    delete barrier;
    for (int i = 0; i < held; ++i) CONFIG_READ_LOCK(lock);
    if (control) Thread::gainControl();
}

// In simulator mode nobody waits for a batch: the barrier is handed to a
// thread of its own so that it outlives the notifications holding it.
void disposeBarrier(Semaphore* barrier) {
    if (barrier == nullptr) return;
    std::thread([barrier] { awaitBarrier(barrier); }).detach();
}

Semaphore* newBarrier(size_t holders) { return new Semaphore(0, static_cast<int>(holders)); }

}  // namespace

int Master::oldestRESDVersion() {
    oldest_RESD_version_lock.pr();
    const int v = oldest_RESD_version;
    oldest_RESD_version_lock.v();
    return v;
}

void Master::oldestRESDVersion(int v) {
    if (v == -1) return;
    oldest_RESD_version_lock.p();
    if (oldest_RESD_version == -1 || oldest_RESD_version > v) oldest_RESD_version = v;
    oldest_RESD_version_lock.v();
}

void Master::collectCMNodes(std::vector<QvMachine*>& out) { appendMachines(centralRoles().cm_list, out); }

void Master::collectResdNodes(std::vector<QvMachine*>& out) { appendMachines(centralRoles().resd_list, out); }

void Master::collectRegMgrNodes(QvRegion* region, std::vector<QvMachine*>& out) {
    if (region == nullptr) return;
    Vector<string> managers;
    region->get_region_mgr_list(managers);
    std::vector<string> names;
    for (int i = 0; i < managers.size(); ++i) names.push_back(managers[i]);
    appendMachines(names, out);
}

void Master::sendLocalCMnotifications() {
    std::shared_lock<std::shared_mutex> g(daemon_list_lock);
    for (int slot : {STARTD, SCHEDD, RESD})
        if (hasDaemonRecord(slot) && queueToDaemon(slot, new NotifyStreamCommandOut(RoleKind::CentralManager, Last_known_CM)))
            ++notifications_queued;
}

void Master::sendLocalRESDnotifications() {
    std::shared_lock<std::shared_mutex> g(daemon_list_lock);
    for (int slot : {STARTD, SCHEDD, REGMGR, CM})
        if (hasDaemonRecord(slot) &&
            queueToDaemon(slot, new NotifyStreamCommandOut(RoleKind::ResourceManager, Last_known_RESD)))
            ++notifications_queued;
}

void Master::sendLocalRegMgrnotifications() {
    std::shared_lock<std::shared_mutex> g(daemon_list_lock);
    if (hasDaemonRecord(STARTD) &&
        queueToDaemon(STARTD, new NotifyStreamCommandOut(RoleKind::RegionManager, Last_known_RegMgr)))
        ++notifications_queued;
}

void Master::sendCMnotifications() {
    const char* fn = __PRETTY_FUNCTION__;
    QvMachine* local = QvMachine::get_machine(HostResolver::localName().data());
    MachineSet resd;
    collectResdNodes(resd);
    resd.erase(std::remove(resd.begin(), resd.end(), local), resd.end());
    makeSet(resd);
    Semaphore* barrier = nullptr;
    if (oldestRESDVersion() == -1) {
        if (resd.empty())
            oldestRESDVersion(TransAction::CurrentVersion);
        else
            barrier = newBarrier(resd.size());
    }
    for (QvMachine* m : resd) {
        dprintfx(D_FULLDEBUG, "Notifying %s, that central manager is %s\n", m->name().data(), Last_known_CM.data());
        if (m->queueStreamMaster(new VersionNotifyOut(RoleKind::CentralManager, Last_known_CM, nullptr, barrier)))
            ++notifications_queued;
    }
    MachineSet upper, lower;
    const std::vector<string> cms = centralRoles().cm_list;
    const int mine = cm_role ? cm_role->my_index : 0;
    for (size_t i = 0; i < cms.size(); ++i) {
        QvMachine* m = QvMachine::get_machine(cms[i].data());
        if (m == nullptr || inSet(resd, m)) continue;
        (static_cast<int>(i) > mine ? lower : upper).push_back(m);
    }
    makeSet(upper);
    makeSet(lower);
    for (QvMachine* m : lower) {
        dprintfx(D_FULLDEBUG, "Notifying %s, that central manager is %s\n", m->name().data(), Last_known_CM.data());
        if (m->queueStreamMaster(new NotifyStreamCommandOut(RoleKind::CentralManager, Last_known_CM)))
            ++notifications_queued;
    }
    sendLocalCMnotifications();
    if (simulator()) {
        disposeBarrier(barrier);
        return;
    }
    if (barrier) awaitBarrier(barrier);
    const int v = oldestRESDVersion();
    if (v == -1 || v >= Corvane) {
        forwardCMnotifications();
        return;
    }
    dprintfx(D_ALWAYS, "%s: oldest resd version, %d, is less than corvane, %d.\n", fn, v, Corvane);
    MachineSet exclude = upper;
    addAll(exclude, resd);
    addAll(exclude, lower);
    sendCMnotifyToRegionNodes(exclude, nullptr);
}

void Master::forwardCMnotifications() {
    if (RESD_state == 2) forwardCMnotifyToAllRegions();
    if (RegMgr_state == 2) {
        QvRegion* region = QvCluster::localRegion(myRegionName());
        if (region == nullptr) return;
        MachineSet exclude;
        collectRegMgrNodes(region, exclude);
        collectResdNodes(exclude);
        collectCMNodes(exclude);
        makeSet(exclude);
        sendCMnotifyToRegionNodes(exclude, region);
        region->rel_ref(__PRETTY_FUNCTION__);
    }
}

namespace {

// One thread per region; a region whose thread cannot start is logged and
// left, the others go on.
void startRegionThreads(Master* m, void (*body)(void*, void*), const char* thread_name, const char* failure,
                        const char* fn) {
    QvCluster* cluster = QvConfig::this_cluster;
    if (cluster == nullptr) return;
    Vector<QvRegion*> regions(0, 5);
    cluster->getRegions(regions, fn);
    for (int i = 0; i < regions.size(); ++i) {
        QvRegion* r = regions[i];
        const int rc = Thread::start(Thread::default_attrs, body, m, r, Thread::NO_CONFIG_LOCK_AT_STARTUP, thread_name);
        if (rc < 0) {
            string name;
            r->get_name(name);
            dprintfx(D_ALWAYS, failure, fn, name.data(), rc);
            r->rel_ref(fn);
        }
    }
}

}  // namespace

void Master::forwardCMnotifyToAllRegions() {
    const char* fn = __PRETTY_FUNCTION__;
    if (!myRegionName().empty()) {
        startRegionThreads(this, startFwdCMNotifytoRegion, "Master::startFwdCMNotifytoRegion",
                           "%s: Cannot start thread to forward CM notifications to region %s.  rc = %d\n", fn);
        return;
    }
    MachineSet exclude;
    collectResdNodes(exclude);
    collectCMNodes(exclude);
    makeSet(exclude);
    sendCMnotifyToRegionNodes(exclude, nullptr);
}

void Master::startFwdCMNotifytoRegion(void* master, void* region) {
    auto* m = static_cast<Master*>(master);
    auto* r = static_cast<QvRegion*>(region);
    Semaphore& lock = QvConfigReadLock::processLock();
    CONFIG_READ_LOCK(lock);
    m->forwardCMnotifyToRegion(r);
    CONFIG_RELEASE_LOCK(lock);
    r->rel_ref(__PRETTY_FUNCTION__);
}

void Master::startSendRESDNotifytoRegion(void* master, void* region) {
    auto* m = static_cast<Master*>(master);
    auto* r = static_cast<QvRegion*>(region);
    Semaphore& lock = QvConfigReadLock::processLock();
    CONFIG_READ_LOCK(lock);
    m->sendRESDNotifyToRegion(r);
    CONFIG_RELEASE_LOCK(lock);
    r->rel_ref(__PRETTY_FUNCTION__);
}

void Master::forwardCMnotifyToRegion(QvRegion* region) {
    const char* fn = __PRETTY_FUNCTION__;
    MachineSet managers;
    collectRegMgrNodes(region, managers);
    makeSet(managers);
    MachineSet exclude;
    collectResdNodes(exclude);
    collectCMNodes(exclude);
    makeSet(exclude);
    MachineSet targets;
    for (QvMachine* m : managers)
        if (!inSet(exclude, m)) targets.push_back(m);
    Semaphore* barrier = region->oldestRegMgrVersion() == -1 && !targets.empty() ? newBarrier(targets.size()) : nullptr;
    for (QvMachine* m : targets) {
        dprintfx(D_FULLDEBUG, "Notifying %s, that central manager is %s\n", m->name().data(), Last_known_CM.data());
        if (m->queueStreamMaster(new VersionNotifyOut(RoleKind::CentralManager, Last_known_CM, region, barrier)))
            ++notifications_queued;
    }
    if (barrier) awaitBarrier(barrier);
    const int v = region->oldestRegMgrVersion();
    if (v == -1 || v >= Corvane) return;
    dprintfx(D_ALWAYS, "%s: oldest regmgr version, %d, is less than corvane, %d.\n", fn, v, Corvane);
    addAll(exclude, managers);
    sendCMnotifyToRegionNodes(exclude, region);
}

void Master::sendRESDNotifyToRegion(QvRegion* region) {
    const char* fn = __PRETTY_FUNCTION__;
    MachineSet managers;
    collectRegMgrNodes(region, managers);
    makeSet(managers);
    MachineSet exclude;
    collectResdNodes(exclude);
    makeSet(exclude);
    MachineSet targets;
    for (QvMachine* m : managers)
        if (!inSet(exclude, m)) targets.push_back(m);
    const bool unknown = region->oldestRegMgrVersion() == -1;
    if (unknown && targets.empty()) {
        // Nobody to ask: the region's managers are this system's own.
        region->oldestRegMgrVersion(TransAction::CurrentVersion);
    }
    Semaphore* barrier = unknown && !targets.empty() ? newBarrier(targets.size()) : nullptr;
    for (QvMachine* m : targets) {
        dprintfx(D_FULLDEBUG, "Notifying %s, that resource manager is %s\n", m->name().data(), Last_known_RESD.data());
        if (m->queueStreamMaster(new VersionNotifyOut(RoleKind::ResourceManager, Last_known_RESD, region, barrier)))
            ++notifications_queued;
    }
    if (barrier) awaitBarrier(barrier);
    const int v = region->oldestRegMgrVersion();
    if (v == -1 || v >= Corvane) return;
    dprintfx(D_ALWAYS, "%s: oldest regmgr version, %d, is less than corvane, %d.\n", fn, v, Corvane);
    addAll(exclude, managers);
    sendRESDNotifyToRegionNodes(exclude, region);
}

namespace {

void notifyNodes(Master& master, std::vector<QvMachine*>& exclude, QvRegion* region, RoleKind kind,
                 const string& holder, const char* line) {
    string region_name;
    if (region) region->get_name(region_name);
    for (const string& host : QvConfigReader::stanzaNames(STANZA_MACHINE)) {
        QvMachine* m = QvMachine::get_machine(host.data());
        if (m == nullptr) continue;
        if (region && std::strcmp(m->getMyRegion().data(), region_name.data()) != 0) continue;
        if (inSet(exclude, m)) continue;
        dprintfx(D_FULLDEBUG, line, m->name().data(), holder.data());
        if (m->queueStreamMaster(new NotifyStreamCommandOut(kind, holder))) ++master.notifications_queued;
    }
}

}  // namespace

void Master::sendCMnotifyToRegionNodes(std::vector<QvMachine*>& exclude, QvRegion* region) {
    makeSet(exclude);
    notifyNodes(*this, exclude, region, RoleKind::CentralManager, Last_known_CM,
                "Notifying %s, that central manager is %s\n");
}

void Master::sendRESDNotifyToRegionNodes(std::vector<QvMachine*>& exclude, QvRegion* region) {
    makeSet(exclude);
    notifyNodes(*this, exclude, region, RoleKind::ResourceManager, Last_known_RESD,
                "Notifying %s, that resource manager is %s\n");
}

void Master::sendRESDnotifications() {
    {
        std::shared_lock<std::shared_mutex> g(daemon_list_lock);
        if (hasDaemonRecord(RESD)) {
            if (CM_state == 2) {
                if (queueToDaemon(RESD, new NotifyStreamCommandOut(RoleKind::CentralManager, Last_known_CM)))
                    ++notifications_queued;
            } else {
                send_CM_requests();
            }
        }
    }
    MachineSet upper, lower;
    const std::vector<string> list = centralRoles().resd_list;
    const int mine = resd_role ? resd_role->my_index : 0;
    for (size_t i = 0; i < list.size(); ++i) {
        QvMachine* m = QvMachine::get_machine(list[i].data());
        if (m) (static_cast<int>(i) > mine ? lower : upper).push_back(m);
    }
    makeSet(upper);
    makeSet(lower);
    for (QvMachine* m : lower) {
        dprintfx(D_FULLDEBUG, " Notifying %s, resource manager is %s\n", m->name().data(), Last_known_RESD.data());
        if (m->queueStreamMaster(new NotifyStreamCommandOut(RoleKind::ResourceManager, Last_known_RESD)))
            ++notifications_queued;
    }
    sendLocalRESDnotifications();
    if (simulator()) return;
    if (!myRegionName().empty()) {
        startRegionThreads(this, startSendRESDNotifytoRegion, "Master::startSendRESDNotifytoRegion",
                           "%s: Cannot start thread to forward resource manager notifications to region %s.  rc = %d\n",
                           __PRETTY_FUNCTION__);
        forwardRESDnotifications();
    } else {
        MachineSet exclude = upper;
        addAll(exclude, lower);
        sendRESDNotifyToRegionNodes(exclude, nullptr);
    }
    dprintfx(D_FULLDEBUG, "sendRESDnotifications end\n");
}

void Master::forwardRESDnotifications() {
    if (RegMgr_state != 2) return;
    QvRegion* region = QvCluster::localRegion(myRegionName());
    if (region == nullptr) return;
    MachineSet exclude;
    collectRegMgrNodes(region, exclude);
    collectResdNodes(exclude);
    makeSet(exclude);
    sendRESDNotifyToRegionNodes(exclude, region);
    region->rel_ref(__PRETTY_FUNCTION__);
}

void Master::sendRegMgrnotifications() {
    {
        std::shared_lock<std::shared_mutex> g(daemon_list_lock);
        if (hasDaemonRecord(REGMGR)) {
            if (RESD_state == 2) {
                if (queueToDaemon(REGMGR, new NotifyStreamCommandOut(RoleKind::ResourceManager, Last_known_RESD)))
                    ++notifications_queued;
            } else {
                send_RESD_requests();
            }
        }
    }
    const string region_name = myRegionName();
    QvRegion* region = QvCluster::localRegion(region_name);
    if (region == nullptr) return;
    Vector<string> names;
    region->get_region_mgr_list(names);
    string manager_text, machine_text;
    const bool traced = dprintf_flag_is_set(D_FULLDEBUG);
    if (traced) {
        for (int i = 0; i < names.size(); ++i) {
            if (i) manager_text += ",";
            manager_text += names[i];
        }
        machine_text = manager_text;
    }
    std::vector<Machine*> managers;
    for (int i = 0; i < names.size(); ++i) managers.push_back(Machine::find_machine(names[i].data(), 1));
    const int mine = regmgr_role ? regmgr_role->my_index : 0;
    for (int i = mine + 1; i < static_cast<int>(managers.size()); ++i) {
        if (managers[i] == nullptr) {
            dprintfx(D_ALWAYS, "%s is not a known machine; it is not notified.\n", names[i].data());
            continue;
        }
        dprintfx(D_FULLDEBUG, "Notifying %s, region manager is %s\n", managers[i]->name().data(),
                 Last_known_RegMgr.data());
        if (managers[i]->queueStreamMaster(new NotifyStreamCommandOut(RoleKind::RegionManager, Last_known_RegMgr)))
            ++notifications_queued;
    }
    sendLocalRegMgrnotifications();
    if (!simulator()) {
        for (const string& host : QvConfigReader::stanzaNames(STANZA_MACHINE)) {
            QvMachine* m = QvMachine::get_machine(host.data());
            if (m == nullptr || std::strcmp(m->getMyRegion().data(), region_name.data()) != 0) continue;
            if (std::find(managers.begin(), managers.end(), static_cast<Machine*>(m)) != managers.end()) continue;
            dprintfx(D_FULLDEBUG, "Notifying %s, that region manager is %s\n", m->name().data(),
                     Last_known_RegMgr.data());
            if (m->queueStreamMaster(new NotifyStreamCommandOut(RoleKind::RegionManager, Last_known_RegMgr)))
                ++notifications_queued;
            if (traced) {
                machine_text += ",";
                machine_text += m->name();
            }
        }
        dprintfx(D_FULLDEBUG, "REGION: region=%s,active_region_manager=%s,region_manager_list=[%s],machine_list=[%s]\n",
                 region_name.data(), Last_known_RegMgr.data(), manager_text.data(), machine_text.data());
    }
    for (Machine* m : managers)
        if (m) m->rel_ref(__PRETTY_FUNCTION__);
    region->rel_ref(__PRETTY_FUNCTION__);
}
