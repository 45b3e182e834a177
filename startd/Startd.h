#pragma once
// The node's execution daemon object: command line, command table,
// configuration, environment switches, listeners and shutdown.
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "config/QvConfigReadLock.h"
#include "job/Rusage.h"
#include "fwork/QvNetProcess.h"
#include "startd/AdapterHeartbeatTimer.h"
#include "startd/StartdNetworkManager.h"
#include "startd/IntervalTimers.h"
#include "startd/MachineStarterSlots.h"
#include "startd/StarterTable.h"
#include "startd/StartdExecuteDir.h"
#include "startd/TerminatedList.h"
#include "thread/Semaphore.h"
#include "util/String.h"
#include "util/UiList.h"

class StartdLinuxCpuAffinity;

class KTB;
class OutboundTransAction;
class QueryParms;
class WlmStat;
class QvAdapterHeartbeat;
class QvCoEfficients;
class QvConfigStart;
class QvPrinter;
class QvRunpolicy;
class StartdMachine;
class QvSwitchAdapter;

class Startd : public QvNetProcess {
    // The first member, so the last one destroyed: reaping opens again once
    // everything the reapers touch is gone (the destructor closes it first).
    struct ReapReopen {
        ~ReapReopen();
    } reap_reopen_;

public:
    static Startd* theStartd;

    // Framework names of the startd.
    static constexpr const char* startdName = "Quarv_startd";
    static constexpr const char* startdName_DCE = "Quarv_startd";
    static constexpr const char* StartdService = "Quarv_startd";
    static constexpr const char* StartdUnixStreamFileName = "startd_unix_stream";
    static constexpr const char* StartdUnixDgramFileName = "startd_unix_dgram";
    static constexpr int DefaultStreamPort = 9611;
    static constexpr int DefaultDgramPort = 9615;
    static constexpr int ProtocolVersion = 238;

    // Environment switch bits.
    static constexpr unsigned ENV_NTBL_BARRIER = 0x1;
    static constexpr unsigned ENV_READY_BARRIER = 0x2;
    static constexpr unsigned ENV_RESOLVE_ADDRESSES = 0x4;
    static constexpr unsigned ENV_CONN_PER_TX = 0x8;
    static constexpr unsigned ENV_CONN_PER_TABLE = 0x10;
    static constexpr unsigned ENV_NTBL_THREAD = 0x20;
    static constexpr unsigned ENV_EXTRA_NTBL_BUFFER = 0x40;
    static constexpr unsigned ENV_COMPLETE_BARRIER = 0x80;

    explicit Startd(int unused = 1);
    ~Startd() override;

    // Runs the frame; an option that ends the program early gives its code.
    int main(int argc, char** argv) override;
    int initialize(int argc, char** argv) override;
    int config() override;
    int startThreads() override;
    void set_sigs() override;
    void usage() override;

