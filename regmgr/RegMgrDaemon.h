#pragma once
// The region manager's process object: it stands between the startds of one
// region and the resource manager. One per process, reached through
// RegMgrDaemon::theRegMgr.
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include "fwork/InetDgramListenInfo.h"
#include "fwork/InetListenInfo.h"
#include "fwork/QvNetProcess.h"
#include "regmgr/ForwardStartdUpdateTimer.h"
#include "regmgr/MonitorMachines.h"
#include "regmgr/RegionUpdateTimer.h"
#include "regmgr/StatusManagementTimer.h"
#include "thread/IntervalTimer.h"
#include "thread/Semaphore.h"
#include "util/SimpleVector.h"
#include "util/String.h"

class QvConfig;
class QvMachine;
class RefcountedHashtable;

class RegMgrDaemon : public QvNetProcess {
public:
    static RegMgrDaemon* theRegMgr;

    // Framework names of the region manager.
    static constexpr const char* regmgrName = "Quarv_region_mgr";
    static constexpr const char* RegionalManagerService = "Quarv_region_mgr";
    static constexpr const char* RegionalManagerUnixStreamFileName = "regmgr_unix_stream";
    // The UDP port of the adapter heartbeats (ADAPTER_HEARTBEAT_PORT).
    static constexpr int DefaultAdapterHeartbeatPort = 9681;

    RegMgrDaemon();
    ~RegMgrDaemon() override;
    RegMgrDaemon(const RegMgrDaemon&) = delete;
    RegMgrDaemon& operator=(const RegMgrDaemon&) = delete;

    // Start-up, signals and shutdown (RegMgrDaemonStartup.cpp).
    int initialize(int argc, char** argv) override;
    int config() override;
    int startThreads() override;
    void set_sigs() override;
    void wakeUpListenSockets() override;
    void waitForListenSockets() override;
    void handleOpenReturn(int rc) override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void handleSigusr2() override;
    void reconfig();
    // Ends the daemon through the frame's exit request (code 0); returns to
    // its caller, and a second call finds it under way.
    void shutdown();
    bool shuttingDown() const { return shutting_down.load(); }
    // The command table's registrations (RegMgrCommandTable.cpp).
    void registerCommands();
    // The three announcements: 189 to the node's master, 189 and 208 to the
    // resource manager.
    void announce();
    // Queues the announcement to the resource manager (189) when the
    // cluster has this node's region: a connection is not opened for a
    // record that would not be sent.
    void queueRegionNotify();
    int startRegionalManagerConnectionThread();
    int startHeartbeatListenThread();

    // Identity and settings (RegMgrDaemon.cpp).
    const char* myName() override { return regmgrName; }
    const char* myDebugName() override { return "regm_debug"; }
    const char* netprocessService() override { return RegionalManagerService; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override { return -1; }
    const char* netprocessUnixPath() override;
    unsigned transactionOrigin() override;
    void form_logfilename(string& name);
    string get_debugflags();
    int get_max_log_size();
    int get_max_logbuffer_size();
    int get_trunc_on_open();
    void init_printer() override;
    // The resource manager's queue, and the startds' and masters' ports.
    void init_queues() override;
    int init_params() override;
    QvConfig* allocateConfig();
    void printConfig();
    void applyRegions();
    static void addKeywords();
    static QvMachine* allocRegMgrMachine(const char* name);
    // The machine record of this host, with a reference for the caller.
    static QvMachine* ownMachine();
    // This host's region ("" when none).
    static string ownRegion();

    // The values init_params read last.
    struct Settings {
        int machine_update_interval = 300;
        int region_update_interval = 60;
        int adapter_heartbeat_interval = 30;
        int adapter_heartbeat_retries = 2;
        int adapter_heartbeat_port = DefaultAdapterHeartbeatPort;
        string log_directory;
        string ras_directory;
        string ras_trace_flags;
    };
    Settings settings();

    // Timers and forwarding (RegMgrDaemonTimers.cpp).
    void monitor_machines(int seconds);
    void updateRegionInfo();
    void forwardStartdUpdateInfo();
    void refreshStartdInfo();
    // Each set is logged ("need_update flag is set to %d.\n").
    void need_update(int v);
    void can_update(int v);
    int need_update() const { return _need_update.load(); }
    int can_update() const { return _can_update.load(); }
    // Where the timers take the time from (tests move it).
    static time_t (*clock)();

    // Region machine names (RegMgrDaemonTimers.cpp).
    void addRegionMachine(const string& name);
    int removeRegionMachine(const string& name);
    void dumpRegionMachineNames();
    bool isRegionMachine(const string& name);

    // Verification (RegMgrDaemonVerify.cpp).
    void addStartdToVerify(string& host) override;
    void forwardStartdVerifyRequests();
    static void processVerifyStartds(void* hosts);
    static void processConfirmDrainStartds(void* hosts);

    std::atomic<int> _need_update{0};
    std::atomic<int> _can_update{0};
    MonitorMachines monitor_thread;
    ForwardStartdUpdateTimer forward_startd_update_thread;
    RegionUpdateTimer update_timer;
    StatusManagementTimer statusMgtTimer;
    IntervalTimer _ras_timer;
    bool prepareEnergyData = false;
    int hasData = -1;
    Semaphore energy_lock{1, 0, Semaphore::SEM_DEFAULT};

    RefcountedHashtable* startd_hosts_to_verify = nullptr;
    Semaphore startd_verify_lock{1, 0, Semaphore::SEM_DEFAULT};
    int last_startd_verification_time = -1;

    SimpleVector<string> _regionMachineNames{0, 5};
    Semaphore _regionMachineNamesLock{1, 0, Semaphore::SEM_DEFAULT};

    string regional_mgr_unix_stream_path;
    // Owned by the frame once started; null before.
    InetListenInfo* regionalManagerStreamListenInfo = nullptr;
    InetDgramListenInfo* RegMgrAdapterHBlistenInfo = nullptr;
    Semaphore* listening_count = nullptr;
    std::atomic<bool> shutting_down{false};

    // The heartbeat listener's thread: it waits for the shutdown.
    std::thread hb_thread;
    std::mutex hb_lock;
    std::condition_variable hb_cv;
    bool hb_stop = false;

private:
    QvConfig* config_ = nullptr;
    Semaphore settings_lock{1, 0, Semaphore::SEM_DEFAULT};
    Settings _settings;
    bool printer_made = false;
    bool params_framed = false;
};
