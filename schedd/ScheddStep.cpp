/*
 * Keeps the schedd's state for one step: its machines by position, its usage totals, cached
 * failure usages, the proxy process and the active outbound transactions. machine_list,
 * completion_record and mach_flags are parallel vectors with one index, and machine_index maps a
 * machine's name to its positions. Usage is added to the totals by accumulateUsageTotals and
 * scrubRollupUsages, then copied into the step by transferRollupUsages. The totals, the failure
 * cache and the transaction list have a lock apiece; the usage lock is taken inside the cache
 * lock, so taking them the other way round could deadlock.
 */
#include "schedd/ScheddStep.h"

#include <algorithm>
#include <csignal>
#include <cstring>

#include "fwork/OutboundTransAction.h"
#include "schedd/GetDceProcess.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"
#include "job/DispatchUsage.h"
#include "job/Job.h"
#include "job/MachineUsage.h"
#include "job/Node.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "util/dprintf.h"

// _ssid is kept apart from the step so that messages have an id even when _step is null. It is
// initialised from the parameter, which makes it independent of the order in which the members are
// declared.
ScheddStep::ScheddStep(RkStep* step) : _step(step), _ssid(step != nullptr ? step->id() : string("")) {
    if (_step == nullptr || _step->machineCount() == 0) return;
    createMachineList();
    for (int i = 0; i < machineCount(); ++i) {
        QvMachine* m = machine_list[i];
        Status* s = m != nullptr ? _step->machineStatus(*m) : nullptr;
        // The state passed in is the one the record already has, so this puts the step back on the
        // machine's queue without changing its status.
        if (s != nullptr) enqueueStep(i, s->state());
    }
}

ScheddStep::~ScheddStep() {
    // Gives back the references taken by adoptCompletionRecord. Records stored through
    // setCompletionRecord alone are not in this list and stay untouched.
    for (Status* s : own_records) s->rel_ref(__PRETTY_FUNCTION__);
    if (schedd_job != nullptr) {
        schedd_job->rel_jobRef(__PRETTY_FUNCTION__);
        schedd_job = nullptr;
    }
    // proxy() adds a reference of its own, so p stays valid after proxy(nullptr) has dropped the
    // stored one. The rel_ref at the end gives back the local reference.
    if (GetDceProcess* p = proxy()) {
        p->kill(SIGTERM);
        proxy(nullptr);
        dprintfx(D_REFCOUNT, "%s: ProxyProcess reference count decremented to %d\n", __PRETTY_FUNCTION__,
                 p->display_ref() - 1);
        p->rel_ref(__PRETTY_FUNCTION__);
    }
    // Entries left unscrubbed still hold their machines.
    for (rollupEntry* e : failureRollupCache) {
        if (e->machine != nullptr) e->machine->rel_ref(__PRETTY_FUNCTION__);
        delete e;
    }
    failureRollupCache.clear();
    activeTransActions.destroy();
}

// The caller receives a reference of its own and must release it, even when it just wants to know
// whether a proxy exists.
GetDceProcess* ScheddStep::proxy() {
    if (_proxy == nullptr) return nullptr;
    const int n = _proxy->get_ref(__PRETTY_FUNCTION__);
    dprintfx(D_REFCOUNT, "%s: ProxyProcess reference count incremented to %d\n", __PRETTY_FUNCTION__, n);
    return _proxy;
}

// The new reference is taken before the old one is released. Setting the same process again thus
// moves its count from 1 to 2 and back to 1, instead of through 0, which could delete it.
void ScheddStep::proxy(GetDceProcess* p) {
    if (p != nullptr) {
        const int n = p->get_ref(__PRETTY_FUNCTION__);
        dprintfx(D_REFCOUNT, "%s: ProxyProcess reference count incremented to %d\n", __PRETTY_FUNCTION__, n);
    }
    GetDceProcess* old = _proxy;
    _proxy = p;
    if (old != nullptr) {
        dprintfx(D_REFCOUNT, "%s: ProxyProcess reference count decremented to %d\n", __PRETTY_FUNCTION__,
                 old->display_ref() - 1);
        old->rel_ref(__PRETTY_FUNCTION__);
    }
}

