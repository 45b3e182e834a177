/*
 * Carries a step's state changes, its locking, its routing table and the walks over its nodes and
 * machines. refreshMachineList feeds the machine status list from the nodes, and a migration keeps
 * a second set of nodes and machines beside the first. The messages and the executable have locks
 * of their own. The object lock is taken either directly, through lock and lockRead, or for a
 * stream, through the context calls, which skip it when this thread already holds it for write and
 * record what they did for the matching unlock.
 */
#include "job/Step.h"

#include "job/Task.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>
#include <vector>

#include "api/common/RemoteCmdParms.h"
#include "config/QvConfigReader.h"
#include "job/Job.h"
#include "job/JobStoreLock.h"
#include "job/Node.h"
#include "job/Task.h"
#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "sdo/VectorRoute.h"
#include "sdo/stream/QvStream.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {


// Registers Step as a side effect of initialization; nothing needs to read the bool.
const bool installed = [] {
    TypeRegistry::install<Step>(QV_StepType);
    return true;
}();

// The checkpoint times and result have no numbers of their own in the
// step's block; these stand clear of the block's named ones.
constexpr QV_Specification StepCkptStartTime = static_cast<QV_Specification>(QV_VarStepORIGIN + 901);
constexpr QV_Specification StepCkptEndTime = static_cast<QV_Specification>(QV_VarStepORIGIN + 902);
constexpr QV_Specification StepCkptReturnCode = static_cast<QV_Specification>(QV_VarStepORIGIN + 903);
constexpr QV_Specification StepDispatchAccumCkptTime = static_cast<QV_Specification>(QV_VarStepORIGIN + 904);
// A step that never checkpointed sends none of them.
bool hasCkptHistory(const Step& s, const QvStream&) {
    // One nonzero value passes the test for all four attributes, so a return code of 0 is not held
    // back when a start time is set.
    return s.ckptStartTime() != 0 || s.ckptEndTime() != 0 || s.ckptReturnCode() != 0 || s.dispatchAccumCkptTime() != 0;
}

// Indexed by Step::state_code, so names and enum must keep the same order. The numbers differ from
// those of Status: RUNNING is entry 3 here and 4 there.
const char* const state_names[Step::StateCount] = {
    "IDLE",
    "PENDING",
    "STARTING",
    "RUNNING",
    "COMPLETE_PENDING",
    "REJECT_PENDING",
    "REMOVE_PENDING",
    "VACATE_PENDING",
    "COMPLETED",
    "REJECTED",
    "REMOVED",
    "VACATED",
    "CANCELED",
    "NOTRUN",
    "TERMINATED",
    "UNEXPANDED",
    "SUBMISSION_ERR",
    "HOLD",
    "DEFERRED",
    "NOTQUEUED",
    "PREEMPTED",
    "PREEMPT_PENDING",
    "RESUME_PENDING",
    "MIGRATE_PENDING",
    "MIGRATE_RUNNING",
    "MIGRATE_PAUSED",
    "MIGRATE_TERMINATING",
};

// The energy values travel only for a step that uses them, so the records
// of other steps stay as they were.
bool energySet(const Step& s, const QvStream&) {
    // Only these four values are tested. The estimates, the saving request and the time variation
    // travel along with them but do not open the gate by themselves.
    return s.energyFlags() != 0 || s.HPM() != 0 || s.runningFrequency() != 0 || s.submittedEnergyTag().length() > 0;
}
bool sharingSet(const Step& s, const QvStream&) { return s.sharingType() != Step::SHARING_UNSET; }

// The migration marks travel in a block of ours, and only while a migration
// holds data, so the records of other steps stay as they were.
constexpr QV_Specification StepTaskMigrationInProgress = static_cast<QV_Specification>(QV_VarStepORIGIN + 910);
// Offsets 901 to 904 and 910 to 919 are taken, so a further attribute of this kind needs another
// number.
constexpr QV_Specification StepMigrateCmdMachine = static_cast<QV_Specification>(QV_VarStepORIGIN + 911);
constexpr QV_Specification StepMigrateCmdPort = static_cast<QV_Specification>(QV_VarStepORIGIN + 912);
constexpr QV_Specification StepMigrateToHosts = static_cast<QV_Specification>(QV_VarStepORIGIN + 913);
constexpr QV_Specification StepMigrateReservationId = static_cast<QV_Specification>(QV_VarStepORIGIN + 914);
constexpr QV_Specification StepMigrateMessageOption = static_cast<QV_Specification>(QV_VarStepORIGIN + 915);
constexpr QV_Specification StepMigrateStatus = static_cast<QV_Specification>(QV_VarStepORIGIN + 916);
constexpr QV_Specification StepMigrationNodes = static_cast<QV_Specification>(QV_VarStepORIGIN + 917);
constexpr QV_Specification StepMigrationMachines = static_cast<QV_Specification>(QV_VarStepORIGIN + 918);
constexpr QV_Specification StepMigrateZdcrState = static_cast<QV_Specification>(QV_VarStepORIGIN + 919);
bool migrating(const Step& s, const QvStream&) { return s.holdsMigrationData(); }

}  // namespace

Step::Step() = default;

// Setting null gives back the reference held on the remote parameters.
Step::~Step() { setRemoteParms(nullptr); }

