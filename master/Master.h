#pragma once
// The master daemon: it brings a node up. It runs as root, holds its starter
// until its start-up checks are done (main's waiting parent), decides which
// of the node's seven daemons run here, starts each from a supervision thread
// of its own, restarts a daemon that dies within the hourly limit, and stops
// them all in order when it shuts down.
//
// Threads: the frame's listeners and connections; the signal thread, which
// runs the handlers (SIGHUP's reconfiguration runs there); one supervision
// thread per started daemon and one waiting thread per stopped record
// (DaemonProcess); the shutdown thread and the SIGINT restart thread; the
// timers' threads (the restart timer).
//
// Locks, in this order: shutting_down_lock (the decision to shut down, exit
// or recycle, and moveDaemons' reading of it), daemon_list_lock (the table of
// records: written by the operations that change slots, read by those that
// only use the records), then a record's own lock.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "fwork/QvNetProcess.h"
#include "fwork/StreamSecurity.h"
#include "master/ActiveSchedds.h"
#include "master/FailoverRole.h"
#include "master/RestartTimer.h"
#include "master/ScheddHostTimer.h"
#include "util/String.h"

class CredentialService;
class CtlParms;
class DaemonProcess;
class QvConfig;
class QvMachine;
class QvRegion;
class IntervalTimer;

class Master : public QvNetProcess {
public:
    enum daemon_index { CM = 0, SCHEDD = 1, STARTD = 2, KBDD = 3, REGMGR = 4, RESD = 5, QRYHELPER = 6, MAX_DAEMON_COUNT = 7 };
    enum Shutdown_t { SHUTDOWN_NOT_ACTIVE = 0, SHUTDOWN_ACTIVE = 1 };

    static Master* theMaster;
    // 0 when started in the foreground ("-f" first).
    static int background;
    // The descriptor on which the started child releases its waiting parent
    // (one byte); -1 when there is no waiting parent.
    static int release_fd;

    // The fixed name of the node's credential service in the communication
    // directory, and its path there.
    static constexpr const char* CredentialServiceName = StreamSecurity::CredentialServiceName;
    static string credentialServicePath(const string& comm_directory);
    // The system error log before the configuration is read (a refused
    // start), under the system root.
    static constexpr const char* DefaultErrorLog = "/var/log/quarvel/HolvikErrorLog";

    explicit Master(int daemon_flag);
    ~Master() override;

    int main(int argc, char** argv) override;
    int initialize(int argc, char** argv) override;
    int config() override;
    int startThreads() override;
    void exit(int rc) override;
    void set_sigs() override;
    void usage() override;
    const char* netprocessService() override;
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    const char* myName() override;
    void handleOpenReturn(int rc) override;
    void init_printer() override;
    int init_params() override;
    unsigned transactionOrigin() override;
    string commDirectory() override;
    void set_dynamic_adapters() override { dynamic_adapters = 1; }
    void clear_dynamic_adapters() override { dynamic_adapters = 0; }
    int get_dynamic_adapters() override { return dynamic_adapters; }

    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void handleSigusr2() override;

    // Start-up (MasterStartup.cpp).
    // A set-user-id start: the process's environment (and so its daemons')
    // becomes DefaultPath and the locale, nothing of the caller's choosing.
    static void cleanEnvironment();
    void init_environ();
    void write_to_stderr();
    void give_startup_errors(const char* service, int port);
    int moveDaemons();
    bool shuttingDown();
    void releaseWaitingParent();
    // The user and administrator commands "-V" lists from the BIN directory.
    static const std::vector<const char*>& userCommands();
    // Runs each of them in bin with "-v" (no shell) as the real user, with
    // the caller's own groups: never as root unless the real user is root.
    // A missing program gets a line on standard error and the rest run.
    static void listUserCommands(const string& bin);

    // Parameters (MasterParams.cpp).
    int run_quarvrc();
    // Runs path with /bin/sh in a child as that user, only when the user or
    // root owns it and neither group nor others may write it (otherwise
    // logged, not run: 0). The child's wait status.
    static int runUserRc(const std::string& path, const char* user, uid_t uid, gid_t gid);
    void cmr_init();
    void resdr_init();
    void regmgrr_init();
    void reconfigCmd();
    void exit_cm_state();
    void exit_resd_state();
    void exit_regmgr_state();
    // The restart timer period for a restart limit.
    static int restartInterval(int restarts_per_hour);
    // A role's heartbeat and time-out (seconds) from the configured interval
    // and number of heartbeats; the warnings name the role's keywords.
    struct RoleTiming {
        int heartbeat;
        int timeout;
    };
    static RoleTiming roleTiming(int interval, int retries, const char* heartbeat_keyword, const char* timeout_keyword);