int ScheddStep::startProxy() {
    const char* fn = "int ScheddStep::startProxy()";
    // The step lock spans both the check and the start; without it two callers could each find no
    // proxy and start one.
    Lock(fn);
    if (GetDceProcess* running = proxy()) {
        // Already running: the starter asked again.
        running->rel_ref(fn);
        UnLock(fn);
        return 1;
    }
    Job* job = _step != nullptr ? _step->job() : nullptr;
    GetDceProcess* p = GetDceProcess::startProxy(job != nullptr ? job->credential() : nullptr, _step);
    if (p == nullptr) {
        dprintfx(D_ALWAYS, "ScheddStep::startProxy failed to start proxy for job step %s.\n", _ssid.c_str());
        UnLock(fn);
        return -1;
    }
    proxy(p);
    // proxy(p) has taken its own reference, so the one that came with the new process is given
    // back here.
    p->rel_ref(fn);
    UnLock(fn);
    return 1;
}

// Usages and state are copied by value, so the caller may free its objects afterwards; the machine
// is held by a reference until the entry is scrubbed or the step destroyed. A missing status is
// cached as idle and a missing usage as zeros.
void ScheddStep::addFailureRollupEntry(QvMachine* m, Status* status, Rusage* stepUsage, Rusage* starterUsage) {
    const char* fn = "void ScheddStep::addFailureRollupEntry(QvMachine*, Status*, Rusage*, Rusage*)";
    // The starter usage comes before the step usage here, the reverse of the parameters. Both are
    // rusage64, so swapping them would still compile.
    rollupEntry* e = new rollupEntry{m, status != nullptr ? status->state() : Status::STATE_IDLE,
                                     starterUsage != nullptr ? starterUsage->usage() : rusage64{},
                                     stepUsage != nullptr ? stepUsage->usage() : rusage64{}};
    if (m != nullptr) m->get_ref(fn);
    dprintfx(D_LOCK, "%s: Attempting to lock failure rollup cache of %s for write, value = %d\n", fn, _ssid.c_str(), 1);
    // The entry is complete and its machine referenced before the lock is taken, so the lock
    // covers little more than the push.
    std::unique_lock<std::shared_mutex> g(_failureRollupCacheLock);
    dprintfx(D_LOCK, "%s, : Got failure rollup cache lock for write, value = %d\n", fn, 0);
    failureRollupCache.push_back(e);
    dprintfx(D_LOCK, "%s: Releasing failure rollup cache lock of %s , value = %d\n", fn, _ssid.c_str(), 0);
}

int ScheddStep::failureRollupCount() {
    std::shared_lock<std::shared_mutex> g(_failureRollupCacheLock);
    return static_cast<int>(failureRollupCache.size());
}

// Settles the cached failure entries against the machines' present status and then empties the
// cache. Take three entries: one terminated by a failure transaction, one terminated otherwise,
// one still running. The first is added to the totals, the other two are not, and afterwards the
// cache holds none of them.
void ScheddStep::scrubRollupUsages() {
    const char* fn = "void ScheddStep::scrubRollupUsages()";
    std::unique_lock<std::shared_mutex> g(_failureRollupCacheLock);
    if (failureRollupCache.empty()) {
        dprintfx(D_HISTORY | D_ACCOUNTING, "%s: Failure rollup cache has no entries.\n", fn);
        return;
    }
    for (rollupEntry* e : failureRollupCache) {
        if (e == nullptr || e->machine == nullptr) {
            dprintfx(D_ALWAYS, "%s: Null rollup entry in failure rollup cache.\n", fn);
            continue;
        }
        Status* now = _step != nullptr ? _step->machineStatus(*e->machine) : nullptr;
        if (now == nullptr) {
            dprintfx(D_ALWAYS, "%s: Machine status for %s could not obtained for step(%s); Cached status=%s\n", fn,
                     e->machine->name().c_str(), _ssid.c_str(), Status::stateName(e->cachedState));
            continue;
        }
        // An entry whose machine has not terminated adds nothing, yet it is still deleted below,
        // so the scrub belongs at a point where the final statuses are in.
        if (!now->isTerminated()) continue;
        if (now->fromFailureTx()) {
            dprintfx(D_HISTORY | D_ACCOUNTING, "%s: Failure entry for machine(%s) and its children will be accumulated.\n", fn,
                     e->machine->name().c_str());
            std::unique_lock<std::shared_mutex> u(_usageLock);
            // accumUsage takes Rusage objects while the cache stores the raw structure, hence the
            // two temporaries.
            Rusage stepPart, starterPart;
            stepPart.usage() = e->stepUsage;
            starterPart.usage() = e->starterUsage;
            step_usage_total.accumUsage(stepPart);
            starter_usage_total.accumUsage(starterPart);
        } else {
            dprintfx(D_HISTORY | D_ACCOUNTING,
                     "%s: Step(%s) has recorded status(%s) from machine(%s). Discarding the failure entry\n", fn,
                     _ssid.c_str(), now->stateName(), e->machine->name().c_str());
        }
    }
    // Freeing is a separate pass, so the entries skipped with continue above are released as well.
    // An entry without a machine has no reference to give back but is still deleted.
    for (rollupEntry* e : failureRollupCache) {
        if (e != nullptr && e->machine != nullptr) e->machine->rel_ref(fn);
        delete e;
    }
    failureRollupCache.clear();
}