// Built once, on the first call, and shared by all steps. An entry with onlyIf depends on its test
// for the step being routed. Entries bound to two methods instead of a field let the step answer
// null for a default value and check what a peer sends before storing it.
const AttributeTable& Step::table() {
    static const AttributeTable t = AttributeTable::of<Step, Context>(
        attr<&Step::_id>(QV_VarStepId, "id"), attr<&Step::_number>(QV_VarStepNumber, "number"),
        attr<&Step::_name>(QV_VarStepName, "name"), attr<&Step::_resmgr_id>(QV_VarStepResMgrId, "resmgrid"),
        attr<&Step::_state>(QV_VarStepState, "state"), attr<&Step::_last_state>(QV_VarStepLastState, "last_state"),
        attr<&Step::_state_entered_time>(QV_VarStepStateEnteredTime, "state_entered_time"),
        attr<&Step::_flags>(QV_VarStepFlags, "flags"),
        attr<&Step::_user_hold_time>(QV_VarStepUserHoldTime, "user_hold_time"),
        attr<&Step::_last_hold_time>(QV_VarStepLastHoldTime, "last_hold_time"),
        attr<&Step::_last_system_hold_time>(QV_VarStepLastSystemHoldTime, "last_system_hold_time"),
        attr<&Step::_messages>(QV_VarStepMessages, "messages"),
        attr<&Step::_dispatched>(QV_VarStepDispatched, "dispatched"),
        attr<&Step::_started>(QV_VarStepStarted, "started"),
        attr<&Step::_completed>(QV_VarStepCompleted, "completed"), attr<&Step::_rc>(QV_VarStepRc, "rc"),
        attr<&Step::_prio>(QV_VarStepPrio, "prio"), attr<&Step::_eligible>(QV_VarStepEligible, "eligible"),
        attr<&Step::_job_key>(QV_VarStepJobKey, "job_key"),
        attr<&Step::_start_count>(QV_VarStepStartCount, "start_count"),
        attr<&Step::_parallel_mode>(QV_VarStepParallelMode, "parallel_mode"),
        attr<&Step::_accting_bits>(QV_VarStepAcctBits, "accting_bits"),
        attr<&Step::_acct_finished>(QV_VarStepAcctFinished, "acct_finished"),
        attr<&Step::_stepVars>(QV_VarStepVars, "step_vars"), attr<&Step::_nodes>(QV_VarStepNodes, "nodes"),
        attr<&Step::_machine_status>(QV_VarStepMachineStatus, "machine_status"),
        attr<&Step::_step_usage>(QV_VarStepUsage, "step_usage"),
        attr<&Step::_starter_usage>(QV_VarStepStarterUsage, "starter_usage"),
        attr<&Step::_fanout>(QV_VarStepFanout, "fanout"),
        attr<&Step::_dispatch_accum_preempt_time>(QV_VarStepDispatchAccumPreemptTime, "dispatch_accum_preempt_time"),
        attr<&Step::_preempt_start_time>(QV_VarStepPreemptStartTime, "preempt_start_time"),
        attr<&Step::_preempting_step_id>(QV_VarStepPreemptingStepId, "preempting_step_id"),
        attr<&Step::_master_address_virtual>(QV_VarStepMasterAddressVirtual, "master_address_virtual"),
        attr<&Step::_energy_flags>(QV_VarStepEnergyFlags, "energy_flags"),
        attr<&Step::_max_power>(QV_VarStepMaxPower, "max_power"),
        attr<&Step::_power_consumption>(QV_VarStepPowerConsumption, "power_consumption"),
        attr<&Step::_power_saved>(QV_VarStepPowerSaved, "power_saved"), attr<&Step::_gips>(QV_VarStepGIPS, "gips"),
        attr<&Step::_gbs>(QV_VarStepGBS, "gbs"), attr<&Step::_cpi>(QV_VarStepCPI, "cpi"),
        attr<&Step::_gflops>(QV_VarStepGFLOPS, "gflops"),
        attr<&Step::_hpm>(QV_VarStepHPM, "hpm").onlyIf<energySet>(),
        attr<&Step::_running_frequency>(QV_VarStepRunningFrequency, "running_frequency").onlyIf<energySet>(),
        attr<&Step::_estimated_power>(QV_VarStepEstimatedPower, "estimated_power").onlyIf<energySet>(),
        attr<&Step::_estimated_time>(QV_VarStepEstimatedTime, "estimated_time").onlyIf<energySet>(),
        attr<&Step::_energy_saving_req>(QV_VarStepEnergySavingReq, "energy_saving_req").onlyIf<energySet>(),
        attr<&Step::_time_variation>(QV_VarStepTimeVariation, "time_variation").onlyIf<energySet>(),
        attr<&Step::_submitted_energy_tag>(QV_VarStepSubmittedEnergyTag, "submitted_energy_tag")
            .onlyIf<energySet>(),
        attr<&Step::_sharingType>(QV_VarStepSharingType, "sharing_type").onlyIf<sharingSet>(),
        attr<&Step::_total_task_instances>(QV_VarStepTotalTaskInstances, "total_task_instances"),
        attr<&Step::_migrate_from_hosts>(QV_VarStepMigrateFromHosts, "migrate_from_hosts"),
        attr<&Step::_migrate_messages>(QV_VarStepMigrateMessages, "migrate_messages"),
        attr<&Step::_migrate_return_code>(QV_VarStepMigrateReturnCode, "migrate_return_code"),
        attr<&Step::_zelmar_job_id>(QV_VarStepZelmarJobId, "zelmar_job_id"),
        attr<&Step::_zelmar_nvx_hostname>(QV_VarStepZelmarNvxHostname, "zelmar_nvx_hostname"),
        attr<&Step::_requested_reservation_id>(QV_VarStepRequestedReservationId, "requested_reservation_id"),
        attr<&Step::_reservation_id>(QV_VarStepReservationId, "reservation_id"),
        attr<&Step::_reservation_binding>(QV_VarStepReservationBinding, "reservation_binding"),
        attr<&Step::_trace>(QV_VarStepTrace, "trace"),
        attr<&Step::_oldest_qv_version>(QV_VarStepOldestQVVersion, "oldest_qv_version")
            .onRoute(CmToScheddRoute, 0xFF000000),
        attr<&Step::_checkpointing>(QV_VarStepCheckpointing, "checkpointing"),
        attr<&Step::_ckpt_start_time>(StepCkptStartTime, "ckpt_start_time").onlyIf<hasCkptHistory>(),
        attr<&Step::_ckpt_end_time>(StepCkptEndTime, "ckpt_end_time").onlyIf<hasCkptHistory>(),
        attr<&Step::_ckpt_return_code>(StepCkptReturnCode, "ckpt_return_code").onlyIf<hasCkptHistory>(),
        attr<&Step::_dispatch_accum_ckpt_time>(StepDispatchAccumCkptTime, "dispatch_accum_ckpt_time").onlyIf<hasCkptHistory>(),
        attr<&Step::_startd_enforce_wall_clock>(QV_VarStepStartdEnforceWallClock, "startd_enforce_wall_clock"),
        attr<&Step::_adapter_preemptable>(QV_VarStepAdapterPreemptable, "adapter_preemptable"),
        attr<&Step::_tracker_program>(QV_VarStepTrackerProgram, "tracker_program"),
        attr<&Step::_tracker_arg>(QV_VarStepTrackerArg, "tracker_arg"),
        attr<&Step::_suspended_machines>(QV_VarStepSuspendedMachines, "suspended_machines"),
        attr<&Step::machineUsagesElement, &Step::machineUsagesFromPeer>(QV_VarStepMachineUsages, "machine_usages"),
        attr<&Step::networkUsagesElement, &Step::networkUsagesFromPeer>(QV_VarStepNetworkUsages, "network_usages"),
        attr<&Step::endpointsElement, &Step::endpointsFromPeer>(QV_VarStepEndpoints, "endpoints"),
        attr<&Step::mcmAffinityElement, &Step::mcmAffinityFromPeer>(QV_VarStepMcmAffinityOption,
                                                                    "mcm_affinity_option"),
        attr<&Step::_task_migration_in_progress>(StepTaskMigrationInProgress, "task_migration_in_progress")
            .onlyIf<migrating>(),
        attr<&Step::_migrate_cmd_machine>(StepMigrateCmdMachine, "migrate_cmd_machine").onlyIf<migrating>(),
        attr<&Step::_migrate_cmd_port>(StepMigrateCmdPort, "migrate_cmd_port").onlyIf<migrating>(),
        attr<&Step::_migrate_to_hosts>(StepMigrateToHosts, "migrate_to_hosts").onlyIf<migrating>(),
        attr<&Step::_migrate_reservation_id>(StepMigrateReservationId, "migrate_reservation_id").onlyIf<migrating>(),
        attr<&Step::_migrate_message_option>(StepMigrateMessageOption, "migrate_message_option").onlyIf<migrating>(),
        attr<&Step::_migrate_status>(StepMigrateStatus, "migrate_status").onlyIf<migrating>(),
        attr<&Step::_zdcr_state>(StepMigrateZdcrState, "migrate_zdcr_state").onlyIf<migrating>(),
        attr<&Step::_migration_nodes>(StepMigrationNodes, "migration_nodes").onlyIf<migrating>(),
        attr<&Step::_migration_machine_status>(StepMigrationMachines, "migration_machines").onlyIf<migrating>());
    return t;
}

