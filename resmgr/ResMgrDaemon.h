#pragma once
// The resource manager's process object: every piece of cluster-wide state
// of the daemon, with a lock per group of members. One per process, reached
// through ResMgrDaemon::theResMgr.
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "config/QvMachine.h"
#include "fwork/InetListenInfo.h"
#include "fwork/QvNetProcess.h"
#include "resmgr/BTreeManager.h"
#include "resmgr/ENERGYTagTimer.h"
#include "resmgr/EnergyMonitorTimer.h"
#include "resmgr/ForwardStartdUpdateTimer.h"
#include "resmgr/JobKeySetManager.h"
#include "resmgr/JobSummaryIndex.h"
#include "resmgr/MonitorMachines.h"
#include "resmgr/PowerOperation.h"
#include "resmgr/PowerPolicyChkTimer.h"
#include "resmgr/PowerPolicyManagerList.h"
#include "resmgr/PowerPolicyQueue.h"
#include "resmgr/RASModuleTimer.h"
#include "resmgr/rmdSchedulerRegistrationManager.h"
#include "thread/Semaphore.h"
#include "util/Hashtable.h"
#include "util/String.h"
#include "util/SimpleVector.h"
#include "util/UiList.h"
#include "util/Vector.h"

class EnergyCappingQueue;
class DBConnection;
class TQVR_EnergyCoEfficients;
class TQVR_EnergyPolicyTag;
class TxObject;
class Job;
class NodeEnergyData;
class QvConfig;
class QvEnergyTag;
class QvStream;
class RefcountedHashtable;
class ResMgrMachine;
class ResMgrStep;
class SchedulerRegistration;
class Step;
class UserCommand;
class host_energy;
struct datum;
struct qvr_state_change_event_data;
typedef qvr_state_change_event_data qvr_state_change_event_data_t;

// Index comparisons: an indexed element first, the searched key second.
int machine_prio_compare(void* element, void* key);
// The user id of a system user, -1 when unknown.
int get_userid(const string& uname);
// 0 when both are the same tag (same user id and name), else 1.
int etag_compare(const QvEnergyTag* l, const QvEnergyTag* r);
int step_id_compare(void* element, void* key);
int job_id_compare(void* element, void* key);

// Thread bodies of the power work.
void powerInitThread();
void switchPowerState(void* nodes);

class ResMgrDaemon : public QvNetProcess {
public:
    typedef BTreeManager<ResMgrMachine, ResMgrMachine> MachineTree;

    static ResMgrDaemon* theResMgr;

    // Framework names of the resource manager.
    static constexpr const char* resdName = "Quarv_resource_mgr";
    static constexpr const char* ResourceManagerService = "Quarv_resource_mgr";
    static constexpr const char* ResourceManagerUnixStreamFileName = "resd_unix_stream";
    static constexpr int DefaultStreamPort = 9618;

    ResMgrDaemon();
    ~ResMgrDaemon() override;
    // Stops the liveness and forwarding timers and waits for their actions.
    // A class derived from this one calls it in its own destructor when it
    // overrides what the actions call (they would call into a destroyed part).
    void stopTimers();
    ResMgrDaemon(const ResMgrDaemon&) = delete;
    ResMgrDaemon& operator=(const ResMgrDaemon&) = delete;