// Both totals change under one hold of the lock, so a reader such as transferRollupUsages cannot
// see the step part of a report without its starter part.
void ScheddStep::accumulateUsageTotals(const Rusage& stepUsage, const Rusage& starterUsage, const char* who) {
    dprintfx(D_LOCK, "%s: Attempting to lock total usage of %s for write, value = %d\n", who, _ssid.c_str(), 0);
    std::unique_lock<std::shared_mutex> u(_usageLock);
    dprintfx(D_LOCK, "%s, : Got total usage lock for write, value = %d\n", who, 1);
    step_usage_total.accumUsage(stepUsage);
    starter_usage_total.accumUsage(starterUsage);
    // j and t refer into the totals themselves, so the trace has to be printed while the lock is
    // held.
    const rusage64& j = step_usage_total.usage();
    const rusage64& t = starter_usage_total.usage();
    dprintfx(D_HISTORY | D_ACCOUNTING,
             "%s: rollup usages after accumlation for %s\n job stime = %d.%06d, utime = %d.%06d\n starter stime = "
             "%d.%06d, utime = %d.%06d\n",
             who, _ssid.c_str(), static_cast<int>(j.ru_stime.tv_sec), static_cast<int>(j.ru_stime.tv_usec),
             static_cast<int>(j.ru_utime.tv_sec), static_cast<int>(j.ru_utime.tv_usec),
             static_cast<int>(t.ru_stime.tv_sec), static_cast<int>(t.ru_stime.tv_usec),
             static_cast<int>(t.ru_utime.tv_sec), static_cast<int>(t.ru_utime.tv_usec));
    dprintfx(D_LOCK, "%s: Releasing total usage lock of %s , value = %d\n", who, _ssid.c_str(), 0);
}

// Overwrites the step's usages with the totals instead of adding to them, so calling it twice does
// not double anything. The totals are just read here, which is why a shared lock is enough.
void ScheddStep::transferRollupUsages() {
    const char* fn = "void ScheddStep::transferRollupUsages()";
    dprintfx(D_HIERARCHY, "%s: Entered\n", fn);
    if (_step != nullptr) {
        std::shared_lock<std::shared_mutex> u(_usageLock);
        _step->stepUsage().usage() = step_usage_total.usage();
        _step->starterUsage().usage() = starter_usage_total.usage();
    }
    dprintfx(D_HIERARCHY, "%s: Exiting\n", fn);
}

// Starts the position tables afresh: flags return to 0 and completion records to null. Adopted
// records are not lost by this, as own_records holds their references. The machine pointers are
// stored without taking a reference.
void ScheddStep::createMachineList() {
    const int n = _step != nullptr ? _step->machineCount() : 0;
    reject_mach = -1;
    machine_list.assign(n, nullptr);
    machine_index.clear();
    completion_record.assign(n, nullptr);
    mach_flags.assign(n, 0);
    UiLink<QvMachine>* link = nullptr;
    int i = 0;
    // i < n guards the vectors should the step list more machines than it counts; if it lists
    // fewer, the remaining slots stay null.
    for (QvMachine* m = _step->getFirstMachine(link); m != nullptr && i < n; m = _step->getNextMachine(link), ++i) {
        machine_list[i] = m;
        fileMachine(i);
        dprintfx(D_TREES | D_MACHINE_REF, "createMachineList: Step %s on %s.\n", _ssid.c_str(), m->name().c_str());
    }
}