// Null stands for an empty list, so a step without network usages offers no element.
Element* Step::networkUsagesElement() const {
    return _network_usages.size() == 0 ? nullptr : _network_usages.toElement();
}

// A count of 1 is answered with null, while 0 or 2 becomes an int element.
Element* Step::endpointsElement() const { return _endpoints == 1 ? nullptr : Element::allocate_int(_endpoints); }

// Null, an element that is no number and a count outside 0 to MaxEndpoints are refused with 0, and
// _endpoints keeps its value.
int Step::endpointsFromPeer(Element* e) {
    int v = 0;
    if (e == nullptr || !e->to_int(v) || v < 0 || v > MaxEndpoints) return 0;
    _endpoints = v;
    return 1;
}

Element* Step::mcmAffinityElement() const {
    return _mcm_affinity == MCM_NOT_SET ? nullptr : Element::allocate_int(_mcm_affinity);
}

// The cast relies on the range test, so MCM_MEM_REQ and MCM_NOT_SET must remain the lowest and
// highest numbers of the enum. A value added outside them would be refused here.
int Step::mcmAffinityFromPeer(Element* e) {
    int v = 0;
    if (e == nullptr || !e->to_int(v) || v < MCM_MEM_REQ || v > MCM_NOT_SET) return 0;
    _mcm_affinity = static_cast<AffinityOption_t>(v);
    return 1;
}

