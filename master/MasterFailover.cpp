// The master's three fail-over roles: their initialisation from the
// configuration, their timers, the role daemons' start and stop, and the
// thin entries (cm_heartbeat and its twins) over the role's state machine.
#include <ctime>
#include <string>
#include <memory>

#include "config/QvCluster.h"
#include "config/QvConfigReadLock.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "config/QvRegion.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/RASModule.h"
#include "fwork/RASMsg.h"
#include "master/DaemonProcess.h"
#include "master/FailoverTransactions.h"
#include "master/Master.h"
#include "master/RoleRecordFile.h"
#include "util/DebugFlags.h"
#include "util/HolvikErrorLog.h"
#include "util/Vector.h"
#include "util/dprintf.h"

namespace {

// The master's side of a role.
class MasterRoleActions : public RoleActions {
public:
    MasterRoleActions(Master& m, RoleKind kind) : m_(m), kind_(kind) {}

    time_t now() override { return m_.failover_clock ? m_.failover_clock() : std::time(nullptr); }
    string localName() override { return HostResolver::localName(); }
    void exclusive(const std::function<void()>& fn) override { withConfigWriteLock(fn); }
    int validateDaemon(int slot) override {
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(slot);
        if (d == nullptr) return -1;
        d->get_ref(__PRETTY_FUNCTION__);
        const int rc = d->validate();
        d->rel_ref(__PRETTY_FUNCTION__);
        return rc;
    }
    void startDaemon(int slot) override { m_.startRoleDaemon(slot); }
    void stopDaemon(int slot) override { m_.stopRoleDaemon(slot); }
    bool hasDaemonRecord(int slot) override {
        std::shared_lock<std::shared_mutex> g(m_.daemon_list_lock);
        return m_.hasDaemonRecord(slot);
    }
    string daemonProgram(int slot) override {
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(slot);
        if (d == nullptr) return string();
        d->get_ref(__PRETTY_FUNCTION__);
        d->configParms();
        string program = d->_executable;
        d->rel_ref(__PRETTY_FUNCTION__);
        return program;
    }
    void errorLog(uint32_t id, const string& text) override { HolvikErrorLog(id, "%s", text.data()); }
    void mail(const char* subject, const string& text, int lines) override {
        m_.mail_to_admin(string(subject), text, lines);
    }
    void rasDown(const char* event, const string& message, const string& host) override {
        std::shared_ptr<RASModule> ras = RASModule::getDefRASModule();
        if (!ras || !ras->isEnvEnabled()) return;
        RASMsg msg(RAS_ERROR, "Quarv_negotiator", nullptr, message.data());
        msg.setEventID(event);
        msg.setNode(host.data());
        msg.setReporter("%s:%s", host.data(), "Quarv_master");
        ras->printVARDMsg(&msg);
    }
    void setTimerSeconds(int seconds) override {
        if (FailoverTimer* t = timer()) t->update_interval(seconds * 1000);
    }
    void scheddHostTimer(int ms) override { m_.theScheddHostTimer.update_interval(ms); }
    void sendHeartbeat(int command, const string& host) override {
        withMachine(host, [&](Machine* mc) { mc->queueDgramMaster(new FailoverHeartbeatOut(command, SockDgram)); });
    }
    void sendRequest(int command, const string& host) override {
        withMachine(host, [&](Machine* mc) { mc->queueStreamMaster(new FailoverRequestOut(command)); });
    }
    void sendRetiring(int command, const string& host) override {
        withMachine(host, [&](Machine* mc) { mc->queueStreamMaster(new FailoverRetiringOut(command)); });
    }
    void answerRequest(const string& host, const string& holder) override {
        withMachine(host, [&](Machine* mc) {
            if (mc->queueStreamMaster(new NotifyStreamCommandOut(kind_, holder))) ++m_.notifications_queued;
        });
    }
    void holderChanged(const string& host) override {
        switch (kind_) {
        case RoleKind::CentralManager:
            m_.cmChange(host);
            write_cm_rec(m_.LogDir, host);
            break;
        case RoleKind::ResourceManager:
            m_.resdChange(host);
            write_resd_rec(m_.LogDir, host);
            break;
        case RoleKind::RegionManager:
            m_.regmgrChange(host);
            write_regmgr_rec(m_.LogDir, host);
            break;
        }
    }
    void removeRecord() override {
        RoleRecordFile::remove(m_.LogDir, static_cast<RoleRecordFile::Role>(static_cast<int>(kind_)));
    }
    void sendLocalNotifications() override {
        switch (kind_) {
        case RoleKind::CentralManager: m_.sendLocalCMnotifications(); break;
        case RoleKind::ResourceManager: m_.sendLocalRESDnotifications(); break;
        case RoleKind::RegionManager: m_.sendLocalRegMgrnotifications(); break;
        }
    }
    void forwardNotifications() override {
        if (kind_ == RoleKind::CentralManager) m_.forwardCMnotifications();
        else if (kind_ == RoleKind::ResourceManager) m_.forwardRESDnotifications();
    }

private:
    FailoverTimer* timer() {
        switch (kind_) {
        case RoleKind::CentralManager: return m_.cm_timer.get();
        case RoleKind::ResourceManager: return m_.resd_timer.get();
        default: return m_.regmgr_timer.get();
        }
    }
    // The region manager's hosts are known machines (a reference, released
    // after queuing); the others' are made when missing.
    template <class Fn>
    void withMachine(const string& host, Fn fn) {
        if (kind_ == RoleKind::RegionManager) {
            Machine* mc = Machine::find_machine(host.data(), 1);
            if (mc == nullptr) {
                dprintfx(D_ALWAYS, "%s is not a known machine; nothing is sent to it.\n", host.data());
                return;
            }
            fn(mc);
            mc->rel_ref(__PRETTY_FUNCTION__);
            return;
        }
        if (Machine* mc = Machine::get_machine(host.data())) fn(mc);
    }