    // The framework's operations (ResMgrDaemon.cpp unless noted).
    int startThreads() override;                        // Startup
    int initialize(int argc, char** argv) override;     // Startup
    int config() override;                              // Config
    void set_sigs() override;                           // Startup
    const char* netprocessService() override { return ResourceManagerService; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override { return 0; }
    const char* netprocessUnixPath() override;
    void wakeUpListenSockets() override;                // Startup
    void waitForListenSockets() override;               // Startup
    const char* myName() override { return resdName; }
    const char* myDebugName() override { return "resd_debug"; }
    void handleOpenReturn(int rc) override;             // Startup
    // Log settings from the configuration (Config); not before it exists.
    void form_logfilename(string& name);
    string get_debugflags();
    int get_max_log_size();
    int get_max_logbuffer_size();
    int get_trunc_on_open();
    int init_resd();
    int init_params() override;                         // Config
    unsigned transactionOrigin() override;
    const char* myDCEName() { return "QvNetProcess_DCE"; }
    QvConfig* allocateConfig();
    void addStartdToVerify(string& host) override;                                // Verify
    int addStartdListToVerify(RefcountedHashtable* hosts, string& region) override;  // Verify
    void handleSigquit() override;                      // Startup
    void handleSigint() override;                       // Startup
    void handleSigterm() override;                      // Startup
    void handleSighup() override;                       // Config

    // The machine creation function of this process.
    static QvMachine* allocResMgrMachine(const char* name);

    // The Queues lock, for writing; who names the caller in the lock trace.
    void lockQueues(const char* who);
    void unlockQueues(const char* who);

    // The command table's registrations and the commands users may send
    // (ResMgrCommandTable.cpp); initialize calls it after the framework's.
    void registerCommands();
    void restrictUserCommands();

    // Start-up and shutdown (ResMgrDaemonStartup.cpp).
    int startResourceManagerConnectionThread();
    // Ends the daemon: the down event, the listener stopped, then the frame's
    // exit request with code 0 (main ends the process). It returns to its
    // caller, which returns at once; a second call finds it under way.
    void shutdown();
    bool shuttingDown() const { return shutting_down.load(); }

    // Reconfiguration (ResMgrDaemonConfig.cpp).
    void reconfig();

    // The settings init_params takes from the configuration (keywords in
    // resmgr/README.md), kept from its latest run.
    struct Settings {
        int machine_update_interval = 300;  // seconds
        int machine_authenticate = 0;
        int stale_energy_tag_cleanup = 0;   // days
        double energy_capping = 0.0;        // kWh
        string energy_capping_file;
        string energy_capping_data_dir;
        string spool_directory;
        string log_directory;
        string ras_directory;
        string ras_trace_flags;
        int resume_wait_time = 0;
        int cluster_power_policy = 0;
        int s3_daily_limit = 2147483647;     // suspensions per node and day under the power policy
        double s3_node_power = 0.0;          // watts per suspended node
        double non_compute_power = 0.0;      // watts of the non-compute nodes together
    };
    Settings settings();
    // The resource manager's keywords and machine stanza keys, known before
    // the first reading.
    static void addKeywords();
    void init_printer() override;
    // The configuration database named by the master configuration ("none"
    // or absent: no database), its pool, and this cluster's id in it.
    static bool isDBConfigured();
    static string dbStanza();
    static int initDBConnectionPool(const char* stanza, int initial, int max);
    static int getDBClusterID();
    // The power initialisation thread's body (a seam for tests).
    static void (*power_init_body)();

    // Liveness (ResMgrDaemonLiveness.cpp).
    void schedd_down(ResMgrMachine* m);
    void startd_down(ResMgrMachine* m);
    void monitor_machines(int interval);
    void region_manager_update(ResMgrMachine* m);
    // The startds that came through region manager r go down (its RAS event
    // first); the caller holds the queues lock and region_config_lock.
    void this_region_manager_down(ResMgrMachine* r);
    // (end of liveness)

    // Forwarding of machine data (ResMgrDaemonForward.cpp).
    // The flags are read and set from the timer, report and monitoring
    // threads without a lock of their own; each set is logged.
    int need_update() const;
    void need_update(int v);
    int can_update() const;
    void can_update(int v);
    void forwardStartdUpdateInfo();
    void forwardStartdUpdateInfoToSchedd(Vector<ResMgrMachine*>& schedds, int startd_flag);
    void refreshStartdInfo();
    void add_startd_node(ResMgrMachine* m);
    // (end of forwarding)

    // Schedd transactions (ScheddTransactions.cpp, ScheddResetCommand.cpp).
    // The schedds' stream port for what is sent to them (ResMgrDaemonSchedd.cpp).
    void init_queues() override;
    // (end of schedd transactions)

    // Startd reports and their power states (ResMgrMachineStartd.cpp).
    // (end of startd reports)

    // Region managers (RegionManagerTransactions.cpp).
    // (end of region managers)

    // Startd verification and drain confirmation (ResMgrDaemonVerify.cpp).
    void forwardStartdVerificationRequests();
    static void processVerifyStartds(void* hosts);
    static void processConfirmDrainStartds(void* hosts);
    // Where the forwarding takes the time from (tests move it).
    static time_t (*verify_clock)();
    // (end of verification)

    // Job key sets and scheduler registrations.
    JobKeySetManager& getJobKeySetManager() { return _job_key_set_manager; }
    rmdSchedulerRegistrationManager& getSchedulerRegistrations() { return _scheduler_registrations; }
    SchedulerRegistration* getMySchedulerRegistration();

    // Job and step trees (ResMgrDaemonTrees.cpp).
    int addJob(Job* job);
    int updateJob(Job* job);
    int updateStep(ResMgrStep* step);
    int deleteJob(string& job_id);
    int changeStepState(qvr_state_change_event_data_t* data);
    int changeJobMgr(string& job_id, string& job_manager);
    void jobEligibleCommand(QvStream& s);
    void scan_steps(Vector<Step*>* out, string* job_id, UserCommand* command);
    // Handed the node names switchPowerState is started with, on its thread
    // (a seam for tests; null: nobody is told).
    static std::atomic<void (*)(const Vector<string>& nodes)> switch_power_state_seen;
    // (end of trees)

    // Job and job queue summary queries (JobQueryTransactions.cpp).
    // The summaries' counts, kept by the trees' changes.
    JobSummaryIndex& jobSummaries() { return job_summaries; }
    JobSummaryIndex job_summaries;
    // (end of job queries)

    // Machine, machine group, region and cluster queries (MachineQueryTransactions.cpp).
    // The capping queue's header record (null before the queue has one).
    host_energy* getHeader() { return queue_header; }
    // The cluster's energy capping limit (kWh).
    double get_cluster_energy_capping() { return settings().energy_capping; }
    // (end of machine queries)

    // Scheduler registrations and their events (registration and event transactions).
    // (end of registrations)

    // Power (ResMgrDaemonEnergy.cpp).
    virtual int check_voltnode();
    void loopMachineGroups();
    int powerReconfig();
    bool S3Capable(string node, QvMachine* machine);
    int checkNodeState(int operation, int power_state);
    void getReason(int code, string& text);
    int hasRunningJob(QvMachine* machine);
    void stripNodeName(const SimpleVector<string>& nodes, string& out);
    void composeCmdStr(PowerOperation operation, string& nodes, string& cmd);
    int ChangePowerState(const string& cmd, PowerOperation operation, std::map<string, string>& failure_map);
    void chg_power_state(const Vector<string>& nodes, PowerStates state);
    Vector<string>* chk_wakeup_timeout(Vector<string>& nodes);
    void fill_node_ps_list(const string& region, Vector<string>& names, Vector<int>& states);
    virtual void addNodePolicyChkList(const string& node);
    void SetPowerStates(const std::map<string, string>& states);
    // Energy awareness and coefficients.
    virtual Vector<datum>* readCoeffsFromDB(int cluster_id);
    void clear_coefficients(Vector<datum>& records);
    void set_machines_energy_aware(int on);
    void handle_mach_energy_aware(QvMachine* machine, int on);
    void forwardEnergyAwareInfo();
    // Energy tags and the database connection (ResMgrDaemonDatabase.cpp).
    // One connection per operation, automatic commit off, committed or
    // rolled back here; every value of a condition is bound.
    virtual DBConnection* create_db_connection();
    Vector<QvEnergyTag*> readETagsFromDB(const Vector<string>& users, const Vector<string>& tags,
                                         const Vector<string>& ids);
    Vector<QvEnergyTag*> readAllETagsFromDB();
    // The rows of one tag of one user (uid as decimal text): the count, 0, -1.
    int removeETagsFromDB(const string& uid, const string& etagname);
    // The tags under the filters: the number of distinct names, 0, -1. An
    // empty user name is the daemon's own user id; a deadline of 0 or below
    // sets no time filter.
    int removeETagsFromDB(const string& uname, const string& etagname, const string& jobid, int64_t deadline);
    void clear_etags(Vector<QvEnergyTag*>& tags);
    // The row fetches of the reads (a seam: tests break a fetch off).
    virtual int fetchRow(TxObject& tx, TQVR_EnergyPolicyTag& row);
    virtual int fetchRow(TxObject& tx, TQVR_EnergyCoEfficients& row);
    void manage_stale_tag();
    // 1 a job id (host.job), 2 a step id (host.job.step), 0 neither.
    static int jobOrStepId(const string& id);
    // Energy capping (ResMgrDaemonCapping.cpp; the node energy table and the
    // weekly totals are guarded by capping_lock).
    enum engcap_hash_opt { ENGCAP_DISPLAY = 0, ENGCAP_RESET = 1 };
    virtual bool EnergyCappingOn();
    bool overEnergyLimit(double ackwh);
    int capping_monitor();
    void cleanUpCappingData();
    void cleanUpEnergyHashTable();
    void scanNodeEnergyHashTable(int op, bool withLock);
    NodeEnergyData* findNodeEnergy(string node);
    NodeEnergyData* getNodeEnergy(string name, bool locked);
    int displayNodeEnergy(string name, NodeEnergyData* nv);
    // The restore form: the stored values, update flag 1.
    NodeEnergyData* updateNodeEnergy(string node, const host_energy* nv);
    virtual NodeEnergyData* updateNodeEnergy(string node, double ac, double dc, int flag);
    void addNodeToUpdateList(string node);
    virtual void resetEngHeader(bool clear_accumulated);
    void updateEngHeader(double ac, double dc);
    void displayHeader(host_energy* header);
    // The accounting week of t starts on the Sunday before at 00:00 local time.
    static time_t getStartTimeOfWeek(time_t t);
    int energyFromQueue(datum& key, datum& data, time_t t);
    int writeEnergy2File(const string& tmstr, double ac);
    virtual void sendMail(const string& sub, const string& content);
    // The queue, taken under capping_lock (null while capping is off).
    std::shared_ptr<EnergyCappingQueue> cappingQueue();
    // The capping writer's body (a thread per cycle that changed records).
    static void EnergyCappingThread(void* inhosts);
    // Starts the writer with the names (the thread takes them over); false
    // when it could not start.
    virtual bool startCappingThread(Vector<string>* names);
    // The daemon's end waits for the writers still running.
    void waitForCappingThreads();
    std::mutex capping_thread_lock;
    std::condition_variable capping_thread_done;
    int capping_threads_running = 0;
    // The monitor's state for the process's life: the previous cycle's time
    // (0 before the first) and the over-threshold cycles since the reset.
    time_t capping_last_time = 0;
    int mail_times = 0;
    virtual int removeFromS3List(string node);

    // Power management (ResMgrDaemonPowerCommand.cpp, ResMgrDaemonPowerState.cpp,
    // ResMgrDaemonS3List.cpp; keywords in resmgr/README.md).
    struct PowerSettings {
        string suspend_option;        // "shutdown", "reset" or anything else
        int command_time_limit = 600;  // seconds before the power command is killed
    };
    PowerSettings powerSettings();
    void setPowerSettings(const PowerSettings& s);
    // Takes the power keywords from the configuration just read.
    void readPowerSettings();
    // The program the power commands run: the fallback name until the probe
    // found it under the system prefix.
    string powerCommandPath();
    // The program's place under the system prefix.
    static string powerCommandFile();
    // A node name that may enter a power command line: a host name's letters.
    static bool powerNodeName(const string& name);
    int ForkProcRunCmd(const string& cmd, string& output);
    int parseCmdResult(const string& output, std::map<string, string>& result);
    int parseFailedCmdResult(const string& cmd, const string& output, std::map<string, string>& result);
    int GetPowerState(const string& cmd, std::map<string, string>& result);
    void wakeUpNodesForReconfig(Vector<string>& nodes);
    bool isRunningLike(Step* step);
    // The names of the machines of every running-like step, from one walk
    // of the step tree; answers the tree's change count the walk saw.
    uint64_t runningMachineNames(std::unordered_set<std::string>& names);
    int addToS3List(string node, bool locked);
    int gatherS3List();
    // 1 inside the manager's current window with at least dec_time seconds
    // left, 0 outside, -1 without a manager or on error.
    int check_in_time_range(PowerPolicyManager* pm, time_t in_time, int dec_time);
    // The start of the window of the record that holds in_time, 0 after its
    // end, -1 when no start lies at or before in_time (duration in seconds).
    int check_curr_timerange(QV_crontab_time* ctab, int duration, time_t in_time);
    // Queues the first start of the managers a reconfiguration made.
    int initTimerForReconfig();
    void CleanupTimerQueue();
    // A scan callback: param1 is a std::set<PowerPolicyObject*>.
    static void CollectTimerQueueObjs(PowerPolicyObject* el, void* param1, void* param2);
    void check_power_policy();
    int init_power_management();
    // The cluster-wide power policy setting is on.
    bool isEnhancedS3();
    // The start of t's local calendar day.
    static int64_t localDayStart(time_t t);
    // Logs a crontab record's values: 0 valid, 1 no record, 2 all fields
    // open, 3 a value out of range (the values before it logged).
    int PrintCrontabTime(const QV_crontab_time* recurrence);
    Semaphore power_settings_lock{1, 0, Semaphore::SEM_DEFAULT};
    PowerSettings _power_settings;
    string _power_cmd_path{"voltnode"};
    // The power switch of a deleted job's nodes on a thread of its own (the
    // list becomes the thread's); the daemon's end waits for those running.
    void startPowerSwitch(Vector<string>* nodes);
    void powerSwitchEnded();
    void waitForPowerSwitches();
    std::mutex power_switch_lock;
    std::condition_variable power_switch_done;
    int power_switches_running = 0;
    // The threads that hand woken but unused nodes back to the policy check
    // after their wait (AddPowerChkList; the list becomes the thread's). The
    // daemon's end cuts their waits short and waits for them: none touches
    // the daemon after it.
    void startPowerChkList(Vector<string>* nodes);
    // The queue of the requests this daemon sends itself (258 at start-up),
    // to its own listener, made when first needed: a request queued before
    // the listener is up waits in it.
    void initSelfQueue();
    std::mutex self_queue_lock;
    // Waits the seconds (through PowerClock when a test set its sleep);
    // false when the daemon is ending.
    bool powerChkWait(int seconds);
    void powerChkListEnded();
    bool powerChecksEnding();
    void endPowerChkLists();
    std::condition_variable power_chk_wake;
    int power_chk_lists_running = 0;
    bool power_chk_ending = false;
    // (end of power management)

    // Machine topology.
    Hashtable<int, MachineTree*> globalSuperNodePath{19, 0.75f};
    Hashtable<int, MachineTree*> globalSuperSegmentPath{19, 0.75f};
    Hashtable<int, MachineTree*> globalShuffleSegmentPath{19, 0.75f};
    Hashtable<int, MachineTree*> globalSectorPath{19, 0.75f};
    Semaphore globalTopologyPath_lock{1, 0, Semaphore::SEM_DEFAULT};

    // Jobs and steps.
    BTreeManager<Step, string> global_steppath{step_id_compare};
    BTreeManager<Job, string> jobpath{job_id_compare};
    // (end of tree members)

    // Machine data and liveness.
    MonitorMachines monitor_thread;
    ForwardStartdUpdateTimer forward_startd_update_thread;
    int _need_update = 0;
    int _can_update = 0;
    Semaphore capping_lock{1, 0, Semaphore::SEM_DEFAULT};
    Semaphore region_config_lock{1, 0, Semaphore::SEM_DEFAULT};

private:
    // Taken only through lockQueues and unlockQueues.
    Semaphore Queues{1, 0, Semaphore::SEM_DEFAULT};

public:
    // Listen socket.
    string resource_manager_unix_stream_path;
    Semaphore* listening_count = nullptr;
    // The listener, owned by the frame once started; null before.
    InetListenInfo* resdCollectorStreamListenInfo = nullptr;
    std::atomic<bool> shutting_down{false};

    // Region managers.
    Semaphore active_region_manager_list_lock{1, 0, Semaphore::SEM_DEFAULT};
    UiList<ResMgrMachine> active_region_manager_list;

    // Persistent managers.
    rmdSchedulerRegistrationManager _scheduler_registrations;
    JobKeySetManager _job_key_set_manager;

    // The process's configuration object and the settings of the latest
    // reading (ResMgrDaemonConfig.cpp).
    QvConfig* config_ = nullptr;
    Semaphore settings_lock{1, 0, Semaphore::SEM_DEFAULT};
    Settings _settings;
    bool printer_made = false;
    // Kept across init_params runs: the frame's part is set up once, the
    // time of the first run, whether the capping queue must be opened, the
    // number of runs.
    bool params_framed = false;
    time_t params_st_time = 0;
    bool params_need_init = true;
    int params_first_start = 0;

    // Timers, database and energy.
    RASModuleTimer _ras_timer;
    ENERGYTagTimer _eng_timer;
    int _local_cluster_id = -1;
    bool _s3_support = false;
    Semaphore power_lock{1, 0, Semaphore::SEM_DEFAULT};
    PowerPolicyManagerList power_policies;
    PowerPolicyQueue policy_queue;
    Vector<string> policy_chk_nodes{0, 5};
    Vector<string> policy_all_nodes{0, 5};
    PowerPolicyChkTimer _pm_chk_timer;
    time_t resd_start_time = 0;
    Vector<string> all_compute_nodes{0, 5};
    EnergyMonitorTimer _eng_mon_timer;
    std::shared_ptr<EnergyCappingQueue> capping_queue;
    Hashtable<string, NodeEnergyData*> nodes_energy{19, 0.75f};
    Vector<string> updated_nodes{0, 5};
    // The names of updated_nodes, for the membership test of a large cycle.
    std::unordered_set<std::string> updated_index;
    Vector<string> S3nodelist{0, 5};
    Vector<string> expiredlist{0, 5};
    double updated_aceng = 0.0;
    double updated_aceng_acc = 0.0;
    host_energy* queue_header = nullptr;

    // Startd forwarding and verification.
    Semaphore forward_version_startd_list_lock{1, 0, Semaphore::SEM_DEFAULT};
    SimpleVector<ResMgrMachine*> forward_version_startd_list{0, 5};
    RefcountedHashtable* startd_hosts_to_verify = nullptr;
    Semaphore startd_verify_lock{1, 0, Semaphore::SEM_DEFAULT};
    int last_startd_verification_time = -1;
    int verify_requests_from_regmgrs = 0;
    // (end of verification members)
};