// With job id "host.12" and number 0 the id becomes "host.12.0". Without a job, or while the job's
// id is still empty, it is just "0".
void Step::createId() {
    string base = _job != nullptr ? _job->id() : string();
    _id = base.empty() ? string(_number) : base + "." + _number;
}

void Step::createResMgrId() {
    // As the job's: the id, an at sign and the schedd host. The resource
    // manager finds the step by the text before the '@'.
    _resmgr_id = id();
    // Without a job or a schedd host the text stays the plain id, with no '@'.
    if (_job != nullptr && _job->scheddHost().length() > 0) (_resmgr_id += "@") += _job->scheddHost();
}

Element* Step::key() const { return Element::allocate_string(id()); }

int Step::matches(Element* e) {
    if (e == nullptr) return 0;
    string text;
    e->to_string(text);
    return text == id() ? 1 : 0;
}

// Lists of steps travel as lists of objects.
template int route_vector(QvStream&, Vector<Step*>&);

const char* Step::stateName(state_code s) {
    const int i = static_cast<int>(s);
    return i >= 0 && i < StateCount ? state_names[i] : "UNKNOWN";
}

// Setting the state already held does nothing, so the last state and the entry time survive a
// repeated call. Status::state differs here: it shifts on each call.
void Step::state(state_code s) {
    if (s == _state) return;
    // Logged before the shift, while the last, current and new states can still be told apart.
    dprintfx(D_FULLDEBUG, "QV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", id().data(),
             stateName(_last_state), stateName(_state), stateName(s));
    _last_state = _state;
    _state = s;
    _state_entered_time = time(nullptr);
    _state_changed_to = s;
}

// A value of 1 puts the hold on and marks the time, and 0 takes it off and adds the time held: on
// at 100 and off at 160 adds 60. Other values clear the flag and move the mark without adding
// anything.
void Step::setUserHold(int b, time_t now) {
    if (b == 1) {
        _flags |= FLAG_USER_HOLD;
        _last_hold_time = now;
    } else if (b == 0) {
        // Only a hold that is on has time to add: a second release must not
        // count the same interval again.
        if (flagIsSet(FLAG_USER_HOLD)) _user_hold_time += now - _last_hold_time;
        _flags &= ~FLAG_USER_HOLD;
    } else {
        _flags &= ~FLAG_USER_HOLD;
        _last_hold_time = now;
    }
}

int Step::scaleAcross() const { return _stepVars.flagIsSet(StepVars::STEPVARS_FLAG_SCALE_ACROSS) ? 1 : 0; }

namespace {

// "<what> lock in <caller>", the name a step's named locks are traced by.
struct LockName {
    char text[QV_LOCK_NAME_SIZE];
    // A caller name too long for the buffer is cut by snprintf, and a null one leaves the name
    // empty.
    LockName(const char* what, const char* caller) {
        snprintf(text, sizeof text, "%s lock in %s", what, caller ? caller : "");
    }
};

}  // namespace

// The caller's name serves only the lock trace. Each lock or read lock must be paired with
// messagesUnlock, which releases either kind.
void Step::messagesLock(const char* caller) { WRITE_LOCK(_messages_lock, LockName("messages", caller).text); }

void Step::messagesReadLock(const char* caller) { READ_LOCK(_messages_lock, LockName("messages", caller).text); }

void Step::messagesUnlock(const char* caller) { RELEASE_LOCK(_messages_lock, LockName("messages", caller).text); }

// Appends, where setMessages replaces. Both hold the write lock, so getMessages never copies a
// half-changed string.
void Step::messages(const string& text) {
    messagesLock(__PRETTY_FUNCTION__);
    _messages += text;
    messagesUnlock(__PRETTY_FUNCTION__);
}

void Step::setMessages(const string& text) {
    messagesLock(__PRETTY_FUNCTION__);
    _messages = text;
    messagesUnlock(__PRETTY_FUNCTION__);
}

void Step::clearMessages() {
    messagesLock(__PRETTY_FUNCTION__);
    _messages = "";
    messagesUnlock(__PRETTY_FUNCTION__);
}

// Copies under the read lock and returns the caller's own string, so no reference to _messages
// outlives the lock.
string& Step::getMessages(string& out) {
    messagesReadLock(__PRETTY_FUNCTION__);
    out = _messages;
    messagesUnlock(__PRETTY_FUNCTION__);
    return out;
}

// Follows the same pattern as the messages lock, but the locking is left to the callers:
// executableUnLock ends both the exclusive and the shared hold.
void Step::executableLock(const char* caller) { WRITE_LOCK(_executable_lock, LockName("executable", caller).text); }

void Step::executableShareLock(const char* caller) {
    READ_LOCK(_executable_lock, LockName("executable", caller).text);
}