    Master& m_;
    RoleKind kind_;
};

void ensureRole(Master& m, RoleKind kind, std::unique_ptr<RoleActions>& actions, std::unique_ptr<FailoverRole>& role,
                std::unique_ptr<FailoverTimer>& timer, IntervalTimer*& alias, int& state, int& timeout,
                int& heartbeat, time_t& time_of_state, string& last_known) {
    if (role) return;
    actions = std::make_unique<MasterRoleActions>(m, kind);
    role = std::make_unique<FailoverRole>(kind, state, timeout, heartbeat, time_of_state, last_known, m.MachineType,
                                          *actions);
    timer = std::make_unique<FailoverTimer>(*role, [&m](FailoverRole& r) {
        if (m.shuttingDown()) return;
        Semaphore& lock = QvConfigReadLock::processLock();
        CONFIG_READ_LOCK(lock);
        r.timerAction();
        CONFIG_RELEASE_LOCK(lock);
    });
    alias = timer.get();
}

}  // namespace

FailoverRole* Master::failoverRole(RoleKind kind) {
    switch (kind) {
    case RoleKind::CentralManager: return cm_role.get();
    case RoleKind::ResourceManager: return resd_role.get();
    default: return regmgr_role.get();
    }
}

FailoverRole* Master::roleOfSlot(int slot) {
    if (slot == CM) return cm_role.get();
    if (slot == RESD) return resd_role.get();
    if (slot == REGMGR) return regmgr_role.get();
    return nullptr;
}