    // Signals and the end (MasterSignals.cpp).
    void sigShutdown();
    static void startShutdown(void* master);
    void shutdown();
    static void sigintShutdownRestart(void* master);
    void restart_master();
    void stopTimers();
    void modifyTCPreuse();
    void restoreTCPreuse();
    // SIGTERM to the product's programs the master runs for jobs.
    void terminateUserProcesses();
    // The start-up has finished (startThreads; tests that run a Master in
    // process say so themselves).
    void startupDone();
    // Ends the process with rc; the frame's threads are not joined.
    [[noreturn]] static void endProcess(int rc);

    // Supervision (MasterSupervision.cpp).
    void runnableDaemons(std::vector<int>& running);
    int validateRunnableDaemons(std::vector<int>& running);
    int startStopReconfig(std::vector<int>& running, std::vector<DaemonProcess*>& stopped);
    void terminateDaemons();
    void sendSigToDaemons(int sig);
    void decrementRestartCounts();
    void obituary(int status, const string& name, const string& executable, const string& log);
    void mail_exceeded_restarts_per_hour(const char* name);
    void mail_to_admin(const string& subject, const string& message, int attach);
    // The last n lines of a file (read here, no helper program); false when
    // it cannot be opened.
    static bool lastLines(const char* path, int n, std::vector<std::string>& out);
    // The administrators of QUARV_ADMIN, up to the first empty name.
    std::vector<string> administrators();
    // A copy of the table's record at index (with a reference for the
    // caller), or null.
    DaemonProcess* daemonAt(int index);

    // Fail-over of the central roles (MasterFailover.cpp), the transactions
    // between masters (FailoverTransactions.h) and the notifications of the
    // roles' holders (MasterNotify.cpp). One FailoverRole per role over the
    // fields below (CM_state and its twins); the roles and their timers are
    // made by the first parameter reading. The timers' actions and the
    // inbound handlers hold the configuration lock for reading and exchange
    // it for the write lock around changes of a role.
    FailoverRole* failoverRole(RoleKind kind);
    FailoverRole* roleOfSlot(int slot);
    void enter_CM_state();
    void enter_RESD_state();
    void enter_RegMgr_state();
    void exit_CM_state(int index);
    void exit_RESD_state(int index);
    void exit_RegMgr_state(int index);
    void cm_heartbeat(string& CM);
    void resd_heartbeat(string& resd);
    void regmgr_heartbeat(string& RegMgr);
    void cm_request(char* machinename);
    void resd_request(char* machinename);
    void regmgr_request(char* machinename);
    void cm_retiring(char* altCM);
    void resd_retiring(char* altRESD);
    void regmgr_retiring(char* altRegMgr);
    void cm_timeout(string CM);
    void resd_timeout(string resd);
    void regmgr_timeout(string RegMgr);
    void send_CM_requests();
    void send_RESD_requests();
    void send_RegMgr_requests();
    void changeLastKnownCM(string& central_manager);
    void changeLastKnownRESD(string& resource_manager);
    void changeLastKnownRegMgr(string& region_manager);
    // The role daemon of a slot (CM, RESD, REGMGR) started and stopped.
    void startRoleDaemon(int slot);
    void stopRoleDaemon(int slot);
    // The framework's notice of a new region manager: the local region's
    // active manager and this node's queue to it.
    void regmgrChange(string host);
    // This host's region ("" when none), whether host may manage region
    // (a host of its manager list, by machine object), whether host is
    // this host.
    string myRegionName();
    bool checkRegionManager(const string& region, const string& host);
    bool isLocalHost(const string& host);
    // Whether sender may tell this master that named holds the role: a
    // candidate of the central manager or resource manager list, or a
    // manager of this host's region, naming a candidate of the role.
    bool mayNotify(RoleKind kind, const string& sender, const string& named);
    // Notifications (MasterNotify.cpp).
    void cm_notify(string& CM);
    void resd_notify(string& resd);
    void regmgr_notify(string& RegMgr);
    void sendCMnotifications();
    void sendRESDnotifications();
    void sendRegMgrnotifications();
    void sendLocalCMnotifications();
    void sendLocalRESDnotifications();
    void sendLocalRegMgrnotifications();
    void forwardCMnotifications();
    void forwardRESDnotifications();
    void forwardCMnotifyToAllRegions();
    void forwardCMnotifyToRegion(QvRegion* region);
    void sendRESDNotifyToRegion(QvRegion* region);
    static void startFwdCMNotifytoRegion(void* master, void* region);
    static void startSendRESDNotifytoRegion(void* master, void* region);
    void sendCMnotifyToRegionNodes(std::vector<QvMachine*>& exclude, QvRegion* region);
    void sendRESDNotifyToRegionNodes(std::vector<QvMachine*>& exclude, QvRegion* region);
    void collectCMNodes(std::vector<QvMachine*>& out);
    void collectResdNodes(std::vector<QvMachine*>& out);
    void collectRegMgrNodes(QvRegion* region, std::vector<QvMachine*>& out);
    int oldestRESDVersion();
    void oldestRESDVersion(int v);
    int oldest_RESD_version = -1;
    Semaphore oldest_RESD_version_lock{1, 0};
    // The fail-over's clock (null: the system's); tests set their own.
    std::function<time_t()> failover_clock;
    // Counted for tests: notifications queued by the operations above.
    std::atomic<long> notifications_queued{0};
    std::unique_ptr<RoleActions> cm_actions, resd_actions, regmgr_actions;
    std::unique_ptr<FailoverRole> cm_role, resd_role, regmgr_role;
    std::unique_ptr<FailoverTimer> cm_timer, resd_timer, regmgr_timer;
    // -- fail-over declarations --

