// Where a step's network-table transactions go: one connection per
// transaction, the table's own stream queue to each target, or the target's
// startd queue; and the copies held for a target startd that does not know
// the step yet, until its alert.
#include <algorithm>
#include <cstdio>

#include "fwork/AllCommands.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/PendingStartdTxs.h"
#include "job/QvSwitchTable.h"
#include "startd/FindQueues.h"
#include "startd/NetworkTableOutboundTransaction.h"
#include "startd/NetworkTableTxQueues.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {
struct LockName {
    char text[QV_LOCK_NAME_SIZE];
    LockName(const string& id, const char* what) { snprintf(text, sizeof text, "%s %s", id.data(), what); }
};
}  // namespace

void StartdStep::queueNTBLTx(NetworkTableOutboundTransaction* cmd, StartdMachine* mach) {
    static const char* fn = "void StartdStep::queueNTBLTx(NetworkTableOutboundTransaction*, StartdMachine*)";
    if (cmd == nullptr) return;
    if (mach == nullptr) {
        cmd->get_ref(fn);
        cmd->rel_ref(fn);
        return;
    }
    const unsigned env = ntblEnvironment();
    if (env & Startd::ENV_CONN_PER_TX) {
        mach->queueSingleStartdTx(cmd);
        return;
    }
    if (env & Startd::ENV_CONN_PER_TABLE) {
        if (NetworkTableTxQueues* qs = getNTBLQueueList(cmd->network_table)) {
            if (MachineStreamQueue* q = qs->getQueue(mach)) {
                q->enQueue(cmd, mach);
                q->rel_ref(fn);
            } else {
                mach->queueStartd(cmd);
            }
            dprintfx(D_REFCOUNT, "-REF(NetworkTableTxQueues): count decremented to %d for %s, in %s.\n",
                     qs->display_ref() - 1, qs->identity().data(), fn);
            qs->rel_ref(fn);
            return;
        }
    }
    mach->queueStartd(cmd);
}

NetworkTableTxQueues* StartdStep::getNTBLQueueList(QvSwitchTable* table) {
    static const char* fn = "NetworkTableTxQueues* StartdStep::getNTBLQueueList(QvSwitchTable*)";
    if (table == nullptr) return nullptr;
    LockName name(id(), "_ntbl_tx_queue_lock");
    READ_LOCK(_ntbl_tx_queue_lock, name.text);
    auto it = std::find_if(_ntbl_tx_queues.begin(), _ntbl_tx_queues.end(), FindQueues(table));
    if (it != _ntbl_tx_queues.end()) {
        NetworkTableTxQueues* q = *it;
        const int n = q->get_ref(fn);
        dprintfx(D_REFCOUNT, "+REF(NetworkTableTxQueues): count incremented to %d for %s, in %s.\n", n,
                 q->identity().data(), fn);
        RELEASE_LOCK(_ntbl_tx_queue_lock, name.text);
        return q;
    }
    RELEASE_LOCK(_ntbl_tx_queue_lock, name.text);
    WRITE_LOCK(_ntbl_tx_queue_lock, name.text);
    NetworkTableTxQueues* q;
    it = std::find_if(_ntbl_tx_queues.begin(), _ntbl_tx_queues.end(), FindQueues(table));
    if (it != _ntbl_tx_queues.end()) {
        q = *it;
    } else {
        q = new NetworkTableTxQueues(table->networkId, table->contextId, table->tableId);
        const int n = q->get_ref(fn);
        dprintfx(D_REFCOUNT, "+REF(NetworkTableTxQueues): count incremented to %d for %s, in %s.\n", n,
                 q->identity().data(), fn);
        _ntbl_tx_queues.push_back(q);
    }
    const int n = q->get_ref(fn);
    dprintfx(D_REFCOUNT, "+REF(NetworkTableTxQueues): count incremented to %d for %s, in %s.\n", n,
             q->identity().data(), fn);
    RELEASE_LOCK(_ntbl_tx_queue_lock, name.text);
    return q;
}

int StartdStep::ntblQueueListCount() {
    LockName name(id(), "_ntbl_tx_queue_lock");
    READ_LOCK(_ntbl_tx_queue_lock, name.text);
    const int n = static_cast<int>(_ntbl_tx_queues.size());
    RELEASE_LOCK(_ntbl_tx_queue_lock, name.text);
    return n;
}

void StartdStep::clearNTBLQueueLists() {
    static const char* fn = "void StartdStep::clearNTBLQueueLists()";
    LockName name(id(), "_ntbl_tx_queue_lock");
    WRITE_LOCK(_ntbl_tx_queue_lock, name.text);
    for (NetworkTableTxQueues* q : _ntbl_tx_queues) {
        dprintfx(D_REFCOUNT, "-REF(NetworkTableTxQueues): count decremented to %d for %s, in %s.\n",
                 q->display_ref() - 1, q->identity().data(), fn);
        q->rel_ref(fn);
    }
    _ntbl_tx_queues.clear();
    RELEASE_LOCK(_ntbl_tx_queue_lock, name.text);
}