void Step::executableUnLock(const char* caller) {
    RELEASE_LOCK(_executable_lock, LockName("executable", caller).text);
}

// The request is logged before p(), which may block, and the hold after it, so a thread that waits
// shows up in the trace as a request without a hold.
void Step::takeWrite(const char* fn, int line) {
    Semaphore& lock = objectLock();
    dprintfx(D_LOCK, "%s-%d: Attempting to lock Step %s for write, value = %d\n", fn, line, id().data(),
             lock.getValue());
    char name[QV_LOCK_NAME_SIZE];
    snprintf(name, sizeof name, "Lock for Step %s", id().data());
    loglock(&lock, LOCK_REQUEST, LOCKLOG_WRITE, fn, line, name);
    lock.p();
    dprintfx(D_LOCK, "%s: Got Step write lock, value = %d\n", fn, lock.getValue());
    loglock(&lock, LOCK_HOLD, LOCKLOG_WRITE, fn, line, name);
}

// Tells whether the lock was taken as a guest. The caller must pass that answer on to release,
// because the two kinds of hold end through different semaphore calls.
bool Step::takeRead(const char* fn, int line, bool guest) {
    Semaphore& lock = objectLock();
    dprintfx(D_LOCK, "%s-%d: Attempting to lock Step %s for read, value = %d\n", fn, line, id().data(),
             lock.getValue());
    char name[QV_LOCK_NAME_SIZE];
    snprintf(name, sizeof name, "Lock for Step %s", id().data());
    loglock(&lock, LOCK_REQUEST, LOCKLOG_READ, fn, line, name);
    // Asking as a guest does not guarantee a guest hold: only a result of 1 from pr_guest means
    // one. Without the request an ordinary pr is taken, and the comma operator makes the answer
    // false.
    const bool as_guest = guest ? lock.pr_guest() == 1 : (lock.pr(), false);
    dprintfx(D_LOCK, "%s: Got Step read lock%s, value = %d\n", fn, as_guest ? " as a guest of its lent write lock" : "",
             lock.getValue());
    loglock(&lock, LOCK_HOLD, LOCKLOG_READ, fn, line, name);
    return as_guest;
}

// The release is logged while the lock is still held, so its entry comes before the hold entry of
// the thread that gets the lock next.
void Step::release(const char* fn, int line, bool guest) {
    Semaphore& lock = objectLock();
    dprintfx(D_LOCK, "%s-%d: Releasing lock on Step %s , value = %d\n", fn, line, id().data(), lock.getValue());
    char name[QV_LOCK_NAME_SIZE];
    snprintf(name, sizeof name, "Lock for Step %s", id().data());
    loglock(&lock, LOCK_RELEASE, LOCKLOG_RELEASE, fn, line, name);
    if (guest)
        lock.v_guest();
    else
        lock.v();
}

// Holds taken through lock, lockRead and unlock are not entered in routing_locks. A write hold is
// still noticed by the context calls, through routesUnlocked.
void Step::lock(const char* fn, int line) { takeWrite(fn, line); }

void Step::lockRead(const char* fn, int line) { takeRead(fn, line); }

void Step::unlock(const char* fn, int line) { release(fn, line); }

// Gives -1 when no thread has the write lock; routesUnlocked relies on that value.
int Step::writeLockHolder() {
    Thread* holder = objectLock().getWriteLockHolder();
    return holder != nullptr ? holder->thread_id() : -1;
}

// Says whether a stream may route this step without a new hold: on the history route, or when the
// calling thread already has the write lock.
bool Step::routesUnlocked(QvStream* s) {
    if (s != nullptr && s->routeFlag() == HistoryRoute) return true;
    const int holder = writeLockHolder();
    if (holder == -1) return false;
    Thread* self = Thread::getThread();
    // A caller without a Thread object cannot be matched to the holder and is told to lock.
    return self != nullptr && self->thread_id() == holder;
}

namespace {

// Guest is kept apart from Held because contextUnLock must release it through v_guest instead of
// v.
enum RoutingHold { NoHold, Held, Guest };

// What each routing lock call of this thread did, so that the matching
// unlock releases exactly what was taken: a thread that takes the write lock
// for routing holds it when it unlocks, and the rule alone would keep it.
thread_local std::vector<std::pair<const Step*, RoutingHold>> routing_locks;

}  // namespace

void Step::contextLock(QvStream* s) {
    // Decided before takeWrite: afterwards this thread is the holder, and routesUnlocked would
    // answer true.
    const bool take = !routesUnlocked(s);
    // An entry is added even when nothing is taken. Without it, a nested unlock would find the
    // outer call's entry and release the lock too early.
    routing_locks.emplace_back(this, take ? Held : NoHold);
    if (take) takeWrite(__PRETTY_FUNCTION__, __LINE__);
}

// The holder of the job's store lock may read a step whose writer lends its
// hold while it waits for that lock (JobStoreLock).
void Step::contextReadLock(QvStream* s) {
    // Being a guest takes two conditions: this thread holds the store lock of the step's job, and
    // takeRead reports that it was let in as one. Otherwise the hold is an ordinary read.
    RoutingHold hold = NoHold;
    if (!routesUnlocked(s))
        hold = takeRead(__PRETTY_FUNCTION__, __LINE__, JobStoreLock::heldHere(_job)) ? Guest : Held;
    routing_locks.emplace_back(this, hold);
}