void Master::cmr_init() {
    ensureRole(*this, RoleKind::CentralManager, cm_actions, cm_role, cm_timer, theCMRTimer, CM_state, CM_timeout,
               CM_heartbeat, time_of_CM_state, Last_known_CM);
    // The cluster's log directory; without one, the master log's.
    LogDir = QvConfigReader::getString("LOG");
    if (LogDir.empty()) {
        std::string log(MasterLog.data());
        const size_t slash = log.rfind('/');
        if (slash != std::string::npos && slash > 0) LogDir = string(log.substr(0, slash).c_str());
    }
    RoleConfig c;
    c.list = centralRoles().cm_list;
    cmr_list = c.list;
    cm_role->init(c);
}

void Master::resdr_init() {
    ensureRole(*this, RoleKind::ResourceManager, resd_actions, resd_role, resd_timer, theRESDRTimer, RESD_state,
               RESD_timeout, RESD_heartbeat, time_of_RESD_state, Last_known_RESD);
    RoleConfig c;
    c.list = centralRoles().resd_list;
    resdr_list = c.list;
    resd_role->init(c);
}

void Master::regmgrr_init() {
    ensureRole(*this, RoleKind::RegionManager, regmgr_actions, regmgr_role, regmgr_timer, theRegMgrRTimer,
               RegMgr_state, RegMgr_timeout, RegMgr_heartbeat, time_of_RegMgr_state, Last_known_RegMgr);
    RoleConfig c;
    c.region = myRegionName();
    if (!c.region.empty()) {
        if (QvRegion* r = QvCluster::localRegion(c.region)) {
            Vector<string> managers;
            r->get_region_mgr_list(managers);
            r->rel_ref(__PRETTY_FUNCTION__);
            for (int i = 0; i < managers.size(); ++i) c.list.push_back(managers[i]);
        } else {
            c.region = string();
        }
    }
    regmgr_role->init(c);
    if (!c.region.empty()) regmgrr_list = c.list;
}

string Master::myRegionName() {
    QvMachine* local = QvMachine::find_machine(HostResolver::localName().data());
    if (local == nullptr) return string();
    string region = local->getMyRegion();
    local->rel_ref(__PRETTY_FUNCTION__);
    return region;
}

bool Master::checkRegionManager(const string& region, const string& host) {
    if (region.empty() || host.empty()) return false;
    QvRegion* r = QvCluster::localRegion(region);
    if (r == nullptr) return false;
    Vector<string> managers;
    r->get_region_mgr_list(managers);
    r->rel_ref(__PRETTY_FUNCTION__);
    Machine* h = Machine::find_machine(host.data(), 1);
    if (h == nullptr) return false;
    bool ok = false;
    for (int i = 0; i < managers.size() && !ok; ++i) {
        Machine* e = Machine::find_machine(managers[i].data(), 1);
        ok = e != nullptr && e == h;
        if (e) e->rel_ref(__PRETTY_FUNCTION__);
    }
    h->rel_ref(__PRETTY_FUNCTION__);
    return ok;
}

bool Master::isLocalHost(const string& host) {
    return !host.empty() && Machine::nameCompare(host.data(), HostResolver::localName().data()) == 0;
}

bool Master::mayNotify(RoleKind kind, const string& sender, const string& named) {
    FailoverRole* role = failoverRole(kind);
    if (role == nullptr || !role->isCandidate(named.data())) return false;
    if (cm_role && cm_role->isCandidate(sender.data())) return true;
    if (resd_role && resd_role->isCandidate(sender.data())) return true;
    return checkRegionManager(myRegionName(), sender);
}

void Master::startRoleDaemon(int slot) {
    std::shared_lock<std::shared_mutex> s(shutting_down_lock);
    if (shutting_down == SHUTDOWN_ACTIVE) return;
    std::unique_lock<std::shared_mutex> g(daemon_list_lock);
    DaemonProcess*& d = daemon_processes[slot];
    if (d == nullptr) {
        DaemonProcess* n = DaemonProcess::allocateDaemonProcess(slot);
        if (n == nullptr) return;
        n->get_ref(__PRETTY_FUNCTION__);
        if (n->validate() < 1) {
            n->rel_ref(__PRETTY_FUNCTION__);
            return;
        }
        d = n;
        d->startDaemonThread();
    } else if (d->validate() > 0) {
        d->reconfigDaemon();
    }
}

