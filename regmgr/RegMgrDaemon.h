#pragma once
// The region manager's process object: it stands between the startds of one
// region and the resource manager. One per process, reached through
// RegMgrDaemon::theRegMgr.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/QvAdapter.h"
#include "fwork/InetDgramListenInfo.h"
#include "fwork/InetListenInfo.h"
#include "fwork/QvNetProcess.h"
#include "regmgr/ForwardStartdUpdateTimer.h"
#include "regmgr/MonitorMachines.h"
#include "regmgr/RegionUpdateTimer.h"
#include "regmgr/StatusManagementTimer.h"
#include "security/ReplayCache.h"
#include "thread/Event.h"
#include "thread/IntervalTimer.h"
#include "thread/Semaphore.h"
#include "util/SimpleVector.h"
#include "util/String.h"

class QvConfig;
class QvMachine;
class RefcountedHashtable;
class QvAdapterHeartbeat;
class QvCoEfficients;
class RegMgrMachine;
class RegMgrAdapter;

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
    // A listener's first open failed: the shutdown follows.
    std::atomic<bool> open_failed{false};

    // The heartbeat listener's thread.
    std::thread hb_thread;

    // -- adapter heartbeat declarations --
    void setSettings(const Settings& s);
    // The listener on port (0: the system picks one).
    int startHeartbeatListenThread(int port);
    // The cluster's internal daemon socket family.
    static SocketFamily family();
    // The adapter status path (RegMgrAdapter.cpp): entries by address text.
    std::map<std::string, RegMgrAdapter*> adapterStatusPath;
    Semaphore adapterStatusPathLock{1, 0, Semaphore::SEM_DEFAULT};

    // Subnets (RegMgrSubnets.cpp).
    struct SubnetTracker {
        string _subnetId;
        int _totalInterfaces = 0;
        int _unknownInterfaces = 0;
        int _upInterfaces = 0;
        int _downInterfaces = 0;
        int _subnetUP = 1;
        bool _adminNotified = false;
    };
    int addInterfaceToSubnet(const char* subnet, int status);
    int removeInterfaceFromSubnet(const char* subnet, int status);
    void interfaceStatusChangeOnSubnet(const string& subnet, HeartbeatStatus_t o, HeartbeatStatus_t n);
    void updateDownSubnetList();
    void dumpSubnets();
    void mailToAdminSubnetDown(const string& subnet);
    void mailToAdminAdapterDown(const string& name, const string& address, const string& subnet, SocketFamily f);
    void dbUpdateAdapterDown(const string&, const string&, const string&, SocketFamily) {}
    // The administrator mail frame: the subject, line 70 and the given line.
    void mailToAdmin(const char* trace, const string& second);
    std::map<std::string, SubnetTracker*> _mapSubnets;
    SimpleVector<string> _regionDownSubnetList{0, 5};
    Semaphore _mapSubnetsLock{1, 0, Semaphore::SEM_DEFAULT};

    // The heartbeat listener, the update and sending threads
    // (RegMgrHeartbeat.cpp).
    static void adapterHeartbeatListen();
    static void adapterStatusUpdate();
    static void sendAdapterStatus();
    int startAdapterStatusUpdateThread();
    int startSendAdapterStatusThread();
    // One pass of the update thread over what the listener queued; one of
    // the sending thread over the status change queue.
    void adapterStatusUpdateOnce();
    void sendAdapterStatusOnce();
    // The checks of one received datagram; true when it is queued.
    bool takeHeartbeat(const unsigned char* buf, int n, const char* from, time_t t);
    // The lines a flood of bad datagrams would repeat: each is logged at
    // most once per source and heartbeat interval, with the count of the
    // datagrams it stands for; the rest are told when the interval ends.
    enum class HbNoise { UnknownString, Dropped, UnknownInterface };
    void hbNotice(HbNoise k, const char* fn, const char* from, const string& detail, time_t t);
    struct HbNoiseEntry {
        time_t since = 0;
        int untold = 0;
        const char* fn = "";
        std::string detail;
    };
    // Keyed by the kind and the source; entries older than the interval go.
    std::map<std::string, HbNoiseEntry> hb_noise;
    time_t hb_noise_pruned = 0;
    Semaphore hb_noise_lock{1, 0, Semaphore::SEM_DEFAULT};
    // The listener's receive, replaceable by tests (fault injection).
    typedef ssize_t (*RecvFrom)(int fd, void* buf, size_t n, int flags, sockaddr* from, socklen_t* len);
    static std::atomic<RecvFrom> hbRecvfrom;
    // The port the listener's socket is bound to once it is open (0 before).
    std::atomic<int> hb_listen_port{0};
    std::list<std::pair<string, time_t>> hbStatusQueue;
    Semaphore hbStatusQueueLock{1, 0, Semaphore::SEM_DEFAULT};
    Event hbStatusEvent;
    std::list<std::pair<string, string>> statusChangeQueue;
    Semaphore statusChangeQueueLock{1, 0, Semaphore::SEM_DEFAULT};
    Event statusChangeEvent;
    std::vector<string> local_down_adapters;
    time_t local_down_adapters_check = 0;
    Semaphore local_down_adapters_lock{1, 0, Semaphore::SEM_DEFAULT};
    // Ends the listener and the two threads and waits for them.
    void stopHeartbeatThreads();
    // The own interfaces, at most once per heartbeat interval.
    void checkOwnInterfaces();
    ReplayCache hb_seen;
    std::atomic<bool> hb_threads_stop{false};
    std::thread hb_update_thread;
    std::thread hb_send_thread;
    // The heartbeat map of a machine whose adapters just came
    // (RegMgrHeartbeatMap.cpp); the caller holds m's lock.
    int generateHeartbeatMap(RegMgrMachine* m);
    int insertMatchedHeartbeatPairs(QvAdapterHeartbeat* map, const string& address, const in6_addr* subnet);
    // The heartbeat evaluation (StatusManagementTimer.cpp).
    void statusManagement();
    // The coefficient set (owned), guarded by energy_lock like s3_enabled
    // and node_pstate.
    QvCoEfficients* engCoeff = nullptr;
    int s3_enabled = 0;
    std::map<std::string, int> node_pstate;
    // (end of adapter heartbeat declarations)

private:
    QvConfig* config_ = nullptr;
    Semaphore settings_lock{1, 0, Semaphore::SEM_DEFAULT};
    Settings _settings;
    bool printer_made = false;
    bool params_framed = false;
};