    // Control operations and the sends to the node's daemons
    // (MasterControl.cpp, MasterSends.cpp). Destination codes: 1 the schedd,
    // 2 the startd, 3 both.
    void sendDrainCommand(int destination);
    void sendResumeCommand(int destination);
    void sendDrainClassCommand(int destination, CtlParms* parms);
    void sendResumeClassCommand(int destination, CtlParms* parms);
    void sendFlushCommand();
    void sendSuspendCommand();
    void sendAcctEventCommand(CtlParms* parms);
    void sendDumplogsCommand();
    void sendDumplocksCommand();
    // The orderly shutdown of a control command, as SIGTERM's.
    void shutdownCmd();
    // -- control declarations --

    // Log, saved-log and accounting switches (MasterSwitches.cpp).
    // enableLogs answers whether the master's own log was on before.
    int enableLogs(int on);
    void enableSavelogs(int on);
    void enableAccounting(int on);
    void enableReservationAccounting(int on);
    // 1 while the next saved-log write error is to be mailed: set at the
    // construction and at every reconfiguration, cleared by one mail.
    std::atomic<int> showMessageSaveDir{1};
    // The on/off control (command) to the local startd, schedd, central
    // manager and region manager that have records, in that order; only the
    // schedd when schedd_only.
    void sendBinaryControl(int command, int on, bool schedd_only);
    // Whether the table holds a record in that slot (under daemon_list_lock).
    bool hasDaemonRecord(int index);
    // Hands t to the queue of the daemon in that slot: the central manager's,
    // the local machine's schedd or startd queue, the region manager's or
    // the resource manager's (made when missing). Nonzero when queued.
    int queueToDaemon(int index, OutboundTransAction* t);
    // The region manager queue to this node.
    void init_regional_manager_queues();
    // The master's own lock dump (the dump locks operation).
    void dumpOwnLocks();
    // The protocol reset relay: one 36 with host and version to each daemon
    // of the table (central manager, startd, schedd, resource manager, region
    // manager, in that order).
    void reset_protocol(string& host, int version);
    // -- switch declarations --

    // File system monitor (FileSystemMonitor.cpp).
    void start_fs_monitor();
    // Stops and frees the current set on the calling thread (the master's end).
    void stop_fs_monitor();
    // The current set's timer (null: none); written only by the thread that
    // reads the parameters. The class-key declares it at namespace scope.
    class FileSystemIntervalTimer* fs_timer = nullptr;
    // -- file system monitor declarations --

    // Active schedd list (ActiveSchedds.cpp).
    // Replaces the list by a copy of machines (the list takes its own
    // references; the caller keeps its own).
    void setActiveSchedds(SimpleVector<QvMachine*>& machines);
    // New vectors the caller owns: every name of the list, and the public
    // ones in the rotated order of a schedd list answer.
    SimpleVector<string>* getActiveSchedds();
    SimpleVector<string>* getActivePublicSchedds();
    // The refresh timer for this node's resource manager role: 5,000 ms
    // when the role is active here (with a queue to it), else stopped.
    void setScheddHostTimer();
    ActiveScheddList active_schedds;
    // -- active schedd declarations --

    // Configuration service and host registration (MasterConfigService.cpp).
    // Whether the configuration in use comes from the database.
    static bool configSourceIsDB();
    // With a database source: the connection pool (1 initial, at most 5)
    // and the database's change stamp for the statistics. False when the
    // pool cannot be opened.
    bool openConfigDatabase();
    // The listener on the master configuration port and the two threads;
    // startThreads calls it only with a database source.
    void startConfigService();
    int startConfigConnectionThread();
    int startGetConfigFromDBThread();
    void requestHostRegistration(const char* host);
    void requestHostDeregistration(const char* host);
    void queueRegistrationRequest(class RegRequest* request);
    void startHostRegistrationThread();
    void hostRegistrationThread();
    static void runHostRegistrationThread(void* master);
    static void getConfigFromDBThread(void* master);
    // One pass of the database-configuration thread from the caller's
    // request on; false at once when that thread does not run.
    bool waitForConfigFromDB();
    // Requests waiting for the registration thread; whether one runs.
    size_t registrationBacklog();
    bool registrationRunning();