    const char* myName() override { return startdName; }
    const char* myDCEName() { return startdName_DCE; }
    const char* myDebugName() override { return "startd_debug"; }
    const char* netprocessService() override { return StartdService; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    const char* netprocessUnixPath() override;
    const char* netprocessUnixDgramPath() override;
    // The startd keeps running as root whatever it is asked to record.
    void setMyEffectiveUid(uid_t) override { NetProcess::setMyEffectiveUid(0); }

    void init_printer() override;
    // The printer the starters log through: STARTER_LOG, STARTER_DEBUG,
    // MAX_STARTER_LOG, TRUNC_STARTER_LOG_ON_OPEN. Owned.
    void initStarterPrinter();
    QvPrinter* starterPrinter = nullptr;
    // The queue to the resource manager, when one is configured.
    void init_queues() override;
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void handleSigusr1() override;
    void handleSigusr2() override;

    // Timer intervals from the configuration, in seconds as configured.
    struct TimerSettings {
        int polling_frequency = 0;
        int polls_per_update = 0;
        int job_acct_q_policy = 0;
        int job_limit_policy = 0;
    };
    static TimerSettings readTimerSettings();
    // Arms the five timers from the configuration (nothing once shutting down).
    void init_wakeup_timers();
    void init_wakeup_timers(const TimerSettings& t);
    // Stops the timers and waits for their actions; the combined timer last.
    void cancelAllTimers();
    // The context tick's work.
    void updateContext();
    void evaluate_situation();
    // The frame's orphan check (check_orphan) acts until the shutdown has
    // begun; an orphaned startd vacates every step and shuts down in order.
    bool orphanCheckApplies() override;
    void orphaned() override;
    // A full report at the next tick, which runs at once.
    static void forceUpdate();
    // A tick at once, without forcing a report.
    static void updatecontext();
    // Runs the context tick now when the timer is armed.
    void wakeContextTimer();
    // Keyboard or mouse activity on the node.
    void xEvent();
    void requestVerifications();
    // Waits verification_delay_ms, then lets the verification requests go.
    void verificationDelayThread();
    int verification_delay_ms = 15000;
    void update_collector();
    // Rebuilds the terminated steps whose files are at least minutes old.
    void check_terminated_dir(int minutes);
    // The local adapters (harvested and refreshed) and the loader.
    void setupAdaptersAndLoader();
    // EXECUTE_DIR and STARTER_LOG, then the start-up scan of the directory.
    void setupExecuteDir();
    // Rebuilds an ended step from its status file in the terminated
    // directory: 1 when rebuilt, 0 when not (its files are then removed).
    int reconstruct_terminated_step(const char* path, int hic, const char* schedd_host);
    // Ends the step of the id on a thread of its own; the daemon waits for
    // such threads before it goes. Answers Thread::start's code.
    int startRemoveJob(const string& step_id);
    // Thread bodies: ends the step of the id (owned, deleted here) on the
    // daemon; preempts the step on which the starter of the thread took a
    // reference.
    static void removeJob(void* daemon, void* step_id);
    static void preemptStep(void* step);
    // Starts the orderly shutdown on a thread of its own.
    void sigShutdown();
    // Rereads the configuration (the caller holds the configuration lock).
    void reconfig();
    void do_reconfig();
    // Checks of the values init_params takes: 1 (logged) when the machine
    // belongs to no group; a missing starter or release directory, or at the
    // first reading an unusable prolog or epilog, throws a QvError.
    int checkParams();
    // The run policy's prestarted starters, corrected: a negative value
    // becomes 1, a value above max + data-staging max becomes that sum (each
    // logged). changes counts the corrections, each of which marks
    // QV_VarPreStartedStartersPerMachine.
    static int correctPrestartedStarters(int prestarted, int max_starters, int dstg_max_starters, int& changes);
    // Mails the administrators that a prolog or epilog cannot be run.
    void PrologErrorMail(const char* kind, const char* path);
    // The administrators, each followed by one blank.
    static string adminRecipients();
    // Administrator mail: VNSD cannot be reached, a switch table cannot be
    // unloaded (the adapter's type: HpsAdapterType for the high-performance
    // switch), a different kernel extension.
    static constexpr int HpsAdapterType = 94;
    void vnsdErrorMail();
    void swtblErrorMail(QvSwitchAdapter* adapter);
    void KE_ErrorMail();
    // A status file cannot be written: mails once (with the tail of the log
    // n selects: below 0 the startd's own, else the starter's log "." n) and
    // drains every time.
    void handleIOerror(int n);
    void handleIOerror() { handleIOerror(-1); }
    void ioErrorMail(int n);
    string statusErrorLogFile(int n);
    // The last `lines` lines of log in a new file temp (mode 0600, created
    // exclusively, never through a link): its descriptor at offset 0, or -1.
    static int copyLogTail(const string& log, int lines, const string& temp);
    std::atomic<int> ioErrorReported{0};

    // Only 31, 76, 97, 130, 167 and 241 of the startd's table may come from
    // users; the rest only from daemons (or root on the Unix socket).
    void restrictUserCommands();
    static void drainStartd();
    int check_for_multiple_startd() { return 0; }

    // The startd's kinds of the framework's objects (per-thread data).
    static void installCreationFunctions();
    // The calling thread's configuration error number (-1 until set).
    // Registers a starter with the daemon's process tracking (0 when there
    // is no daemon or tracking is off).
    static int process_tracking_register_job(int pid);
    static int cfgErrno();
    static void cfgErrno(int e);

    // Reads the environment switches into startd_environment_flags and
    // ntbl_scale_factor, logging each decision.
    void readEnvironmentSwitches();
    // The children's environment built from env (null-terminated): each
    // "PATH=" entry gets the system directories appended, a default PATH is
    // added when there is none. The result is owned by the caller.
    static char** buildEnviron(char** env);
    void init_environ();
    // Orderly shutdown; ends the process with code 0.
    void shutdown();

    // The registered names and what the frame left of the command line.
    const string& programPath() const { return program_path_; }
    const string& programBase() const { return program_base_; }
    const string& cDirectory() const { return C_directory_; }
    const string& communicationDirectory() const { return comm_directory; }
    bool startFlag() const { return start_flag_; }
    // Bit 0x1: version handshake bypassed (there is no separate version
    // exchange in the frame; the bit is only recorded).
    unsigned processFlags() const { return process_flags_; }

    // The process's configuration lock.
    static Semaphore& configLock() { return QvConfigReadLock::processLock(); }

    std::atomic<int> shutting_down{0};
    // Seconds a step's tree waits for silent children (PENDING_TX_WAIT).
    static constexpr int DefaultPendingTxWait = 60;
    std::atomic<int> pending_tx_wait{DefaultPendingTxWait};
    unsigned startd_environment_flags = 0;
    int ntbl_scale_factor = 0;
    int number_of_networks = -1;
    std::atomic<int> PollsPerUpdate{1};
    std::atomic<int> Polls{0};
    std::atomic<bool> verification_needed{true};
    std::atomic<bool> verification_request_ready_to_send{false};
    std::atomic<int> sendcnt{0};
    // Reports made (the report itself comes with the local machine).
    std::atomic<int> reports_made{0};
    // Reports forced (forceUpdate) since start.
    std::atomic<int> forced_updates{0};
    // Set from the configuration (a reread sets it while steps read it):
    // never wake the context timer for events.
    std::atomic<bool> poll_interval_only{false};
    std::atomic<time_t> last_x_event{0};
    // The daemon's own accounting bits (Step::acctEnum): they decide for
    // steps whose machines are older than version 220.
    std::atomic<int> accting_bits{0};
    // The bits of the configuration's ACCT words (A_ON, A_DETAIL, A_VALIDATE,
    // A_RES, A_ENERGY).
    static int acctingBitsFromConfig();
    // Where xEvent takes the time from.
    static time_t (*clock)();

    ContextTimer context_timer;
    AcctTimer acct_timer;
    LimitTimer limit_timer;
    JobAcctLimitTimer acct_limit_timer;
    TerminatedJobTimer terminated_job_timer;
    // -1 undecided, 0 off, 1 on; written under energylock.
    std::atomic<int> isEnergyAware{-1};
    string Starter;
    // The table's view of the local machine; outlives the table.
    MachineStarterSlots machine_slots;
    StarterTable Starters;
    // Ended starters: their pids wait for the cleaning thread; their log
    // pieces are merged through the execute directory's object.
    TerminatedList terminated_list;
    StartdExecuteDir execute_dir;
    // An ended starter: queued for the cleaning thread while tracking is on,
    // or, with tracking off, while enforcement needs its class deleted;
    // otherwise nothing would ever take the pid and it is dropped.
    void add_pid_to_terminated_list(int starter_pid);
    void clean_starter_log(int pid) { execute_dir.clean_starter_log(pid); }

    // The shutdown lock: taken shared by work that creates work for a
    // starter, exclusively by the shutdown. Traced "shutdown lock in %s".
    void shutdownShareLock(const char* who);
    void shutdownLock(const char* who);
    void shutdownUnLock(const char* who);
    // The daemon's job totals, by the state a job was counted in.
    void incrJobCount(int state);
    int jobCount(int state);
    // The networks this machine offers the parallel launcher: the cached
    // value when above 0, else the aggregate adapters counted.
    int getNumberOfNetworks();
    // Scales the user and system times of r by the machine's speed factor
    // (the running startd's machine_factor; 1 without one); null is left alone.
    static void cpuscaleRusage(rusage64* r);
    static void cpuscaleTimeval(rusage64::timeval64* t);
    // A value times machine_factor: no limit (0x7fffffff) and negative
    // values stay, a product above the largest int is no limit.
    int limitsUnFactor(int value) const { return limitsUnFactor(value, machine_factor.load()); }
    static int limitsUnFactor(int value, float factor);
    // The machine's speed factor, from the configuration.
    std::atomic<float> machine_factor{1.0f};
    // The system's release text (the version line's).
    static const char* releaseText();
    // The execute directory (empty until configured).
    string executeDirectory() { return execute_directory; }
    string execute_directory;

    // Energy: the kernel modules the readings need, the coefficient set from
    // the managers and the default frequency chosen from it.
    struct EnergyModule {
        const char* name;
        const char* path;  // present when this exists (under the system prefix)
    };
    static const EnergyModule energy_modules[5];
    static constexpr int MaxEnergyRequests = 10;
    // 1 present, 0 not loaded, -1 null name, -2 not a module of the table.
    int checkModule(const char* name);
    // Runs <prefix>/sbin/modprobe NAME (no shell, no search): 1 loaded, -1 not.
    int loadModule(const char* name);
    // 1 when every module is present or was loaded, else 0.
    int checkAndLoadEnergyDependModules();
    // The start-up decision: modules, else the test input file.
    void initEnergy();
    int EnergyCappingOn();
    static int energyCappingOn(int energy_aware, int machine_enabled, double threshold, const string& setting);
    // A tick while undecided: one more coefficient request, 10 in all.
    void requestEnergyCoefficients();
    void energyFunctionDisabled();
    // Keeps set (one reference taken), enables the energy function, chooses
    // default_frequency and caps the CPUs at it; returns that frequency.
    int takeCoefficients(QvCoEfficients* set);
    void displayCoefficients();
    std::mutex energylock;
    QvCoEfficients* node_coeff = nullptr;
    int default_frequency = 0;
    // The network resource table interface (null without the runtime).
    KTB* startd_ntbl = nullptr;
    unsigned int ktb_api_version = 0;
    // A resource manager queue is configured.
    bool resourceManagerKnown() const { return resource_manager_known_; }
    // The local machine, its report and the managers it goes to.
    int init_params() override;
    // Builds the local machine's state at start-up (the configuration has
    // been read): group instance, reset, state, run policy, full marking.
    void init_local_machine();
    // The node's SMT state at boot, stored as both SMT attributes.
    static void initSmtState(StartdMachine* m);
    // After a reread: a new run policy merged with the running one, a full
    // report, and the region manager found again.
    void reconfigLocalMachine();
    // The run policy from the configuration (MAX_STARTERS, START, CLASS).
    static QvRunpolicy* runpolicyFromConfig();
    void merge_runpolicy();
    void init_regional_manager();
    virtual void regmgrChange(string name);
    void regmgrRecovery(string host, int seconds) override;
    // The new central manager and resource manager of the notices.
    void cmChange(string host) override;
    void resdChange(const string& host);
    // The destination rule: the region manager's queue when one is known,
    // else the resource manager's (the destination kind is set to match).
    int queueToManager(OutboundTransAction* t);
    bool regionManagerKnown();
    string regionManagerName();
    static void hostnameResolutionThread();
    // Energy accounting of a report: the node's DC counter (microjoules)
    // comes from energyReader, by default the FVT file named by
    // QV_ENERGY_FVT_FILE.
    void updateEnergy(StartdMachine& m);
    bool energyCappingOn(StartdMachine& m);
    static void resetEnergyReadings();
    static long long readFvtEnergy();
    long long (*energyReader)() = readFvtEnergy;
    // AC power drawn for a DC power (watts), at a fixed supply efficiency.
    static double dc2ac(double dc) { return dc / 0.9; }
    int maxNodePower = 100000;
    double energyCappingThreshold = 0.0;
    string energyCappingLog;
    void resetRegionalManagerQueues(Machine* m);
    // Sends 201 to the region manager being left.
    void notifyOldRegionManager(const string& old);
    std::mutex notify_threads_lock;
    std::vector<std::thread> notify_threads;
    // Where region managers listen (REGION_MGR_STREAM_PORT, 9680).
    int region_mgr_port = CentralRoles::DefaultRegmgrStreamPort;
    // The region the local machine belongs to (its machine stanza's region).
    string myRegion();
    std::mutex regmgr_lock;
    string regional_manager_name;
    string central_manager_name;
    QvAdapterHeartbeat* hb = nullptr;
    AdapterHeartbeatTimer hbTimer;
    // Fills the steps' local network tables from the machine's adapters.
    StartdNetworkManager network_manager;
    // Switch adapters of the machine (StartdAdapters.cpp). Each bad
    // adapter holds one reference; the "bad adapters lock" guards the list
    // and _adapter_windows_changed and is never taken under the machine lock.
    UiList<QvSwitchAdapter> bad_adapters;
    Semaphore bad_adapters_lock{1, 0};
    bool _adapter_windows_changed = false;
    int reconfig_adapters = 0;
    int dynamic_adapters = 0;
    bool reconfig_adapters_ioctl_only = false;
    int sendVNSDErrorMailonce = 0;
    string actionOnSwitchTableError;
    // DRAIN_ON_SWITCH_TABLE_ERROR (or the old ACTION_ON_SWITCH_TABLE_ERROR
    // value "drain").
    bool drainOnSwitchTableError = false;
    std::mutex swtbl_settings_lock;
    // RESUME_ON_SWITCH_TABLE_ERROR_CLEAR: a node drained by a switch-table
    // error resumes once its adapters recover (and such a drain is skipped
    // when no adapter is bad).
    std::atomic<int> resume_on_adapter_recovery{0};
    // A switch-table error was reported to the administrators.
    std::atomic<int> swtblErrorReported{0};
    void readSwitchTableErrorSettings();
    void checkReconfigAdapters();
    static void reconfigAdapters();
    void adapterFailure(QvSwitchAdapter* adapter) override;
    void adapterRecovery(QvSwitchAdapter* adapter) override;
    void restoreWindows();
    void reviewWindows();
    void handleSWTBLerror(QvSwitchAdapter* adapter);
    static void drainStartdOnSWTBLerror();
    static int get_bad_adapters_size();
    // Whether the adapter is in bad_adapters (under the lock for reading).
    bool isBadAdapter(QvSwitchAdapter* adapter);
    void set_reconfig_adapters() override;
    int get_reconfig_adapters() override;
    void clear_reconfig_adapters() override;
    void set_dynamic_adapters() override;
    int get_dynamic_adapters() override;
    void clear_dynamic_adapters() override;
    bool get_reconfig_adapters_ioctl_only() override;
    void set_reconfig_adapters_ioctl_only(bool on) override;
    // Where the switch-table error handling starts its drain thread and
    // ends the process when it cannot; tests replace them.
    static int (*swtblThreadStart)(void (*fn)());
    std::mutex swtbl_drain_lock;
    std::thread swtbl_drain_thread;
    static void (*swtblExit)(int code);
    // Runs the administrator's command line through /bin/sh -c and waits.
    static void (*runSwitchTableAction)(const string& command);
    std::mutex count_lock;
    int totalJobsReceived = 0, totalJobsCompleted = 0, totalJobsRemoved = 0;
    int totalJobsVacated = 0, totalJobsRejected = 0, totalJobsSuspended = 0;
    // The node's CPU affinity table, made by config and deleted with this
    // object.
    StartdLinuxCpuAffinity* _startd_linux_cpu_affinity = nullptr;
    // Installs the startd's own topology objects as the framework's.
    static void registerTopology();

    // WLM classes and statistics (StartdWlm.cpp)
    // 1 once WLM was found active or loaded here; 0 after switching it off.
    std::atomic<int> qv_started_wlm{0};
    // Process tracking (StartdTracking.cpp): the cluster's switch as the
    // last reading left it, the freezer mount, the daemon's freezer root
    // (the mount followed by "/Quarv") and the startd's pid in decimal.
    // The groups are {root}/{startd pid}/{starter pid}.
    std::atomic<int> process_tracking{0};
    string freezer_dir;
    string qv_freezer_dir;
    string the_startd_pid;
    // Reads the switch from the cluster configuration.
    void readProcessTrackingSwitch();
    int process_tracking_start();
    int process_tracking_freezer_mount();
    int process_tracking_register_startd();
    int process_tracking_get_starter_list();
    int process_tracking_suspend_job(int starter_pid, int unused);
    int process_tracking_resume_job(int starter_pid, int unused);
    // The startd's own group, and a starter's group below it.
    std::string startdGroupDir() const;
    std::string starterGroupDir(int starter_pid) const;
    // Writes state into a freezer.state file: 1 for a verified "FROZEN",
    // the characters written for another state, -1 when the file cannot be
    // opened or the freeze does not take, the last write result when every
    // write failed.
    int send_process_tracking_cmd(const char* path, const char* state, int retries);
    int process_tracking_set_state(int, int) { return 0; }
    // Kills every task of the group: 0 when it ends empty, else -1.
    int terminate_tasks_of_group(const char* group_dir);
    // Pids of a tasks file (lines that are not decimal numbers are skipped),
    // and the numbers of a directory's subdirectories (-1 for a name that is
    // not a decimal number).
    void get_pids_from_file(const char* path, std::vector<int>& pids);
    void get_pids_from_dir(const char* dir, std::vector<int>& pids);
    // The cleaning thread's body ("Startd::handle_terminated_list"); it
    // works on theStartd until the daemon stops it.
    static void handle_terminated_list();
    // Starts the cleaning thread unless it runs; stops it and waits.
    void startTerminatedListThread();
    void stopTerminatedListThread();
    // Cleans and removes the groups under the root (a running startd's
    // group is left to it) and, when all went, the root.
    int process_tracking_freezer_umount();
    // No step is ever found by process id.
    StartdStep* getStepFromPID(int) { return nullptr; }
    // The waits of the state writer (microseconds) and the end of the
    // process when tracking cannot start; tests replace them.
    static void (*trackingDelay)(int microseconds);
    static void (*trackingExit)(int code);
    // Resource enforcement is on for the node: the cluster's switch and the
    // local machine's are both set.
    static bool resourcesEnforced();
    // init_params step 14: init_wlm while qv_started_wlm is 0.
    void initParamsWlm();
    void init_wlm();
    int setup_wlm(int unused);
    int assignWLMTasks(int pid, int suspended);
    WlmStat* getWlmStatData(QueryParms* query);
    int forkDeleteWLMClass(char* className);
    // Removes "<prefix>/dev/cpuset/" entries whose names hold "FINISH".
    static void deleteCpuSet();
    // The pids of the starter's freezer group ({root}/{startd pid}/{pid}/tasks).
    int getChildrenFromProcessTable(int pid, Vector<int>* pids);
    // (end of WLM classes and statistics)

private:
    Semaphore shutdown_rw_lock_{1, 0};
    string program_path_;
    string program_base_;
    string C_directory_;
    bool start_flag_ = false;
    unsigned process_flags_ = 0;
    int early_exit_ = -1;
    string startd_unix_stream_path;
    string startd_unix_dgram_path;
    QvConfigStart* config_ = nullptr;
    bool resource_manager_known_ = false;
    char** child_environ_ = nullptr;
    // Orders the shutdown against what must not overlap it.
    std::mutex shutdown_lock_;
    void startVerificationDelay();
    void stopVerificationDelay();
    std::mutex delay_lock_;
    std::condition_variable delay_cv_;
    bool delay_cancel_ = false;
    std::thread delay_thread_;
    // Drains on a thread of its own ("Startd::drainStartd").
    void drainInThread();
    std::mutex drain_thread_lock_;
    std::thread drain_thread_;
    std::mutex shutdown_thread_lock_;
    std::thread shutdown_thread_;
    // removeJob threads still running (framework threads cannot be joined).
    std::mutex remove_jobs_lock_;
    std::condition_variable remove_jobs_cv_;
    int remove_jobs_running_ = 0;
    void waitForRemoveJobs();
    // The cleaning thread: its work, its end flag and whether it runs.
    void cleanTerminatedList();
    void cleanStarterGroup(int pid, std::vector<int>& retry);
    std::atomic<bool> terminated_list_end_{false};
    // Tracking found its mount in this process: the destructor then removes
    // the groups (an object that never started tracking leaves them).
    std::atomic<bool> tracking_started_{false};
    std::mutex cleaner_lock_;
    std::condition_variable cleaner_cv_;
    bool cleaner_running_ = false;
};