// Null means either an index out of range or an empty slot; callers cannot tell the two apart.
QvMachine* ScheddStep::getQvMachine(int i) const {
    return i >= 0 && i < machineCount() ? machine_list[i] : nullptr;
}

void ScheddStep::setQvMachine(int i, QvMachine* m) {
    if (i < 0 || i >= machineCount()) return;
    // Must come before the slot is overwritten, because unfileMachine looks up the name of the
    // machine still in it. Done later, the old name would keep pointing at this position. The
    // slot's completion record and flags are not changed here.
    unfileMachine(i);
    machine_list[i] = m;
    fileMachine(i);
}

// The name narrows the search and the pointer decides, so a different object with the same name
// gives -1. Positions are sorted: a machine in slots 2 and 5 is found at 2.
int ScheddStep::indexOf(const QvMachine* m) const {
    if (m == nullptr) return -1;
    auto it = machine_index.find(std::string(m->name().c_str()));
    if (it == machine_index.end()) return -1;
    for (int i : it->second)
        if (machine_list[i] == m) return i;
    return -1;
}

void ScheddStep::fileMachine(int i) {
    const QvMachine* m = machine_list[i];
    if (m == nullptr) return;
    std::vector<int>& at = machine_index[std::string(m->name().c_str())];
    // Inserting at the lower bound keeps the positions ascending, which indexOf relies on to
    // return the lowest one: 3 put into {1, 4} gives {1, 3, 4}.
    at.insert(std::lower_bound(at.begin(), at.end(), i), i);
}

void ScheddStep::unfileMachine(int i) {
    const QvMachine* m = machine_list[i];
    if (m == nullptr) return;
    auto it = machine_index.find(std::string(m->name().c_str()));
    if (it == machine_index.end()) return;
    std::vector<int>& at = it->second;
    at.erase(std::remove(at.begin(), at.end(), i), at.end());
    // Names without a position are removed, so the map holds just names still in use. The
    // reference at is invalid after this.
    if (at.empty()) machine_index.erase(it);
}

Status* ScheddStep::getCompletionRecord(int i) const {
    return i >= 0 && i < machineCount() ? completion_record[i] : nullptr;
}

// Stores the bare pointer without a reference, so the caller must see that s outlives its use
// here; adoptCompletionRecord is the variant that keeps it alive.
void ScheddStep::setCompletionRecord(int i, Status* s) {
    if (i >= 0 && i < machineCount()) completion_record[i] = s;
}

// The reference lasts until the destructor, even if the slot is later overwritten or i is out of
// range.
void ScheddStep::adoptCompletionRecord(int i, Status* s) {
    if (s == nullptr) return;
    s->get_ref(__PRETTY_FUNCTION__);
    own_records.push_back(s);
    setCompletionRecord(i, s);
}

// Either flag counts as pending; a machine that is not in the list gives false.
bool ScheddStep::isVerifyPending(QvMachine* m) const {
    const int i = indexOf(m);
    return i >= 0 && (mach_flags[i] & (VERIFY_PENDING | START_PENDING)) != 0;
}

// States fall into three groups: those that are recorded and queue the step on the machine, those
// that are recorded without queueing (idle, completed, removed), and the rest, which change
// nothing. The return value is the status after the call, so an unlisted state passed for a
// running step returns running. s must not be null, while m may be.
Status::state_code ScheddStep::enqueueStep(ScheddMachine* m, Status* s, Status::state_code state) {
    // The cast allows the plain numbers 25 and 26 as labels beside the named states, since an int
    // does not convert to the enum by itself.
    switch (static_cast<int>(state)) {
        case Status::STATE_PENDING:
        case Status::STATE_READY:
        case Status::STATE_RUNNING:
        case Status::STATE_COMPLETE_PENDING:
        case Status::STATE_REJECT_PENDING:
        case Status::STATE_REMOVE_PENDING:
        case Status::STATE_VACATE_PENDING:
        case Status::STATE_MACHINE_DOWN:
        case Status::STATE_PREEMPTED:
        case Status::STATE_PREEMPT_PENDING:
        case Status::STATE_RESUME_PENDING:
        case Status::STATE_MIGRATE_PAUSED:
        case Status::STATE_MIGRATE_TERMINATING:
        case 25:
        case 26:
            s->state(state);
            if (m != nullptr) m->enqueueStep(this);
            break;
        case Status::STATE_IDLE:
        case Status::STATE_COMPLETED:
        case Status::STATE_REMOVED:
            s->state(state);
            break;
        default:
            break;
    }
    return s->state();
}

