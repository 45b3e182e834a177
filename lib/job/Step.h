#pragma once
// A job step: its state and the history of its states, flags and holds,
// messages, dispatch times, nodes, the status every machine reported for it,
// usages and energy figures.
//
// Locks: the object lock ("Lock for Step %s"), the messages lock and the
// executable lock are independent read/write locks. Routing a step takes its
// object lock for reading, except on the history route (0x27000000) and when
// the routing thread already holds the step's write lock; the holder of the
// job's store lock reads a step whose writer waits for that lock as a guest
// of the lent write lock (JobStoreLock).
#include <ctime>
#include <utility>
#include <vector>

#include "config/QvMachine.h"
#include "job/JobStep.h"
#include "job/MachineUsage.h"
#include "job/RefVector.h"
#include "job/Node.h"
#include "job/QvLimit.h"
#include "job/QvNetworkUsage.h"
#include "job/Rusage.h"
#include "job/Shape5D.h"
#include "job/Status.h"
#include "sdo/AttributedSetX.h"
#include "sdo/ContextList.h"
#include "thread/Condition.h"
#include "thread/Mutex.h"
#include "thread/Semaphore.h"
#include "util/Vector.h"

class Job;
class QvStream;
class RemoteCmdParms;
class Task;

class Step : public JobStep {
public:
    enum state_code : int {
        STATE_IDLE = 0,
        STATE_PENDING = 1,
        STATE_STARTING = 2,
        STATE_RUNNING = 3,
        STATE_COMPLETE_PENDING = 4,
        STATE_REJECT_PENDING = 5,
        STATE_REMOVE_PENDING = 6,
        STATE_VACATE_PENDING = 7,
        STATE_COMPLETED = 8,
        STATE_REJECTED = 9,
        STATE_REMOVED = 10,
        STATE_VACATED = 11,
        STATE_CANCELED = 12,
        STATE_NOTRUN = 13,
        STATE_TERMINATED = 14,
        STATE_UNEXPANDED = 15,
        STATE_SUBMISSION_ERR = 16,
        STATE_HOLD = 17,
        STATE_DEFERRED = 18,
        STATE_NOTQUEUED = 19,
        STATE_PREEMPTED = 20,
        STATE_PREEMPT_PENDING = 21,
        STATE_RESUME_PENDING = 22,
        STATE_MIGRATE_PENDING = 23,
        STATE_MIGRATE_RUNNING = 24,
        STATE_MIGRATE_PAUSED = 25,
        STATE_MIGRATE_TERMINATING = 26,
    };
    static constexpr int StateCount = 27;

    enum flag_bits : unsigned int {
        FLAG_JOB_USER_EXITS_OK = 0x1,
        FLAG_MOVE_JOB_HOLD = 0x2,
        FLAG_ORDERED = 0x4,
        FLAG_SYSTEM_HOLD = 0x8,
        FLAG_USER_HOLD = 0x10,
        FLAG_USER_MAXQUEUED = 0x20,
        FLAG_GROUP_MAXQUEUED = 0x40,
        FLAG_CLASS_USER_MAXQUEUED = 0x80,
        FLAG_USER_MAXTASKS = 0x100,
        FLAG_GROUP_MAXTASKS = 0x200,
        FLAG_CLASS_MAXTASKS = 0x400,
        FLAG_CLASS_USER_MAXTASKS = 0x800,
        FLAG_BULKXFER = 0x1000,
        FLAG_CLASS_USER_MAXJOBS = 0x2000,
        FLAG_USERXFER = 0x4000,
        FLAG_MODIFY_HOLD = 0x8000,
        FLAG_IMMEDIATE = 0x10000,
        FLAG_NO_ALLOCATE = 0x20000,
        FLAG_DISPATCHING = 0x40000,
        FLAG_VIPS_RELEASED = 0x80000,
        UNUSED_STEP_FLAG_20 = 0x100000,
        FLAG_SYSPRIO_FIXED = 0x200000,
        FLAG_STRIPING_MIN_NETWORKS = 0x400000,
        UNUSED_STEP_FLAG_23 = 0x800000,
        UNUSED_STEP_FLAG_24 = 0x1000000,
        FLAG_SCHEDD_DOWN = 0x2000000,
        FLAG_CLASS_MAXJOBS = 0x4000000,
        FLAG_USER_MAXJOBS = 0x8000000,
        FLAG_GROUP_MAXJOBS = 0x10000000,
        FLAG_MAX_QUEUED_STEP = 0x20000000,
        FLAG_DEPENDENT_STEP = 0x40000000,
        FLAG_MAX_STEPS_SCHEDULED = 0x80000000,
    };
    static constexpr unsigned int FLAG_CM_TRANSIENT_MASK = 33542175;

