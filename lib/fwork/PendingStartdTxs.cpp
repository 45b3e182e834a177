/*
 * Parks outbound transactions for one machine until it is ready, then passes them on in the order
 * they came. Each parked pointer carries one reference taken here, given back by markTargetReady
 * or clearTxList. The ready flag and the list share list_lock_, so storePendingTx either stores a
 * transaction before the switch to ready or refuses it afterwards.
 */
#include "fwork/PendingStartdTxs.h"

#include "fwork/Machine.h"
#include "fwork/OutboundTransAction.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

PendingStartdTxs::PendingStartdTxs(Machine* startd, bool ready) : _startd_machine(startd), _target_ready(ready) {
    if (_startd_machine) _startd_machine->get_ref("PendingStartdTxs::PendingStartdTxs()");
}

PendingStartdTxs::~PendingStartdTxs() {
    if (_startd_machine) _startd_machine->rel_ref("PendingStartdTxs::~PendingStartdTxs()");
    clearTxList();
    _tx_list.shrink_to_fit();
}

// Stores t whatever the ready flag says: one added after markTargetReady stays until that method
// or clearTxList runs again.
void PendingStartdTxs::addTx(OutboundTransAction* t) {
    if (t == nullptr) return;
    t->get_ref("PendingStartdTxs::addTx");
    std::lock_guard<std::mutex> g(list_lock_);
    _tx_list.push_back(t);
}

bool PendingStartdTxs::targetReady() {
    std::lock_guard<std::mutex> g(list_lock_);
    return _target_ready;
}

bool PendingStartdTxs::storePendingTx(OutboundTransAction* t) {
    std::lock_guard<std::mutex> g(list_lock_);
    if (!_target_ready && t != nullptr) {
        t->get_ref("PendingStartdTxs::storePendingTx");
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", __PRETTY_FUNCTION__,
                 static_cast<void*>(t), t->display_ref());
        _tx_list.push_back(t);
    }
    return _target_ready;
}

// requeue runs with list_lock_ held, and std::mutex is not recursive, so the callback must not
// call this object's locking methods.
void PendingStartdTxs::markTargetReady(const std::function<void(OutboundTransAction*)>& requeue) {
    const char* target = _startd_machine != nullptr ? _startd_machine->name().data() : "";
    dprintfx(D_TREES, "%s: Entered for target %s.\n", __PRETTY_FUNCTION__, target);
    {
        std::lock_guard<std::mutex> g(list_lock_);
        _target_ready = true;
        dprintfx(D_TREES, "%s: Queuing %d transactions to target %s.\n", __PRETTY_FUNCTION__,
                 static_cast<int>(_tx_list.size()), target);
        for (OutboundTransAction* t : _tx_list) {
            if (requeue) requeue(t);
            dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__,
                     static_cast<void*>(t), t->display_ref() - 1);
            // Dropped only after requeue has returned, so t outlives the call and the log line
            // above.
            t->rel_ref("PendingStartdTxs::markTargetReady");
        }
        _tx_list.clear();
    }
    dprintfx(D_TREES, "%s: Exiting for target %s.\n", __PRETTY_FUNCTION__, target);
}

int PendingStartdTxs::txCount() {
    std::lock_guard<std::mutex> g(list_lock_);
    return static_cast<int>(_tx_list.size());
}

void PendingStartdTxs::clearTxList() {
    // Swapping the list out lets rel_ref, which may destroy a transaction, run without the lock.
    std::vector<OutboundTransAction*> held;
    {
        std::lock_guard<std::mutex> g(list_lock_);
        held.swap(_tx_list);
    }
    for (OutboundTransAction* t : held) t->rel_ref("PendingStartdTxs::clearTxList");
}