// With no machine the status is left alone too; it is not reset to idle.
void ScheddStep::dequeueStep(ScheddMachine* m, Status* s) {
    if (m == nullptr) return;
    m->dequeueStep(this);
    s->state(Status::STATE_IDLE);
}

// The order matters, because dequeueing sets the status to idle; the other way round the new state
// would be lost. If enqueueStep does not accept the state, a step with a machine is left idle and
// off the queue.
Status::state_code ScheddStep::requeueStep(ScheddMachine* m, Status* s, Status::state_code state) {
    dequeueStep(m, s);
    return enqueueStep(m, s, state);
}

// The two message texts are printf formats with fixed arguments: noMachine takes the index and
// step id, noStatus the machine name, index and step id. m and s are to be used after a true
// result.
bool ScheddStep::machineAndStatus(int index, const char* op, const char* noMachine, const char* noStatus,
                                  ScheddMachine*& m, Status*& s) {
    QvMachine* qm = getQvMachine(index);
    if (qm == nullptr) {
        dprintfx(D_ALWAYS, noMachine, index, _ssid.c_str());
        return false;
    }
    s = _step->machineStatus(*qm);
    if (s == nullptr) {
        dprintfx(D_ALWAYS, noStatus, qm->name().c_str(), index, _ssid.c_str());
        return false;
    }
    (void)op;
    // A machine the schedd did not make keeps no step queue.
    m = dynamic_cast<ScheddMachine*>(qm);
    return true;
}

// STATE_UNINITIALIZED tells the caller that the machine or its status was not found; no status has
// been changed then.
Status::state_code ScheddStep::enqueueStep(int index, Status::state_code state) {
    ScheddMachine* m = nullptr;
    Status* s = nullptr;
    if (!machineAndStatus(index, "enqueueStep",
                          "enqueueStep: Unable to find machine object, index(%d) for non-idle step %s.\n",
                          "enqueueStep: Status requested for machine %s (index(%d) not allocated to step %s.\n", m, s))
        return Status::STATE_UNINITIALIZED;
    return enqueueStep(m, s, state);
}

void ScheddStep::dequeueStep(int index) {
    ScheddMachine* m = nullptr;
    Status* s = nullptr;
    if (!machineAndStatus(index, "dequeueStep",
                          "dequeueStep: Unable to find machine object, index(%d) for step %s.\n",
                          "dequeueStep: Status requested for machine %s (index(%d) not allocated to step %s.\n", m, s))
        return;
    dequeueStep(m, s);
}

// A bad index is logged by both calls, and the second supplies the return value,
// STATE_UNINITIALIZED.
Status::state_code ScheddStep::requeueStep(int index, Status::state_code state) {
    dequeueStep(index);
    return enqueueStep(index, state);
}

// With insertMachine a new usage record is added without looking for an existing one; otherwise
// the machine's present record is used.
void ScheddStep::initDispatchUsage(QvMachine* m, Status* status, bool insertMachine) {
    if (_step == nullptr || m == nullptr || status == nullptr) return;
    DispatchUsage* d = new DispatchUsage();
    // This local reference keeps d alive until both the status and the machine usage have been
    // given it, and is released at the end.
    d->get_ref(__PRETTY_FUNCTION__);
    MachineUsage* mu = insertMachine ? _step->insertMachineUsage(m) : _step->findMachineUsage(m);
    // A machine the step has no record of yet gets one.
    if (mu == nullptr) mu = _step->insertMachineUsage(m);
    status->dispatchUsage(d);
    mu->addDispatchUsage(d);
    d->rel_ref(__PRETTY_FUNCTION__);
}