    std::vector<class RegRequest*> _reg_request_queue;  // first in, first out
    long _registration_threadId = -1;
    Semaphore _registration_lock{1, 0};
    int db_conf_req_count = 0;
    std::mutex get_db_conf_mtx;
    std::condition_variable start_get_db_conf_cnd, fin_get_db_conf_cnd;
    // The database-configuration thread's start result (negative: none runs).
    int db_conf_threadId = -1;
    // Passes of that thread and registration threads started (tests wait
    // for their own action's effect).
    long db_conf_passes = 0;
    long registration_threads_started = 0;
    // -- configuration service declarations --

    // Process-wide program names.
    const string& programPath() const { return program_path_; }
    const string& programBase() const { return program_base_; }
    const string& coreDumpDir() const { return core_dump_dir_; }
    // The configuration object the master reads into; with a database
    // source it keeps the raw buffers and their statistics
    // (rawBuffers, configStats) for the configuration service.
    QvConfig* configObject() const { return config_object_; }

    // Fields (the master object's state).
    int CM_state = 0, CM_timeout = 0, CM_heartbeat = 0;
    int reconfig_count = 0;
    time_t time_of_CM_state = 0;
    int RESD_state = 0, RESD_timeout = 0, RESD_heartbeat = 0;
    time_t time_of_RESD_state = 0;
    int RegMgr_state = 0, RegMgr_timeout = 0, RegMgr_heartbeat = 0;
    time_t time_of_RegMgr_state = 0;

    std::vector<DaemonProcess*> daemon_processes;
    std::shared_mutex daemon_list_lock;

    RestartTimer theRestartTimer;
    IntervalTimer* theCMRTimer = nullptr;
    IntervalTimer* theRegMgrRTimer = nullptr;
    ScheddHostTimer theScheddHostTimer;
    IntervalTimer* theRESDRTimer = nullptr;

    string MasterExec, MasterLog;
    string Last_known_CM, Last_known_RESD, Last_known_RegMgr;
    string QuarvBin, QuarvResmgrBin, LogDir;
    std::vector<string> cmr_list, resdr_list, regmgrr_list;
    int cmrInterval = 0, resdrInterval = 0, regmgrrInterval = 0;
    int RestartInterval = 0;
    int MachineType = 0;
    int Machine_Authenticate = 0;
    int FullVersion = 0;
    int TermLog = 0;
    int NotFlag = 0;
    int CentralManager_runs_here = 0, ResourceManager_runs_here = 0, RegMgr_runs_here = 0;
    int PublishObituaries = 0;
    int RestartsPerHour = 0;
    int drain_startd = 0;
    int Lines = 0;
    int StartupError = 0;
    int Master_Recycle = 0;
    int Foreground = 0;
    // Counted for tests: how many shutdown threads were started, and the
    // 169 announcements queued.
    int shutdown_threads_started = 0;
    int daemons_run_here_sent = 0;

    std::shared_mutex shutting_down_lock;
    Shutdown_t shutting_down = SHUTDOWN_NOT_ACTIVE;
    int shutdown_rc = 0;
    int dynamic_adapters = 0;
    bool tcp_reuse_env_var_set = false;
    bool tcp_reuse_setting_modified = false;

private:
    int parseOptions(int argc, char** argv);
    void buildCommandTable();
    void startCredentialService();
    void stopCredentialService();
    void sendDaemonsRunHere();
    void readMasterKeywords();

    string program_path_, program_base_, core_dump_dir_;
    QvConfig* config_object_ = nullptr;  // never released: read until the process ends
    int early_exit_ = -1;
    bool parent_released_ = false;
    bool recycle_failed_ = false;
    // The start-up (initialize to startThreads) has finished: a shutdown
    // started by a failed check waits for it, so that no listener opens
    // after the shutdown stopped them.
    std::mutex startup_lock_;
    std::condition_variable startup_cv_;
    bool startup_done_ = false;
    std::thread::id startup_thread_;
    void waitForStartup();
    std::mutex open_lock_;
    int listeners_pending_ = 0;
    std::condition_variable open_cv_;
    bool listener_failed_ = false;
    std::unique_ptr<CredentialService> credential_service_;
    string primary_resd_;
    std::vector<char*> environment_;
};

// Printed once by the shutdown for tests that look for its end.
extern int quietmode;
extern const char* DefaultPath;