void Step::contextUnLock(QvStream* s) {
    RoutingHold took;
    // Searches from the newest entry back, so nested locks of one step are undone innermost first,
    // even with entries of other steps in between.
    auto it = std::find_if(routing_locks.rbegin(), routing_locks.rend(),
                           [this](const std::pair<const Step*, RoutingHold>& e) { return e.first == this; });
    if (it != routing_locks.rend()) {
        took = it->second;
        // A reverse iterator's base() points one element further on, so it takes std::next first
        // to erase the very entry that was found.
        routing_locks.erase(std::next(it).base());
    } else {
        // With no entry from this thread the rule has to decide: a thread that holds the write
        // lock keeps it, and in other cases outside the history route one ordinary hold is
        // released.
        took = routesUnlocked(s) ? NoHold : Held;
    }
    if (took != NoHold) release(__PRETTY_FUNCTION__, __LINE__, took == Guest);
}

int Step::get_ref(const char* label) {
    int n = JobStep::get_ref(label);
    dprintfx(D_REFCOUNT, "+REF(STEP): %s: count incremented to %d, label %s.\n", id().data(), n,
             label ? label : "NULL");
    return n;
}

int Step::rel_ref(const char* label) {
    // Traced before the release, which may destroy the step.
    dprintfx(D_REFCOUNT, "-REF(STEP): %s: count decremented to %d, label %s.\n", id().data(), display_ref() - 1,
             label ? label : "NULL");
    return JobStep::rel_ref(label);
}

Status* Step::machineStatus(QvMachine& m) {
    UiLink<QvMachine>* link = nullptr;
    return _machine_status.attribute(m, link);
}

// Moves the Status object of one machine over to another, so what was reported so far stays with
// the step. It returns 0 and changes nothing when a machine is null, both are the same, the target
// is already listed, or the source has no entry or status.
int Step::replaceMigrationMachine(QvMachine* from, QvMachine* to) {
    if (from == nullptr || to == nullptr || from == to) return 0;
    UiLink<QvMachine>* link = nullptr;
    // find also sets link to the entry of from, which the status lookup and the removal below
    // depend on.
    if (machineStatus(*to) != nullptr || !_machine_status.find(*from, link)) return 0;
    Status* st = _machine_status.attribute(link);
    if (st == nullptr) return 0;
    // The status outlives its old entry.
    st->get_ref(__PRETTY_FUNCTION__);
    _machine_status.delete_next(link);
    UiLink<QvMachine>* added = nullptr;
    // The machine goes in at the front, whatever place the old one had, so walks of the list meet
    // it first.
    const int ok = _machine_status.insert_first(*to, st, added);
    st->rel_ref(__PRETTY_FUNCTION__);
    return ok;
}

// The link is the cursor of the walk: null starts it, and getNextMachine goes on from where it
// stands. Each walk needs a link of its own.
QvMachine* Step::getFirstMachine(UiLink<QvMachine>*& link) {
    link = nullptr;
    return _machine_status.next(link);
}

QvMachine* Step::getNextMachine(UiLink<QvMachine>*& link) { return _machine_status.next(link); }

// Only adds. A machine that no node names any more keeps its entry and status here, unlike in
// refreshMigrationMachineList. The find keeps one that is already listed, or sits on two nodes,
// from being entered twice.
void Step::refreshMachineList() {
    UiLink<Node>* node_link = nullptr;
    for (Node* n = getFirstNode(node_link); n != nullptr; n = getNextNode(node_link)) {
        UiLink<QvMachine>* link = nullptr;
        for (QvMachine* m = n->getFirstMachine(link); m != nullptr; m = n->getNextMachine(link)) {
            UiLink<QvMachine>* at = nullptr;
            if (!_machine_status.find(*m, at)) _machine_status.insert_last(*m, at);
        }
    }
}

// Copies this step's return code to the other steps of the job for which isDstgStep holds. A step
// with _dstg_step set passes nothing on, nor does one without a job.
void Step::setExitCodeForDstgSteps() {
    if (_job == nullptr || _dstg_step != 0) return;
    JobStep::cursor_t link = nullptr;
    for (Step* s = _job->getFirstJobStep(link); s != nullptr; s = _job->getNextJobStep(link))
        if (s != this && s->isDstgStep()) s->rc(_rc);
}

// IDLE counts here, as do the pending states of completing, vacating, preempting and resuming.
// PREEMPTED, HOLD and the migration states do not.
int Step::isRunningLike() const {
    switch (_state) {
        case STATE_IDLE:
        case STATE_STARTING:
        case STATE_RUNNING:
        case STATE_COMPLETE_PENDING:
        case STATE_REJECT_PENDING:
        case STATE_REMOVE_PENDING:
        case STATE_VACATE_PENDING:
        case STATE_PREEMPT_PENDING:
        case STATE_RESUME_PENDING: return 1;
        default: return 0;
    }
}

