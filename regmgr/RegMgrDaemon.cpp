#include "regmgr/RegMgrDaemon.h"

#include <cstdlib>
#include <memory>

#include "config/ConnectionSettings.h"
#include "config/QvAdapterConfig.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvConfigReadKeywords.h"
#include "config/QvConfigReadLock.h"
#include "config/QvConfigReader.h"
#include "config/DaemonLogFile.h"
#include "config/QvConfigSource.h"
#include "config/MachineLock.h"
#include "config/MachineRegions.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "config/QvRegion.h"
#include "fwork/HostResolver.h"
#include "fwork/LocalQueuePool.h"
#include "fwork/RASModule.h"
#include "fwork/RouteDaemon.h"
#include "regmgr/QvConfigCM.h"
#include "energy/QvCoEfficients.h"
#include "regmgr/RegMgrAdapter.h"
#include "regmgr/RegMgrMachine.h"
#include "sdo/TypeRegistry.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"
#include "util/RefcountedHashtable.h"
#include "util/dprintf.h"

RegMgrDaemon* RegMgrDaemon::theRegMgr = nullptr;
time_t (*RegMgrDaemon::clock)() = nullptr;

namespace {
Context* newRegMgrMachine() { return new RegMgrMachine(); }
}  // namespace

RegMgrDaemon::RegMgrDaemon() {
    theRegMgr = this;
    // Every machine this process makes or decodes is a region machine.
    QvMachine::setCreateFunction(&RegMgrDaemon::allocRegMgrMachine);
    TypeRegistry::install(QV_MachineType, &newRegMgrMachine);
    _ras_timer.update_interval(10000);
}

RegMgrDaemon::~RegMgrDaemon() {
    // No handler runs from here on; what they queued on the machines' local
    // queues calls into the daemon, its timers and its status path, so it
    // all runs before any of it goes, and later work is refused.
    stopServing();
    LocalQueuePool::shutdownProcess(LocalQueuePool::Drain);
    // The timers' actions call into the daemon: none runs from here on.
    for (IntervalTimer* t : std::initializer_list<IntervalTimer*>{&monitor_thread, &forward_startd_update_thread,
                                                                   &update_timer, &statusMgtTimer, &_ras_timer}) {
        t->update_interval(0);
        t->wait_till_inactive();
    }
    stopHeartbeatThreads();
    delete RegMgrAdapterHBlistenInfo;
    RegMgrAdapterHBlistenInfo = nullptr;
    // Emptied under its lock, like every other walk of it.
    std::map<std::string, RegMgrAdapter*> entries;
    WRITE_LOCK(adapterStatusPathLock, "Adapter Status Path");
    entries.swap(adapterStatusPath);
    RELEASE_LOCK(adapterStatusPathLock, "Adapter Status Path");
    for (auto& [addr, e] : entries) e->rel_ref(__PRETTY_FUNCTION__);
    std::map<std::string, SubnetTracker*> subnets;
    WRITE_LOCK(_mapSubnetsLock, "Subnet Map");
    subnets.swap(_mapSubnets);
    RELEASE_LOCK(_mapSubnetsLock, "Subnet Map");
    for (auto& [name, t] : subnets) delete t;
    WRITE_LOCK(energy_lock, "energy lock");
    delete engCoeff;
    engCoeff = nullptr;
    RELEASE_LOCK(energy_lock, "energy lock");
    dropPeerQueues();
    if (startd_hosts_to_verify != nullptr) startd_hosts_to_verify->rel_ref(__PRETTY_FUNCTION__);
    if (config_ != nullptr) config_->rel_ref(nullptr);
    if (theRegMgr == this) theRegMgr = nullptr;
}

QvMachine* RegMgrDaemon::allocRegMgrMachine(const char* name) { return new RegMgrMachine(name); }

QvMachine* RegMgrDaemon::ownMachine() { return QvMachine::find_machine(HostResolver::localName().data()); }

string RegMgrDaemon::ownRegion() {
    QvMachine* own = ownMachine();
    if (own == nullptr) return string("");
    const string r = own->getMyRegion();
    own->rel_ref(__PRETTY_FUNCTION__);
    return r;
}

int RegMgrDaemon::netprocessStreamPort() {
    if (QvConfig::this_cluster == nullptr) return CentralRoles::DefaultRegmgrStreamPort;
    return QvConfig::this_cluster->get_regmgr_stream_port();
}