void Master::stopRoleDaemon(int slot) {
    DaemonProcess* d = nullptr;
    {
        std::unique_lock<std::shared_mutex> g(daemon_list_lock);
        d = daemon_processes[slot];
        if (d) d->terminateDaemon();
        daemon_processes[slot] = nullptr;
    }
    if (d) d->InitWaitForTermination();
}

void Master::regmgrChange(string host) {
    if (QvRegion* r = QvCluster::localRegion(myRegionName())) {
        r->set_activeRegMgr(host);
        r->rel_ref(__PRETTY_FUNCTION__);
    }
}

void Master::enter_CM_state() { cm_role->enter(); }
void Master::enter_RESD_state() { resd_role->enter(); }
void Master::enter_RegMgr_state() { regmgr_role->enter(); }
void Master::exit_CM_state(int index) { cm_role->exit(index); }
void Master::exit_RESD_state(int index) { resd_role->exit(index); }
void Master::exit_RegMgr_state(int index) { regmgr_role->exit(index); }
// A reconfiguration gives a role held by an alternate back to the primary.
void Master::exit_cm_state() {
    if (cm_role) exit_CM_state(0);
}
void Master::exit_resd_state() {
    if (resd_role) exit_RESD_state(0);
}
void Master::exit_regmgr_state() {
    if (regmgr_role) exit_RegMgr_state(0);
}

void Master::cm_heartbeat(string& CM) {
    if (cm_role) cm_role->heartbeat(CM);
}
void Master::resd_heartbeat(string& resd) {
    if (resd_role) resd_role->heartbeat(resd);
}
void Master::regmgr_heartbeat(string& RegMgr) {
    if (regmgr_role) regmgr_role->heartbeat(RegMgr);
}
void Master::cm_request(char* machinename) {
    if (cm_role) cm_role->request(machinename);
}
void Master::resd_request(char* machinename) {
    if (resd_role) resd_role->request(machinename);
}
void Master::regmgr_request(char* machinename) {
    if (regmgr_role) regmgr_role->request(machinename);
}
void Master::cm_retiring(char* altCM) {
    if (cm_role) cm_role->retiring(altCM);
}
void Master::resd_retiring(char* altRESD) {
    if (resd_role) resd_role->retiring(altRESD);
}
void Master::regmgr_retiring(char* altRegMgr) {
    if (regmgr_role) regmgr_role->retiring(altRegMgr);
}
void Master::cm_timeout(string CM) {
    if (cm_role) cm_role->timeout(CM);
}
void Master::resd_timeout(string resd) {
    if (resd_role) resd_role->timeout(resd);
}
void Master::regmgr_timeout(string RegMgr) {
    if (regmgr_role) regmgr_role->timeout(RegMgr);
}
void Master::send_CM_requests() {
    if (cm_role) cm_role->sendRequests();
}
void Master::send_RESD_requests() {
    if (resd_role) resd_role->sendRequests();
}
void Master::send_RegMgr_requests() {
    if (regmgr_role) regmgr_role->sendRequests();
}
void Master::changeLastKnownCM(string& central_manager) { cm_role->changeLastKnown(central_manager); }
void Master::changeLastKnownRESD(string& resource_manager) { resd_role->changeLastKnown(resource_manager); }
void Master::changeLastKnownRegMgr(string& region_manager) { regmgr_role->changeLastKnown(region_manager); }
void Master::cm_notify(string& CM) {
    if (cm_role) cm_role->notify(CM);
}
void Master::resd_notify(string& resd) {
    if (resd_role) resd_role->notify(resd);
}
void Master::regmgr_notify(string& RegMgr) {
    if (regmgr_role) regmgr_role->notify(RegMgr);
}