// Takes the lowest version known among the step's machines and skips -1, which marks an unknown
// one: 5, -1 and 3 give 3. When no machine has a known version, the stored value answers.
int Step::getOldestQVVersion() {
    int oldest = -1;
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = getFirstMachine(link); m != nullptr; m = getNextMachine(link)) {
        const int v = m->getLastKnownVersion();
        if (v != -1 && (oldest == -1 || v < oldest)) oldest = v;
    }
    return oldest != -1 ? oldest : _oldest_qv_version;
}

Node* Step::getFirstNode(UiLink<Node>*& link) {
    link = nullptr;
    return _nodes.next(link);
}

Node* Step::getNextNode(UiLink<Node>*& link) { return _nodes.next(link); }

// Gives a snapshot in node order without null entries; tasks added to a node later do not show up
// in it.
std::vector<Task*> Step::allTasks() {
    std::vector<Task*> out;
    UiLink<Node>* link = nullptr;
    for (Node* n = getFirstNode(link); n != nullptr; n = getNextNode(link))
        for (Task* t : n->tasks())
            if (t != nullptr) out.push_back(t);
    return out;
}

void Step::addNode(Node* n) {
    UiLink<Node>* link = nullptr;
    _nodes.insert_last(n, link);
}

// Takes the new reference before dropping the old one. The early return for the same pointer keeps
// a repeated call from touching the count.
void Step::setRemoteParms(RemoteCmdParms* p) {
    if (p == _remote_parms) return;
    if (p != nullptr) p->get_ref(__PRETTY_FUNCTION__);
    RemoteCmdParms* old = _remote_parms;
    _remote_parms = p;
    if (old != nullptr) old->rel_ref(__PRETTY_FUNCTION__);
}

// Appends without looking for an earlier entry of the machine. findMachineUsage returns the first
// match, so a second entry under the same name would stay hidden from it.
MachineUsage* Step::insertMachineUsage(QvMachine* m) {
    if (m == nullptr) return nullptr;
    MachineUsage* u = new MachineUsage(m->name());
    _machine_usages.append(u);
    return u;
}

// Keeps one entry for each machine. Names are matched by Machine::nameCompare, as in smtStatus, so
// both agree on what counts as the same machine.
void Step::updateSmtStatus(const string& machine, int smt_state) {
    for (auto& entry : _smt_status) {
        if (Machine::nameCompare(entry.first.c_str(), machine.c_str()) == 0) {
            entry.second = smt_state;
            return;
        }
    }
    _smt_status.emplace_back(machine, smt_state);
}

// Gives -1 for a machine that updateSmtStatus was never called for.
int Step::smtStatus(const string& machine) const {
    for (const auto& entry : _smt_status)
        if (Machine::nameCompare(entry.first.c_str(), machine.c_str()) == 0) return entry.second;
    return -1;
}

// Adds up the dispatch usages of all machine usages in fresh locals and then replaces the totals,
// so calling it again does not count anything twice.
void Step::recalcUsageTotal() {
    Rusage stepTotal, starterTotal;
    for (MachineUsage* mu : machineUsages()) {
        if (mu == nullptr) continue;
        for (DispatchUsage* du : mu->dispatchUsages()) {
            if (du == nullptr) continue;
            stepTotal.accumUsage(du->stepRusage());
            starterTotal.accumUsage(du->starterRusage());
        }
    }
    _step_usage.usage() = stepTotal.usage();
    _starter_usage.usage() = starterTotal.usage();
}

// Goes by name and not by pointer, since a machine usage is created from the machine's name alone.
MachineUsage* Step::findMachineUsage(QvMachine* m) {
    if (m == nullptr) return nullptr;
    for (MachineUsage* u : _machine_usages.items())
        if (Machine::nameCompare(u->machineName().c_str(), m->name().c_str()) == 0) return u;
    return nullptr;
}

// Clears what belongs to one dispatch: the flag, the times, the return code and the preemption
// time. It does not touch _state, which has to be set through state(). The start count survives
// unless resetStarts asks for zero.
void Step::restoreStepToIdle(bool resetStarts) {
    clearFlag(FLAG_DISPATCHING);
    _dispatched = 0;
    _started = 0;
    _completed = 0;
    _rc = 0;
    _dispatch_accum_preempt_time = 0;
    _preempt_start_time = 0;
    if (resetStarts) _start_count = 0;
}

// Returns the first master task in node order, or null when no node has one, as before the step is
// assigned.
Task* Step::masterTask() {
    UiLink<Node>* link = nullptr;
    for (Node* n = getFirstNode(link); n != nullptr; n = getNextNode(link))
        for (Task* t : n->tasks())
            if (t != nullptr && t->taskType() == Task::MASTER) return t;
    return nullptr;
}

// Answers false both for a class without a stanza and for a stanza without the keyword. The shared
// pointer keeps the stanza alive while it is read.
bool Step::cpu_freq_permitted() const {
    std::shared_ptr<const ConfigStanza> st =
        QvConfigReader::stanzaValues(STANZA_CLASS, const_cast<Step*>(this)->getStepVars().jobClass.c_str());
    return st != nullptr && st->getBool("allow_set_frequency", false);
}

// Decides for the whole migration block of the table through migrating(), so a field added there
// travels only while one of these five conditions holds. The command port counts as unset at -1,
// not at 0.
bool Step::holdsMigrationData() const {
    // The departure hosts travel in the step's own form already: alone they
    // are no migration, and a step that keeps them keeps its old bytes.
    return _task_migration_in_progress != 0 || _migrate_cmd_port != -1 || _migrate_to_hosts.size() > 0 ||
           _migration_nodes.size() > 0 || _migration_machine_status.count() > 0;
}