void ScheddStep::initStatus() {
    if (_step == nullptr) return;
    const Status::state_code s = _step->establishMachineState();
    // Decided once before the loop, since the first insertion makes the list non-empty. For a step
    // with three machines and no records, a test inside the loop would be true for the first
    // machine alone.
    const bool insertMachine = _step->machineUsages().empty();
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = _step->getFirstMachine(link); m != nullptr; m = _step->getNextMachine(link)) {
        Status* status = _step->machineStatus(*m);
        if (status == nullptr) {
            dprintfx(D_ALWAYS, "%s: No status of step %s on machine %s.\n", __PRETTY_FUNCTION__, _ssid.c_str(),
                     m->name().c_str());
            continue;
        }
        initDispatchUsage(m, status, insertMachine);
        // Statuses that are no longer idle keep their state, so a step already in progress is not
        // set back. For a machine that is no ScheddMachine the cast gives null, and the state is
        // recorded without a queue.
        if (status->state() == Status::STATE_IDLE) requeueStep(dynamic_cast<ScheddMachine*>(m), status, s);
    }
}

namespace {
void lockMachine(QvMachine* m, const char* fn) {
    dprintfx(D_LOCK, "%s: Requesting lock for machine %s.\n", fn, m->name().c_str());
    m->objectLock().p();
    dprintfx(D_LOCK, "%s: Acquired lock for machine %s.\n", fn, m->name().c_str());
}
void unlockMachine(QvMachine* m, const char* fn) {
    m->objectLock().v();
    dprintfx(D_LOCK, "%s: Released lock for machine %s.\n", fn, m->name().c_str());
}
}  // namespace

// Moves the step's place on one machine to another and keeps its index. Nothing changes when
// either name is unknown. The references that come with the two lookups are released at the end on
// either path.
void ScheddStep::replaceMigrationMachine(const string& fromHost, const string& toHost) {
    const char* fn = "void ScheddStep::replaceMigrationMachine(const string&, const string&)";
    if (_step == nullptr) return;
    QvMachine* from = QvMachine::find_machine(fromHost.c_str());
    QvMachine* to = QvMachine::find_machine(toHost.c_str());
    // Equal machines are excluded, as the code below would otherwise lock the same machine twice.
    if (from != nullptr && to != nullptr && from != to) {
        lockMachine(from, fn);
        lockMachine(to, fn);
        _step->replaceMigrationMachine(from, to);
        unlockMachine(from, fn);
        unlockMachine(to, fn);
        // Read after the step has made the exchange, so this is the status it now holds for the
        // new machine.
        Status* st = _step->machineStatus(*to);
        // The index has to be found before setQvMachine, which removes the old machine from the
        // name index.
        const int i = indexOf(from);
        if (i >= 0) {
            setQvMachine(i, to);
            completion_record[i] = st;
        }
        initDispatchUsage(to, st, true);
    }
    if (from != nullptr) from->rel_ref(fn);
    if (to != nullptr) to->rel_ref(fn);
}

void ScheddStep::enqueued(OutboundTransAction* t) {
    std::lock_guard<std::mutex> g(activeTrans_lock);
    activeTransActions.insert_last(t);
    // Taken while the list is still locked, so that dequeued or purgeTransActions cannot release
    // this reference before it exists.
    const int n = t->get_ref(__PRETTY_FUNCTION__);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", __PRETTY_FUNCTION__,
             static_cast<void*>(t), n);
}

void ScheddStep::dequeued(OutboundTransAction* t) {
    bool found = false;
    {
        std::lock_guard<std::mutex> g(activeTrans_lock);
        UiLink<OutboundTransAction>* c = nullptr;
        found = activeTransActions.delete_elem(t, c) != nullptr;
    }
    // Not found means that purgeTransActions, or an earlier call, has already removed the
    // transaction and taken over its reference; releasing again would drop one too many.
    if (!found) return;
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__,
             static_cast<void*>(t), t->display_ref() - 1);
    // Runs outside the lock and last, since it may delete the transaction.
    t->rel_ref(__PRETTY_FUNCTION__);
}