void StartdStep::clearTargetStartds() {
    LockName name(id(), "_target_startd_vector_lock");
    WRITE_LOCK(_target_startd_vector_lock, name.text);
    std::vector<PendingStartdTxs*> held;
    held.swap(_target_startd_vector);
    RELEASE_LOCK(_target_startd_vector_lock, name.text);
    for (PendingStartdTxs* p : held) p->rel_ref("void StartdStep::clearTargetStartds()");
}

PendingStartdTxs* StartdStep::pendingTarget(StartdMachine* target) {
    LockName name(id(), "_target_startd_vector_lock");
    READ_LOCK(_target_startd_vector_lock, name.text);
    PendingStartdTxs* found = nullptr;
    for (PendingStartdTxs* p : _target_startd_vector)
        if (p->startdMachine() == target) found = p;
    RELEASE_LOCK(_target_startd_vector_lock, name.text);
    return found;
}

void StartdStep::markTargetReady(StartdMachine* target) {
    static const char* fn = "void StartdStep::markTargetReady(StartdMachine*)";
    if (target == nullptr) return;
    const char* tname = target->name().data();
    dprintfx(D_TREES, "%s: Entered for step %s, target %s.\n", fn, id().data(), tname);
    // Held network tables go to their step's queues; anything else to the
    // target's startd queue.
    auto requeue = [target](OutboundTransAction* t) {
        if (t->getCommand() == NetworkTableCmd) {
            auto* n = static_cast<NetworkTableOutboundTransaction*>(t);
            n->_target_notification_received = true;
            if (n->step != nullptr) {
                n->step->queueNTBLTx(n, target);
                return;
            }
        }
        target->queueStartd(t);
    };
    auto find = [&]() -> PendingStartdTxs* {
        for (PendingStartdTxs* p : _target_startd_vector)
            if (p->startdMachine() == target) return p;
        return nullptr;
    };
    LockName name(id(), "_target_startd_vector_lock");
    READ_LOCK(_target_startd_vector_lock, name.text);
    PendingStartdTxs* p = find();
    if (p != nullptr) {
        if (!p->targetReady()) {
            dprintfx(D_TREES, "%s: Need to mark target %s ready for step %s.\n", fn, tname, id().data());
            p->markTargetReady(requeue);
        }
        RELEASE_LOCK(_target_startd_vector_lock, name.text);
    } else {
        RELEASE_LOCK(_target_startd_vector_lock, name.text);
        WRITE_LOCK(_target_startd_vector_lock, name.text);
        p = find();
        if (p != nullptr) {
            if (!p->targetReady()) {
                dprintfx(D_TREES, "%s: Need to mark target %s ready for step %s.\n", fn, tname, id().data());
                p->markTargetReady(requeue);
            }
        } else {
            dprintfx(D_TREES, "%s: Mark target %s ready and add empty list of pending transactions for step %s.\n",
                     fn, tname, id().data());
            p = new PendingStartdTxs(target, true);
            p->get_ref(fn);
            _target_startd_vector.push_back(p);
        }
        RELEASE_LOCK(_target_startd_vector_lock, name.text);
    }
    dprintfx(D_TREES, "%s: Exiting for step %s, target %s.\n", fn, id().data(), tname);
}

void StartdStep::reTryNTBLtx(NetworkTableOutboundTransaction* failed_tx, StartdMachine* target) {
    static const char* fn = "void StartdStep::reTryNTBLtx(NetworkTableOutboundTransaction*, StartdMachine*)";
    if (failed_tx == nullptr || target == nullptr) return;
    const char* tname = target->name().data();
    dprintfx(D_TREES, "%s: Entered for step %s, target %s.\n", fn, id().data(), tname);
    auto* copy = new NetworkTableOutboundTransaction(*failed_tx);
    LockName name(id(), "_target_startd_vector_lock");
    WRITE_LOCK(_target_startd_vector_lock, name.text);
    PendingStartdTxs* p = nullptr;
    for (PendingStartdTxs* e : _target_startd_vector)
        if (e->startdMachine() == target) p = e;
    if (p != nullptr) {
        dprintfx(D_TREES, "%s: Attempt to add transaction to list of pending transactions for target %s for step %s.\n",
                 fn, tname, id().data());
        if (p->storePendingTx(copy)) {
            dprintfx(D_TREES, "%s: Target %s is now ready for step %s, requeuing transaction.\n", fn, tname,
                     id().data());
            copy->_target_notification_received = true;
            queueNTBLTx(copy, target);
        }
    } else {
        p = new PendingStartdTxs(target, false);
        p->get_ref(fn);
        dprintfx(D_TREES, "%s: Add transaction to list of pending transactions for target %s for step %s.\n", fn,
                 tname, id().data());
        p->storePendingTx(copy);
        _target_startd_vector.push_back(p);
    }
    RELEASE_LOCK(_target_startd_vector_lock, name.text);
    dprintfx(D_TREES, "%s: Exiting for step %s, target %s.\n", fn, id().data(), tname);
}