Node* Step::getFirstMigrationNode(UiLink<Node>*& link) {
    link = nullptr;
    return _migration_nodes.next(link);
}

Node* Step::getNextMigrationNode(UiLink<Node>*& link) { return _migration_nodes.next(link); }

void Step::addMigrationNode(Node* n) {
    UiLink<Node>* link = nullptr;
    _migration_nodes.insert_last(n, link);
}

// Copies each node that has a named machine, with only those machines on it, and strikes the names
// it found from the caller's list. With m1 and m2 on one node and m3 on another, the names m2 and
// m4 yield one copy holding m2, and m4 stays in names. Tasks are not copied.
void Step::copyNodesForMigration(Vector<string>& names, ContextList<Node>& out) {
    // Matching uses this copy because names shrinks during the walk; a machine that sits on a
    // second node must still be recognized there.
    Vector<string> wanted = names;
    UiLink<Node>* node_link = nullptr;
    for (Node* n = getFirstNode(node_link); n != nullptr; n = getNextNode(node_link)) {
        Node* copy = nullptr;
        UiLink<QvMachine>* link = nullptr;
        for (QvMachine* m = n->getFirstMachine(link); m != nullptr; m = n->getNextMachine(link)) {
            bool named = false;
            for (int i = 0; i < wanted.size() && !named; ++i)
                named = Machine::nameCompare(wanted[i].c_str(), m->name().c_str()) == 0;
            if (!named) continue;
            // The copy is made at the first match, so a node without a named machine adds nothing
            // to out.
            if (copy == nullptr) {
                copy = new Node();
                copy->index(n->index());
                copy->name(n->name());
                copy->setInitiatorCount(n->initiatorCount());
            }
            UiLink<QvMachine>* added = nullptr;
            NodeMachineUsage* to = copy->addMachine(*m, added);
            NodeMachineUsage* from = n->machineUsage(link);
            if (to != nullptr && from != nullptr) {
                to->count(from->count());
                to->cpuUsages(from->cpuUsages());
            }
            // Runs backwards, so a removal does not shift entries still to be checked. A name
            // given twice is struck twice.
            for (int i = names.size() - 1; i >= 0; --i)
                if (Machine::nameCompare(names[i].c_str(), m->name().c_str()) == 0) names.remove(i);
        }
        if (copy != nullptr) {
            UiLink<Node>* at = nullptr;
            out.insert_last(copy, at);
        }
    }
}

QvMachine* Step::getFirstMigrationMachine(UiLink<QvMachine>*& link) {
    link = nullptr;
    return _migration_machine_status.next(link);
}

QvMachine* Step::getNextMigrationMachine(UiLink<QvMachine>*& link) { return _migration_machine_status.next(link); }

Status* Step::migrationMachineStatus(QvMachine& m) {
    UiLink<QvMachine>* link = nullptr;
    return _migration_machine_status.attribute(m, link);
}

// Does not check whether the machine is already listed; migrationMachineStatus can be asked first.
Status* Step::addMigrationMachine(QvMachine& m) {
    UiLink<QvMachine>* link = nullptr;
    _migration_machine_status.insert_last(m, link);
    return _migration_machine_status.attribute(m, link);
}

// A machine belongs in the list only when it sits on a migration node and is also named in
// _migrate_to_hosts. With m1 and m2 on the nodes and m2 as the only destination, m2 alone remains.
void Step::refreshMigrationMachineList() {
    std::vector<QvMachine*> arrivals;
    UiLink<Node>* node_link = nullptr;
    for (Node* n = getFirstMigrationNode(node_link); n != nullptr; n = getNextMigrationNode(node_link)) {
        UiLink<QvMachine>* link = nullptr;
        for (QvMachine* m = n->getFirstMachine(link); m != nullptr; m = n->getNextMachine(link)) {
            for (int i = 0; i < _migrate_to_hosts.size(); ++i)
                if (Machine::nameCompare(_migrate_to_hosts[i].c_str(), m->name().c_str()) == 0) {
                    // The break keeps a host named twice from adding the machine twice. A machine
                    // on two nodes can still appear twice here, which the find in the last loop
                    // absorbs.
                    arrivals.push_back(m);
                    break;
                }
        }
    }
    // Members no node names any more go; the others keep their statuses.
    UiLink<QvMachine>* link = nullptr;
    // Compares pointers, not names, so an entry for a different object of the same name goes as
    // well.
    for (QvMachine* m = _migration_machine_status.next(link); m != nullptr; m = _migration_machine_status.next(link))
        if (std::find(arrivals.begin(), arrivals.end(), m) == arrivals.end())
            _migration_machine_status.delete_next(link);
    // Machines still listed are skipped, which keeps the status they have gathered; only new
    // arrivals get an entry, at the end of the list.
    for (QvMachine* m : arrivals) {
        UiLink<QvMachine>* at = nullptr;
        if (!_migration_machine_status.find(*m, at)) _migration_machine_status.insert_last(*m, at);
    }
}