// Built once: later changes of the communication directory leave it alone.
const char* RegMgrDaemon::netprocessUnixPath() {
    if (regional_mgr_unix_stream_path.empty()) {
        regional_mgr_unix_stream_path = commDirectory();
        regional_mgr_unix_stream_path += "/";
        regional_mgr_unix_stream_path += RegionalManagerUnixStreamFileName;
    }
    return regional_mgr_unix_stream_path.data();
}

unsigned RegMgrDaemon::transactionOrigin() { return QV_XactRegMgr; }

QvConfig* RegMgrDaemon::allocateConfig() { return new QvConfigCM(); }

void RegMgrDaemon::addKeywords() {
    QvConfigReadKeywords::add({{"REGION_MGR_DEBUG", CV_STRING},
                               {"MAX_REGION_MGR_LOG", CV_INT},
                               {"REGION_MGR_LOG_BUFFER", CV_INT},
                               {"TRUNC_REGION_MGR_LOG_ON_OPEN", CV_BOOL},
                               {"REGION_MGR_UPDATE_INTERVAL", CV_INT},
                               {"MACHINE_UPDATE_INTERVAL", CV_INT},
                               {"ADAPTER_HEARTBEAT_PORT", CV_INT},
                               {"RAS_DIR", CV_STRING},
                               {"RAS_TRACE_FLAGS", CV_STRING},
                               {"LOG", CV_STRING}});
    addRegionKeys();
}

void RegMgrDaemon::form_logfilename(string& name) { name = QvConfigReader::getString("REGION_MGR_LOG"); }

string RegMgrDaemon::get_debugflags() { return QvConfigReader::getString("REGION_MGR_DEBUG"); }

int RegMgrDaemon::get_max_log_size() {
    return QvConfigReader::getInt("MAX_REGION_MGR_LOG", static_cast<int>(PrinterToFile::DefaultMaxSize));
}

int RegMgrDaemon::get_max_logbuffer_size() {
    return QvConfigReader::getInt("REGION_MGR_LOG_BUFFER", Printer::DefaultBufferSize);
}

int RegMgrDaemon::get_trunc_on_open() { return QvConfigReader::getBool("TRUNC_REGION_MGR_LOG_ON_OPEN", false); }

void RegMgrDaemon::init_printer() {
    if (printer_made) return;
    string log;
    form_logfilename(log);
    printer_made = installDaemonLogFile(log, get_debugflags(), get_max_log_size(), get_max_logbuffer_size(),
                                        get_trunc_on_open() != 0);
}

void RegMgrDaemon::init_queues() {
    const CentralRoles roles = centralRoles();
    QvMachine::startd_stream_port = roles.startd_stream_port;
    initResourceManagerQueue(roles);
}

RegMgrDaemon::Settings RegMgrDaemon::settings() {
    READ_LOCK(settings_lock, "settings");
    Settings s = _settings;
    RELEASE_LOCK(settings_lock, "settings");
    return s;
}

void RegMgrDaemon::setSettings(const Settings& s) {
    WRITE_LOCK(settings_lock, "settings");
    _settings = s;
    RELEASE_LOCK(settings_lock, "settings");
}

void RegMgrDaemon::applyRegions() { applyConfiguredRegions(); }

