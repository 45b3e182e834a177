#include "schedd/ScheddStep.h"

#include <cstring>

#include "fwork/OutboundTransAction.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"
#include "util/dprintf.h"

ScheddStep::ScheddStep(RkStep* step) : _step(step), _ssid(step != nullptr ? step->id() : string("")) {
    if (_step == nullptr || _step->machineCount() == 0) return;
    createMachineList();
    for (int i = 0; i < machineCount(); ++i) {
        QvMachine* m = machine_list[i];
        Status* s = m != nullptr ? _step->machineStatus(*m) : nullptr;
        if (s != nullptr) enqueueStep(i, s->state());
    }
}

ScheddStep::~ScheddStep() {
    if (schedd_job != nullptr) {
        schedd_job->rel_jobRef(__PRETTY_FUNCTION__);
        schedd_job = nullptr;
    }
    activeTransActions.destroy();
}

void ScheddStep::createMachineList() {
    const int n = _step != nullptr ? _step->machineCount() : 0;
    reject_mach = -1;
    machine_list.assign(n, nullptr);
    completion_record.assign(n, nullptr);
    mach_flags.assign(n, 0);
    UiLink<QvMachine>* link = nullptr;
    int i = 0;
    for (QvMachine* m = _step->getFirstMachine(link); m != nullptr && i < n; m = _step->getNextMachine(link), ++i) {
        machine_list[i] = m;
        dprintfx(0x18000, "createMachineList: Step %s on %s.\n", _ssid.c_str(), m->name().c_str());
    }
}

QvMachine* ScheddStep::getQvMachine(int i) const {
    return i >= 0 && i < machineCount() ? machine_list[i] : nullptr;
}

void ScheddStep::setQvMachine(int i, QvMachine* m) {
    if (i >= 0 && i < machineCount()) machine_list[i] = m;
}

Status* ScheddStep::getCompletionRecord(int i) const {
    return i >= 0 && i < machineCount() ? completion_record[i] : nullptr;
}

void ScheddStep::setCompletionRecord(int i, Status* s) {
    if (i >= 0 && i < machineCount()) completion_record[i] = s;
}

bool ScheddStep::isVerifyPending(QvMachine* m) const {
    for (int i = 0; i < machineCount(); ++i)
        if (machine_list[i] == m) return (mach_flags[i] & (VERIFY_PENDING | START_PENDING)) != 0;
    return false;
}

Status::state_code ScheddStep::enqueueStep(ScheddMachine* m, Status* s, Status::state_code state) {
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

void ScheddStep::dequeueStep(ScheddMachine* m, Status* s) {
    if (m == nullptr) return;
    m->dequeueStep(this);
    s->state(Status::STATE_IDLE);
}

Status::state_code ScheddStep::requeueStep(ScheddMachine* m, Status* s, Status::state_code state) {
    dequeueStep(m, s);
    return enqueueStep(m, s, state);
}

bool ScheddStep::machineAndStatus(int index, const char* op, const char* noMachine, const char* noStatus,
                                  ScheddMachine*& m, Status*& s) {
    QvMachine* qm = getQvMachine(index);
    if (qm == nullptr) {
        dprintfx(1, noMachine, index, _ssid.c_str());
        return false;
    }
    s = _step->machineStatus(*qm);
    if (s == nullptr) {
        dprintfx(1, noStatus, qm->name().c_str(), index, _ssid.c_str());
        return false;
    }
    (void)op;
    // A machine the schedd did not make keeps no step queue.
    m = dynamic_cast<ScheddMachine*>(qm);
    return true;
}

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

Status::state_code ScheddStep::requeueStep(int index, Status::state_code state) {
    dequeueStep(index);
    return enqueueStep(index, state);
}

void ScheddStep::enqueued(OutboundTransAction* t) {
    std::lock_guard<std::mutex> g(activeTrans_lock);
    activeTransActions.insert_last(t);
    const int n = t->get_ref(__PRETTY_FUNCTION__);
    dprintfx(0x200000000ULL, "%s: Transaction[%p] reference count incremented to %d\n", __PRETTY_FUNCTION__,
             static_cast<void*>(t), n);
}

void ScheddStep::dequeued(OutboundTransAction* t) {
    bool found = false;
    {
        std::lock_guard<std::mutex> g(activeTrans_lock);
        UiLink<OutboundTransAction>* c = nullptr;
        found = activeTransActions.delete_elem(t, c) != nullptr;
    }
    if (!found) return;
    dprintfx(0x200000000ULL, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__,
             static_cast<void*>(t), t->display_ref() - 1);
    t->rel_ref(__PRETTY_FUNCTION__);
}

void ScheddStep::purgeTransActions() {
    UiList<OutboundTransAction> moved;
    {
        std::lock_guard<std::mutex> g(activeTrans_lock);
        while (OutboundTransAction* t = activeTransActions.delete_first()) moved.insert_last(t);
    }
    while (OutboundTransAction* t = moved.delete_first()) {
        t->purge();
        dprintfx(0x200000000ULL, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__,
                 static_cast<void*>(t), t->display_ref() - 1);
        t->rel_ref(__PRETTY_FUNCTION__);
    }
}

int ScheddStep::activeTransactionCount() {
    std::lock_guard<std::mutex> g(activeTrans_lock);
    return activeTransActions.count();
}

void ScheddStep::Lock(const char*) {
    if (_step == nullptr) {
        dprintfx(0x20, "%s: Attempt to lock null Step exclusive at line %d\n", __PRETTY_FUNCTION__, __LINE__);
        return;
    }
    _step->lock(__PRETTY_FUNCTION__, __LINE__);
}

void ScheddStep::ShareLock(const char*) {
    if (_step == nullptr) {
        dprintfx(0x20, "%s: Attempt to lock null Step shared at line %d\n", __PRETTY_FUNCTION__, __LINE__);
        return;
    }
    _step->lockRead(__PRETTY_FUNCTION__, __LINE__);
}

void ScheddStep::UnLock(const char*) {
    if (_step == nullptr) {
        dprintfx(0x20, "%s: Attempt to release lock on null Step at line %d\n", __PRETTY_FUNCTION__, __LINE__);
        return;
    }
    _step->unlock(__PRETTY_FUNCTION__, __LINE__);
}

int ScheddStep::get_stepRef(const char* label) {
    const int n = get_ref(label);
    dprintfx(0x200000000ULL, "%s: Step %s stepRef count incremented to %d.\n", label, _ssid.c_str(), n);
    return n;
}

int ScheddStep::rel_stepRef(const char* label) {
    const string id = _ssid;
    const int before = display_ref();
    dprintfx(0x200000000ULL, "%s: Step %s stepRef count decremented to %d.\n", label, id.c_str(), before - 1);
    if (before == 1) dprintfx(1, "%s: Step %s stepRef count decremented to 0. ScheddStep deleted.\n", label, id.c_str());
    return rel_ref(label);
}

int ScheddStep::stepId_compare(const char* key) const {
    const char* id = _step != nullptr ? _step->id().c_str() : "";
    return std::strcmp(id, key != nullptr ? key : "");
}