    enum parallel_mode : int { SERIAL = 0, PARALLEL = 1, PVM = 2, NQS = 3, WENDREL = 4, MPICH = 5 };
    enum acctEnum : int { ACCTING_ON = 1, ACCTING_DETAIL = 2, ACCTING_VALIDATE = 4, ACCTING_RES = 8, ACCTING_ENERGY = 16 };
    enum energy_flag : int { FLAG_ENERGY_ON = 0x1, FLAG_ENERGY_FIRSTTIMERUN = 0x2 };
    // The energy refusals of a step at arrival.
    enum JobRejectedReasons : int {
        ENERGY_CPU_FREQ_ERR = 224,
        ENERGY_CPU_FREQ_NOT_FOUND_ERR = 225,
        ENERGY_TAG_NOT_FOUND_ERR = 226,
        ENERGY_UID_NOT_FOUND_ERR = 227,
        ENERGY_CPU_FREQ_NOT_PERMITTED_ERR = 228,
        ENERGY_NO_TAG_SET_ERR = 229,
        ENERGY_INVALID_PATH_ERR = 230,
        ENERGY_INVALID_POLICY = 231,
        ENERGY_MAX_ERR = 255,
    };

    // The route word of the job history file.
    static constexpr RouteFlag_t HistoryRoute = 0x27000000;

    typedef AttributedSetX<QvMachine, Status> MachineStatusSet;

    Step();
    ~Step() override;