// The list is emptied under the lock and the purging done after it. If purge() leads back to
// dequeued, that call can take the mutex, which is not recursive, and finds nothing left to
// release.
void ScheddStep::purgeTransActions() {
    UiList<OutboundTransAction> moved;
    {
        std::lock_guard<std::mutex> g(activeTrans_lock);
        while (OutboundTransAction* t = activeTransActions.delete_first()) moved.insert_last(t);
    }
    while (OutboundTransAction* t = moved.delete_first()) {
        t->purge();
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__,
                 static_cast<void*>(t), t->display_ref() - 1);
        t->rel_ref(__PRETTY_FUNCTION__);
    }
}

int ScheddStep::activeTransactionCount() {
    std::lock_guard<std::mutex> g(activeTrans_lock);
    return activeTransActions.count();
}

// Takes the step's own lock for writing; the label passed in is not used. With a null step nothing
// is locked, and UnLock matches this by releasing nothing.
void ScheddStep::Lock(const char*) {
    if (_step == nullptr) {
        dprintfx(D_LOCK, "%s: Attempt to lock null Step exclusive at line %d\n", __PRETTY_FUNCTION__, __LINE__);
        return;
    }
    _step->lock(__PRETTY_FUNCTION__, __LINE__);
}

void ScheddStep::ShareLock(const char*) {
    if (_step == nullptr) {
        dprintfx(D_LOCK, "%s: Attempt to lock null Step shared at line %d\n", __PRETTY_FUNCTION__, __LINE__);
        return;
    }
    _step->lockRead(__PRETTY_FUNCTION__, __LINE__);
}

// Serves both Lock and ShareLock, so a call of either needs exactly one UnLock.
void ScheddStep::UnLock(const char*) {
    if (_step == nullptr) {
        dprintfx(D_LOCK, "%s: Attempt to release lock on null Step at line %d\n", __PRETTY_FUNCTION__, __LINE__);
        return;
    }
    _step->unlock(__PRETTY_FUNCTION__, __LINE__);
}

int ScheddStep::get_stepRef(const char* label) {
    const int n = get_ref(label);
    dprintfx(D_REFCOUNT, "%s: Step %s stepRef count incremented to %d.\n", label, _ssid.c_str(), n);
    return n;
}

// Everything is logged before rel_ref, because a count of 1 drops to 0 there and the object may be
// gone; no member may be touched after that call.
int ScheddStep::rel_stepRef(const char* label) {
    const string id = _ssid;
    const int before = display_ref();
    dprintfx(D_REFCOUNT, "%s: Step %s stepRef count decremented to %d.\n", label, id.c_str(), before - 1);
    if (before == 1) dprintfx(D_ALWAYS, "%s: Step %s stepRef count decremented to 0. ScheddStep deleted.\n", label, id.c_str());
    return rel_ref(label);
}

// Orders ids as text, so "a.10" comes before "a.9". A null step or a null key counts as an empty
// string, and the two compare equal.
int ScheddStep::stepId_compare(const char* key) const {
    const char* id = _step != nullptr ? _step->id().c_str() : "";
    return std::strcmp(id, key != nullptr ? key : "");
}

// For an interactive job this is the machine of the first task instance with id 0, otherwise that
// of the first instance of the first master task. The result comes from find_machine, whose
// references replaceMigrationMachine releases, so the caller has one to release too. Null means
// there is no step, no such instance or no known machine.
QvMachine* ScheddStep::getPrimaryMachine() {
    RkStep* step = _step;
    if (step == nullptr) return nullptr;
    Job* job = step->job();
    const bool interactive = job != nullptr && job->isInteractive();
    UiLink<Node>* link = nullptr;
    for (Node* n = step->getFirstNode(link); n != nullptr; n = step->getNextNode(link)) {
        for (Task* t : n->tasks()) {
            if (interactive) {
                for (TaskInstance* ti : t->instances())
                    if (ti->id() == 0) return QvMachine::find_machine(ti->machineName().c_str());
            } else if (t->taskType() == Task::MASTER) {
                // A master task without instances has no machine yet; the search ends here, and
                // front() is not called on an empty list.
                if (t->instances().empty()) return nullptr;
                return QvMachine::find_machine(t->instances().front()->machineName().c_str());
            }
        }
    }
    return nullptr;
}