int RegMgrDaemon::init_params() {
    QvConfigReader::install();
    if (config_ == nullptr) {
        addKeywords();
        config_ = allocateConfig();
        config_->get_ref(nullptr);
    }
    if (!QvConfigReader::read(*config_)) {
        dprintfx(D_ALWAYS, "%s: The configuration could not be read.\n", myName());
        if (!params_framed) return 1;
    } else {
        ConnectionSettings::apply();
    }
    if (!params_framed) {
        params_framed = true;
        if (QvNetProcess::init_params() != 0) return 1;
    }
    applyRegions();
    // The own interfaces: addresses the stanzas leave out come from the
    // system's interfaces.
    if (QvMachine* own = ownMachine()) {
        if (QvAdapterConfig::buildLocalAdapters(own, family()) < 0)
            dprintfx(D_ALWAYS, "HB: failed to harvest adapter configuration.\n");
        own->rel_ref(__PRETTY_FUNCTION__);
    }

    Settings s;
    s.machine_update_interval = QvConfigReader::getInt("MACHINE_UPDATE_INTERVAL", 300);
    if (s.machine_update_interval < 1) s.machine_update_interval = 300;
    dprintfx(D_FULLDEBUG, "Machine Update Interval = %d\n", s.machine_update_interval);
    s.region_update_interval = QvConfigReader::getInt("REGION_MGR_UPDATE_INTERVAL", 60);
    if (s.region_update_interval < 1) s.region_update_interval = 60;
    dprintfx(D_FULLDEBUG, "Region Manager Update Interval = %d\n", s.region_update_interval);
    s.adapter_heartbeat_port = QvConfigReader::getInt("ADAPTER_HEARTBEAT_PORT", DefaultAdapterHeartbeatPort);
    // The region's own stanza carries the heartbeat interval and retries; the
    // resource manager takes them from the same region object (189).
    if (QvRegion* r = QvCluster::localRegion(ownRegion())) {
        s.adapter_heartbeat_interval = r->get_adapterHeartbeatInterval();
        s.adapter_heartbeat_retries = r->get_adapterHeartbeatRetries();
        r->rel_ref(__PRETTY_FUNCTION__);
    } else {
        s.adapter_heartbeat_interval = QvRegion::DefaultHeartbeatInterval;
        s.adapter_heartbeat_retries = QvRegion::DefaultHeartbeatRetries;
    }
    s.log_directory = QvConfigReader::getString("LOG");
    s.ras_directory = QvConfigReader::getString("RAS_DIR");
    s.ras_trace_flags = QvConfigReader::getString("RAS_TRACE_FLAGS");
    setSettings(s);

    monitor_thread.update_interval(s.machine_update_interval * 1000);
    update_timer.update_interval(s.region_update_interval * 1000);
    forward_startd_update_thread.update_interval(1000);

    // The RAS logger; its merge program is never run from here.
    if (QvConfig::this_cluster != nullptr) {
        string path = s.ras_directory.empty() ? s.log_directory : s.ras_directory;
        path += "/RegionMgr.RAS";
        auto ras = std::make_shared<RASModule>(path.data(), 10, 1000, "/usr/bin/qvrasmrg", "python", "w");
        RASModule::setDefRASModule(ras);
        ras->processTraceFlags(s.ras_trace_flags.data());
        ras->setEnable(true);
    }
    return 0;
}

int RegMgrDaemon::config() {
    Semaphore& lock = QvConfigReadLock::processLock();
    // The caller's read hold becomes the write lock while the parameters
    // are read, and comes back after; a caller without one gets none.
    const bool had_read = QvConfigReadLock::heldByThisThread(lock) > 0;
    if (had_read) CONFIG_RELEASE_LOCK(lock);
    CONFIG_WRITE_LOCK(lock);
    const int rc = init_params();
    dprintfx(D_ALWAYS, "**************************************************************\n");
    dprintfx(D_ALWAYS, "***       QUARV_REGION_MANAGER_DAEMON STARTING UP        ***\n");
    dprintfx(D_ALWAYS, "**************************************************************\n");
    dprintfx(D_ALWAYS, "\n");
    CONFIG_RELEASE_LOCK(lock);
    if (had_read) CONFIG_READ_LOCK(lock);
    return rc;
}

void RegMgrDaemon::printConfig() {
    const Settings s = settings();
    string log;
    form_logfilename(log);
    const string flags = get_debugflags();
    const uint64_t f = D_FULLDEBUG | D_DAEMON;
    dprintfx(f, "Dump the regional manager configuration:\n");
    dprintfx(f, "\tlog file name: %s\n", log.data());
    dprintfx(f, "\tdebug flags: %s\n", flags.data());
    dprintfx(f, "\tmax log size: %d\n", get_max_log_size());
    dprintfx(f, "\tmax log buffer size: %d\n", get_max_logbuffer_size());
    dprintfx(f, "\ttruncate the log file on open: %s\n", get_trunc_on_open() ? "yes" : "no");
    dprintfx(f, "\tadapter_heartbeat_interval: %d\n", s.adapter_heartbeat_interval);
    dprintfx(f, "\tadapter_heartbeat_port: %d\n", s.adapter_heartbeat_port);
    dprintfx(f, "\tadapter_heartbeat_retries: %d\n", s.adapter_heartbeat_retries);
}