    QV_Type sub_type() const override { return QV_StepType; }
    const char* type_name() const override { return "Step"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // A step is a sequence of one step: itself.
    Step* getFirstJobStep(cursor_t&) override { return this; }
    Step* getNextJobStep(cursor_t&) override { return nullptr; }
    int size() override { return 1; }
    virtual int switchTableCount() { return 0; }

    virtual const string& id() const { return _id; }
    virtual const string& resmgrid() const { return _resmgr_id; }
    void id(const string& i) { _id = i; }
    // The id from the job's id and the step's number ("<job id>.<number>").
    virtual void createId();
    // The resource manager's id of the step ("<id>@<schedd host>").
    virtual void createResMgrId();
    virtual Job* job() const { return _job; }
    void job(Job* j) { _job = j; }
    StepVars& getStepVars() { return _stepVars; }
    // Its id is the key.
    virtual Element* key() const;
    virtual int matches(Element* e);
    virtual int enableRoute() { return 1; }

    // The printable name of a state ("UNKNOWN" for a number outside the list).
    static const char* stateName(state_code s);
    const char* stateName() const { return stateName(_state); }
    state_code state() const { return _state; }
    state_code lastState() const { return _last_state; }
    time_t stateEnteredTime() const { return _state_entered_time; }
    // The state the last change set (what state() set, not insertState).
    state_code stateChangeState() const { return _state_changed_to; }
    // Changes the state: the current one becomes the previous one and the
    // time is taken; nothing at all for the current state.
    void state(state_code s);
    // Sets the state only: no trace, no previous state, no time.
    virtual void insertState(state_code s) { _state = s; }

    int flags() const { return static_cast<int>(_flags); }
    void flags(int f) { _flags = static_cast<unsigned int>(f); }
    void setFlag(unsigned int f) { _flags |= f; }
    void clearFlag(unsigned int f) { _flags &= ~f; }
    bool flagIsSet(unsigned int f) const { return (_flags & f) != 0; }
    int noAllocate() const { return flagIsSet(FLAG_NO_ALLOCATE) ? 1 : 0; }
    int userHold() const { return flagIsSet(FLAG_USER_HOLD) ? 1 : 0; }
    int systemHold() const { return flagIsSet(FLAG_SYSTEM_HOLD) ? 1 : 0; }
    // 1 puts the step on user hold from now; 0 releases it and adds the time
    // held; any other value releases it and restarts the hold clock.
    void setUserHold(int b) { setUserHold(b, time(nullptr)); }
    void setUserHold(int b, time_t now);
    time_t userHoldTime() const { return _user_hold_time; }
    time_t lastHoldTime() const { return _last_hold_time; }
    time_t lastSystemHoldTime() const { return _last_system_hold_time; }
    void lastSystemHoldTime(time_t t) { _last_system_hold_time = t; }
    void userHoldTime(time_t t) { _user_hold_time = t; }
    void lastHoldTime(time_t t) { _last_hold_time = t; }
    // Networks the step's tasks use, as the startds last told the schedd.
    int numberOfNetworks() const { return _number_of_networks; }
    void numberOfNetworks(int n) { _number_of_networks = n; }
    // 1 when the step variables mark a scale-across step.
    int scaleAcross() const;

    // The messages, each operation under the messages lock.
    void messagesLock(const char* caller);
    void messagesReadLock(const char* caller);
    void messagesUnlock(const char* caller);
    void messages(const string& text);
    void setMessages(const string& text);
    void clearMessages();
    string& getMessages(string& out);
    void executableLock(const char* caller);
    void executableShareLock(const char* caller);
    void executableUnLock(const char* caller);

    // The step's object lock, traced with the caller's place.
    void lock(const char* fn = __builtin_FUNCTION(), int line = __builtin_LINE());
    void lockRead(const char* fn = __builtin_FUNCTION(), int line = __builtin_LINE());
    void unlock(const char* fn = __builtin_FUNCTION(), int line = __builtin_LINE());
    // The id of the thread holding the write lock, -1 when none does.
    virtual int writeLockHolder();
    void contextLock(QvStream* s) override;
    void contextReadLock(QvStream* s) override;
    void contextUnLock(QvStream* s) override;

    // Traced as "+REF(STEP)" and "-REF(STEP)" under 0x200000000.
    int get_ref(const char* label = nullptr) override;
    int rel_ref(const char* label = nullptr) override;

    // Dispatch.
    time_t dispatched() const { return _dispatched; }
    void dispatched(time_t t) { _dispatched = t; }
    time_t started() const { return _started; }
    void started(time_t t) { _started = t; }
    time_t completed() const { return _completed; }
    void completed(time_t t) { _completed = t; }
    time_t dispatchAccumPreemptTime() const { return _dispatch_accum_preempt_time; }
    void dispatchAccumPreemptTime(time_t t) { _dispatch_accum_preempt_time = t; }
    time_t preemptStartTime() const { return _preempt_start_time; }
    void preemptStartTime(time_t t) { _preempt_start_time = t; }
    int startCount() const { return _start_count; }
    int incrementStartCount() { return ++_start_count; }
    int rc() const { return _rc; }
    void rc(int r) { _rc = r; }
    int fanout() const { return _fanout; }
    void fanout(int f) { _fanout = f; }
    int startdEnforceWallClock() const { return _startd_enforce_wall_clock; }
    void startdEnforceWallClock(int e) { _startd_enforce_wall_clock = e; }
    int totalTaskInstances() const { return _total_task_instances; }
    void totalTaskInstances(int n) { _total_task_instances = n; }
    int jobKey() const { return _job_key; }
    void jobKey(int k) { _job_key = k; }
    const string& masterAddressVirtual() const { return _master_address_virtual; }
    void masterAddressVirtual(const string& a) { _master_address_virtual = a; }
    int prio() const { return _prio; }
    void prio(int p) { _prio = p; }
    time_t eligible() const { return _eligible; }
    void eligible(time_t t) { _eligible = t; }
    const string& preemptingStepId() const { return _preempting_step_id; }
    void preemptingStepId(const string& s) { _preempting_step_id = s; }
    int isAdapterPreemptable() const { return _adapter_preemptable; }
    void isAdapterPreemptable(int p) { _adapter_preemptable = p; }
    // Whether the programming interface may preempt the step (1 unless the
    // submitter or a modification marked it not preemptable).
    int preemptable() const { return _preemptable; }
    void preemptable(int p) { _preemptable = p; }
    // A container step runs in a reservation of its own: bound, it keeps
    // that reservation and takes the one it is bound to as its second.
    int isContainer() const { return _container; }
    void isContainer(int c) { _container = c; }
    const string& containerReservationId() const { return _container_reservation_id; }
    void containerReservationId(const string& r) { _container_reservation_id = r; }
    // The queue system priority the central manager orders by, and the one
    // it replaced; the class system priority from the class stanza.
    int queueSysPrio() const { return _queue_sysprio; }
    void queueSysPrio(int p) { _queue_sysprio = p; }
    int prevQueueSysPrio() const { return _prev_queue_sysprio; }
    void prevQueueSysPrio(int p) { _prev_queue_sysprio = p; }
    int classSysPrio() const { return _class_sysprio; }
    void classSysPrio(int p) { _class_sysprio = p; }
    // The compute block: its size, its shape (four dimensions unless the
    // shape-form indicator says five), its name.
    int blockSize() const { return _block_size; }
    void blockSize(int n) { _block_size = n; }
    Shape5D& shape() { return _shape; }
    const string& blockName() const { return _block_name; }
    void blockName(const string& n) { _block_name = n; }
    int shapeForm() const { return _shape_form; }
    void shapeForm(int f) { _shape_form = f; }
    // The earliest time the step may start (0: any).
    time_t startDate() const { return _start_date; }
    void startDate(time_t t) { _start_date = t; }
    // When the system hold was put on (0: none).
    time_t systemHoldTime() const { return _system_hold_time; }
    void systemHoldTime(time_t t) { _system_hold_time = t; }
    int goingon() const { return _goingon; }
    void goingon(int g) { _goingon = g; }
    Mutex& get_power_wakeup_mtx() { return _power_wakeup_mtx; }
    Condition& get_power_wakeup_cond() { return _power_wakeup_cond; }

    // Parallel steps.
    parallel_mode mode() const { return _parallel_mode; }
    void mode(parallel_mode m) { _parallel_mode = m; }
    int isParallel() const { return _parallel_mode == PARALLEL || _parallel_mode == PVM ? 1 : 0; }
    int isDstgStep() const { return _dstg_step; }
    void isDstgStep(int d) { _dstg_step = d; }
    // The other data-staging steps of the step's job take its completion code
    // (nothing for a data-staging step itself or a step without a job).
    void setExitCodeForDstgSteps();

    // 1 when the step holds or is about to hold its machines: idle, starting,
    // running, and the pending states of a step on its machines (complete,
    // reject, remove, vacate, preempt and resume pending); else 0.
    int isRunningLike() const;

    // Machines: the status each reported, by machine name.
    MachineStatusSet& machineStatus() { return _machine_status; }
    Status* machineStatus(QvMachine& m);
    int machineCount() const { return _machine_status.count(); }
    // Adds the machines of the step's nodes that the list lacks (each with a
    // new status), in node order; the listed ones keep their statuses.
    void refreshMachineList();
    QvMachine* getFirstMachine(UiLink<QvMachine>*& link);
    QvMachine* getNextMachine(UiLink<QvMachine>*& link);
    // A migration moved the step from one machine to another: to takes
    // from's status (its entry goes first in the list); 0 when from has
    // no status of the step or to already has one.
    int replaceMigrationMachine(QvMachine* from, QvMachine* to);
    // The oldest last known protocol version of the step's machines; while
    // none is known, the step's own (routed with it or read back from its
    // status file), else -1.
    int getOldestQVVersion();
    // The oldest protocol version of the dispatch's machines as the central
    // manager routes it with a start order (-1: not routed, or not learned).
    int oldestQVVersion() const { return _oldest_qv_version; }
    void oldestQVVersion(int v) { _oldest_qv_version = v; }
    // The route word of the central manager's orders to the schedd.
    static constexpr RouteFlag_t CmToScheddRoute = 0x32000000;

    // Nodes in order: null at the end.
    ContextList<Node>& nodes() { return _nodes; }
    Node* getFirstNode(UiLink<Node>*& link);
    Node* getNextNode(UiLink<Node>*& link);
    // Every task of every node, in node order.
    std::vector<Task*> allTasks();
    void addNode(Node* n);

    // Accounting.
    int getAcctingBits() const { return _accting_bits; }
    void setAcctingBits(int b) { _accting_bits = b; }
    int acct_finished() const { return _acct_finished; }
    void acct_finished(int f) { _acct_finished = f; }
    Rusage& stepUsage() { return _step_usage; }
    Rusage& starterUsage() { return _starter_usage; }
    // The usage record of each machine the step ran on, in order.
    MachineUsage* insertMachineUsage(QvMachine* m);
    MachineUsage* findMachineUsage(QvMachine* m);
    // The step's and its starters' usage: the sums over every dispatch of
    // every machine.
    void recalcUsageTotal();
    const std::vector<MachineUsage*>& machineUsages() const { return _machine_usages.items(); }

    // The SMT state each machine reported with its final status (the last
    // report of a machine counts).
    void updateSmtStatus(const string& machine, int smt_state);
    // The machine's reported SMT state; -1 when it reported none.
    int smtStatus(const string& machine) const;

    // Energy.
    int energyFlags() const { return _energy_flags; }
    void energyFlags(int f) { _energy_flags = f; }
    int EnergyOn() const { return (_energy_flags & FLAG_ENERGY_ON) != 0; }
    int FirstTimeRun() const { return (_energy_flags & FLAG_ENERGY_FIRSTTIMERUN) != 0; }
    int HPM() const { return _hpm; }
    void HPM(int h) { _hpm = h; }
    // The frequency the step runs at, KHz (-1: the nodes choose), and the
    // power (W) and time (s) estimated for it.
    int runningFrequency() const { return _running_frequency; }
    void runningFrequency(int f) { _running_frequency = f; }
    double estimatedPower() const { return _estimated_power; }
    void estimatedPower(double w) { _estimated_power = w; }
    int estimatedTime() const { return _estimated_time; }
    void estimatedTime(int s) { _estimated_time = s; }
    // The energy saving requirement and the time variation, percent.
    double energySavingReq() const { return _energy_saving_req; }
    void energySavingReq(double v) { _energy_saving_req = v; }
    double timeVariation() const { return _time_variation; }
    void timeVariation(double v) { _time_variation = v; }
    // The energy tag name as the step was submitted with it.
    const string& submittedEnergyTag() const { return _submitted_energy_tag; }
    void submittedEnergyTag(const string& t) { _submitted_energy_tag = t; }
    // How the step shares its nodes; the energy functions need NOT_SHARED.
    enum sharing_t : int { SHARING_UNSET = 0, NOT_SHARED = 3 };
    int sharingType() const { return _sharingType; }
    void sharingType(int t) { _sharingType = t; }
    // Whether the step's class lets it fix its CPU frequency (the class key
    // "allow_set_frequency"; unset: not permitted).
    virtual bool cpu_freq_permitted() const;
    double stepMaxPower() const { return _max_power; }
    void stepMaxPower(double v) { _max_power = v; }
    double stepPowerConsumption() const { return _power_consumption; }
    void stepPowerConsumption(double v) { _power_consumption = v; }
    double stepPowerSaved() const { return _power_saved; }
    void stepPowerSaved(double v) { _power_saved = v; }
    double stepGIPS() const { return _gips; }
    void stepGIPS(double v) { _gips = v; }
    double stepGBS() const { return _gbs; }
    void stepGBS(double v) { _gbs = v; }
    double stepCPI() const { return _cpi; }
    void stepCPI(double v) { _cpi = v; }
    double stepGFLOPS() const { return _gflops; }
    void stepGFLOPS(double v) { _gflops = v; }

    // Checkpoint and migration.
    int checkpointing() const { return _checkpointing; }
    void checkpointing(int c) { _checkpointing = c; }
    int ckptCmdPort() const { return _ckpt_cmd_port; }
    void ckptCmdPort(int p) { _ckpt_cmd_port = p; }
    // The host that ordered the running checkpoint and the order's type
    // (a CkptParms::ckpt_type, 0 when none).
    const string& ckptCmdMachine() const { return _ckpt_cmd_machine; }
    void ckptCmdMachine(const string& m) { _ckpt_cmd_machine = m; }
    int ckptCmdType() const { return _ckpt_cmd_type; }
    void ckptCmdType(int t) { _ckpt_cmd_type = t; }
    // When the running checkpoint started (0: none), when the last one
    // ended and its result.
    int ckptStartTime() const { return _ckpt_start_time; }
    void ckptStartTime(int t) { _ckpt_start_time = t; }
    int ckptEndTime() const { return _ckpt_end_time; }
    void ckptEndTime(int t) { _ckpt_end_time = t; }
    int ckptReturnCode() const { return _ckpt_return_code; }
    void ckptReturnCode(int rc) { _ckpt_return_code = rc; }
    // Seconds spent checkpointing during the current dispatch.
    int dispatchAccumCkptTime() const { return _dispatch_accum_ckpt_time; }
    void dispatchAccumCkptTime(int s) { _dispatch_accum_ckpt_time = s; }
    // The checkpoint time limit in force for the running checkpoint.
    QvLimit& ckptTimeLimit() { return _ckpt_time_limit; }
    const QvLimit& ckptTimeLimit() const { return _ckpt_time_limit; }
    RemoteCmdParms* getRemoteParms() const { return _remote_parms; }
    // Holds a reference on the new parameters before it lets the old go.
    void setRemoteParms(RemoteCmdParms* p);
    Vector<string>& migrateFromHosts() { return _migrate_from_hosts; }
    // The step's machines in a power-saving state, to be woken before a start.
    Vector<string>& suspendedMachines() { return _suspended_machines; }
    // The networks the step uses, in order (one reference each).
    const std::vector<QvNetworkUsage*>& networkUsages() const { return _network_usages.items(); }
    void addNetworkUsage(QvNetworkUsage* u) { _network_usages.append(u); }
    void clearNetworkUsages() { _network_usages.replace({}); }
    // Network endpoints of each task (each gets one table entry per
    // endpoint), and the step's MCM affinity for its adapters.
    enum AffinityOption_t : int {
        MCM_MEM_REQ = 0,
        MCM_MEM_PREF = 1,
        MCM_MEM_NONE = 2,
        MCM_SNI_REQ = 3,
        MCM_SNI_PREF = 4,
        MCM_SNI_NONE = 5,
        MCM_ACCUMULATE = 6,
        MCM_DISTRIBUTE = 7,
        MCM_NOT_SET = 8,
    };
    // A peer's endpoints stay within this, so entry indexes fit an int.
    static constexpr int MaxEndpoints = 1024;
    int endpoints() const { return _endpoints; }
    void endpoints(int n) { _endpoints = n; }
    AffinityOption_t mcmAffinityOption() const { return _mcm_affinity; }
    void mcmAffinityOption(AffinityOption_t o) { _mcm_affinity = o; }
    const string& migrateMessages() const { return _migrate_messages; }
    void migrateMessages(const string& m) { _migrate_messages = m; }
    int migrateReturnCode() const { return _migrate_return_code; }
    void migrateReturnCode(int rc) { _migrate_return_code = rc; }
    const string& zelmarJobID() const { return _zelmar_job_id; }
    void zelmarJobID(const string& i) { _zelmar_job_id = i; }
    const string& zelmarNvxHostname() const { return _zelmar_nvx_hostname; }
    void zelmarNvxHostname(const string& h) { _zelmar_nvx_hostname = h; }
    int isBoundToReservation() const { return _reservation_id.length() > 0 ? 1 : 0; }
    // Back to a step that has not run: no dispatch, start, completion, code
    // or preempted time; with resetStarts also no start count. The machines
    // go with the dispatch data when the step enters idle.
    void restoreStepToIdle(bool resetStarts);
    // The first master task of the step's nodes; null when none.
    Task* masterTask();
    // The reservation the submitter asked the step to run in.
    const string& requestedReservationId() const { return _requested_reservation_id; }
    void requestedReservationId(const string& r) { _requested_reservation_id = r; }
    // The reservation the step is bound to, and whether the job's steps are
    // to be bound to the reservation made for the step (1).
    const string& reservationId() const { return _reservation_id; }
    void reservationId(const string& r) { _reservation_id = r; }
    int reservationBinding() const { return _reservation_binding; }
    void reservationBinding(int b) { _reservation_binding = b; }
    // How the step holds its reservation: 4 firm, 8 soft (0: not bound).
    int reservationBindingMethod() const { return _reservation_binding_method; }
    void reservationBindingMethod(int m) { _reservation_binding_method = m; }
    // The step's trace setting: job-life RAS events are written for the step
    // only while it is nonzero.
    int trace() const { return _trace; }
    void trace(int t) { _trace = t; }
    int zdcr_state() const { return _zdcr_state; }
    void zdcr_state(int s) { _zdcr_state = s; }
    enum zdcr_state_t : int { ZDCR_NOT_RUNNING = 0, ZDCR_RUNNING = 1, ZDCR_TERMINATING = 2, ZDCR_STATE_UNKNOWN = 3 };
    int migrateZdcrState() const { return _zdcr_state; }
    void migrateZdcrState(int s) { _zdcr_state = s; }

    // Migration marks. A migration requested through the interface marks
    // the step (1) and names where its end is reported (port -1: nobody
    // waits).
    int taskMigrationInProgress() const { return _task_migration_in_progress; }
    void taskMigrationInProgress(int f) { _task_migration_in_progress = f; }
    const string& migrateCmdMachine() const { return _migrate_cmd_machine; }
    void migrateCmdMachine(const string& m) { _migrate_cmd_machine = m; }
    int migrateCmdPort() const { return _migrate_cmd_port; }
    void migrateCmdPort(int p) { _migrate_cmd_port = p; }
    // Arrival names, parallel to migrateFromHosts: entry i receives the
    // tasks of departure machine i.
    Vector<string>& migrateToHosts() { return _migrate_to_hosts; }
    const string& migrateReservationId() const { return _migrate_reservation_id; }
    void migrateReservationId(const string& r) { _migrate_reservation_id = r; }
    int migrateMessageOption() const { return _migrate_message_option; }
    void migrateMessageOption(int o) { _migrate_message_option = o; }
    void clearMigrateMessages() { _migrate_messages = string(); }
    void appendMigrateMessages(const string& m) { _migrate_messages += m; }
    // The helper's per-pair results of the last paused report (0: moved).
    Vector<int>& migrateStatus() { return _migrate_status; }
    // Free for a checkpoint or a migration: no checkpoint and no migration
    // is marked.
    bool freeForCkptOrMigration() const {
        return _ckpt_cmd_port == -1 && _checkpointing != 1 && _migrate_cmd_port == -1 &&
               _task_migration_in_progress != 1;
    }
    // Whether any migration data is held (it then travels with the step).
    bool holdsMigrationData() const;

    // The migration nodes: per node of the step, the machines a migration
    // involves with their usages.
    ContextList<Node>& migrationNodes() { return _migration_nodes; }
    Node* getFirstMigrationNode(UiLink<Node>*& link);
    Node* getNextMigrationNode(UiLink<Node>*& link);
    void addMigrationNode(Node* n);
    void removeMigrationNodes() { _migration_nodes.clearList(); }
    // For each node of the step that runs on a machine named in names, a
    // migration node with those machines and their usages; the names found
    // leave names, so it ends with the ones the step does not run on.
    void copyNodesForMigration(Vector<string>& names, ContextList<Node>& nodes);

    // The arrival machines with their migration statuses.
    MachineStatusSet& migrationMachines() { return _migration_machine_status; }
    QvMachine* getFirstMigrationMachine(UiLink<QvMachine>*& link);
    QvMachine* getNextMigrationMachine(UiLink<QvMachine>*& link);
    // The machine's migration status; null when it is not in the set.
    Status* migrationMachineStatus(QvMachine& m);
    // Adds m with a new status (kept when m already has one); its status.
    Status* addMigrationMachine(QvMachine& m);
    void removeMigrationMachines() { _migration_machine_status.clearList(); }
    // The set again from the migration nodes: their arrival machines, the
    // known ones keeping their statuses.
    void refreshMigrationMachineList();

    // The program run as the owner on the step's state changes (empty:
    // none) and its one argument.
    const string& trackerProgram() const { return _tracker_program; }
    void trackerProgram(const string& p) { _tracker_program = p; }
    const string& trackerArg() const { return _tracker_arg; }
    void trackerArg(const string& a) { _tracker_arg = a; }

private:
    void takeWrite(const char* fn, int line);
    // With guest set, a lent write hold is joined as a guest (answered true).
    bool takeRead(const char* fn, int line, bool guest = false);
    void release(const char* fn, int line, bool guest = false);
    // Whether routing on s needs no lock: the history route, or a thread
    // that already holds the write lock.
    bool routesUnlocked(QvStream* s);

    Job* _job = nullptr;  // the job holds its steps; no reference back
    string _id;
    string _resmgr_id;
    state_code _state = STATE_IDLE;
    state_code _last_state = STATE_IDLE;
    time_t _state_entered_time = 0;
    state_code _state_changed_to = STATE_IDLE;
    unsigned int _flags = 0;
    time_t _user_hold_time = 0;
    time_t _last_hold_time = 0;
    time_t _last_system_hold_time = 0;

    string _messages;
    Semaphore _messages_lock{1, 0};
    Semaphore _executable_lock{1, 0};

    time_t _dispatched = 0;
    time_t _started = 0;
    time_t _completed = 0;
    time_t _dispatch_accum_preempt_time = 0;
    time_t _preempt_start_time = 0;
    int _start_count = 0;
    int _rc = 0;
    int _fanout = 0;
    std::vector<std::pair<string, int>> _smt_status;
    int _startd_enforce_wall_clock = 0;
    int _oldest_qv_version = -1;
    int _total_task_instances = 0;
    int _job_key = -1;
    int _number_of_networks = -1;
    string _master_address_virtual;
    int _prio = 0;
    time_t _eligible = 0;
    string _preempting_step_id;
    int _adapter_preemptable = 0;
    int _preemptable = 1;
    int _container = 0;
    string _container_reservation_id;
    time_t _system_hold_time = 0;
    int _queue_sysprio = 0;
    int _prev_queue_sysprio = 0;
    int _class_sysprio = 0;
    int _block_size = 0;
    Shape5D _shape;
    string _block_name;
    int _shape_form = 0;
    time_t _start_date = 0;
    RefVector<MachineUsage> _machine_usages;
    Element* machineUsagesElement() const { return _machine_usages.toElement(); }
    // The network needs travel only when the step has them (40070 the
    // usages, 40071 the endpoints when not 1, 40072 the affinity when set),
    // so other steps keep their old form.
    Element* networkUsagesElement() const;
    int networkUsagesFromPeer(Element* e) { return _network_usages.fromElement(e); }
    Element* endpointsElement() const;
    int endpointsFromPeer(Element* e);
    Element* mcmAffinityElement() const;
    int mcmAffinityFromPeer(Element* e);
    int machineUsagesFromPeer(Element* e) { return _machine_usages.fromElement(e); }
    int _goingon = 0;
    Mutex _power_wakeup_mtx;
    Condition _power_wakeup_cond;

    parallel_mode _parallel_mode = SERIAL;
    int _dstg_step = 0;
    MachineStatusSet _machine_status;
    ContextList<Node> _nodes;

    int _accting_bits = 0;
    int _acct_finished = 0;
    Rusage _step_usage;
    Rusage _starter_usage;

    int _energy_flags = 0;
    int _hpm = 0;
    int _running_frequency = 0;
    double _estimated_power = 0;
    int _estimated_time = 0;
    double _energy_saving_req = 0;
    double _time_variation = 0;
    string _submitted_energy_tag;
    int _sharingType = SHARING_UNSET;
    double _max_power = 0;
    double _power_consumption = 0;
    double _power_saved = 0;
    double _gips = 0;
    double _gbs = 0;
    double _cpi = 0;
    double _gflops = 0;

    int _checkpointing = 0;
    int _ckpt_cmd_port = -1;
    string _ckpt_cmd_machine;
    int _ckpt_cmd_type = 0;
    int _ckpt_start_time = 0;
    int _ckpt_end_time = 0;
    int _ckpt_return_code = 0;
    int _dispatch_accum_ckpt_time = 0;
    QvLimit _ckpt_time_limit{QvLimit::LIMIT_CKPT_TIME};
    RemoteCmdParms* _remote_parms = nullptr;
    Vector<string> _migrate_from_hosts{0, 5};
    Vector<string> _suspended_machines{0, 5};
    RefVector<QvNetworkUsage> _network_usages;
    int _endpoints = 1;
    AffinityOption_t _mcm_affinity = MCM_NOT_SET;
    string _migrate_messages;
    int _migrate_return_code = 0;
    string _zelmar_job_id;
    string _zelmar_nvx_hostname;
    string _requested_reservation_id;
    string _reservation_id;
    int _reservation_binding = 0;
    int _reservation_binding_method = 0;
    int _trace = 0;
    int _zdcr_state = 0;
    int _task_migration_in_progress = 0;
    string _migrate_cmd_machine;
    int _migrate_cmd_port = -1;
    Vector<string> _migrate_to_hosts{0, 5};
    string _migrate_reservation_id;
    int _migrate_message_option = 0;
    Vector<int> _migrate_status{0, 5};
    ContextList<Node> _migration_nodes;
    MachineStatusSet _migration_machine_status;
    string _tracker_program;
    string _tracker_arg;
};
