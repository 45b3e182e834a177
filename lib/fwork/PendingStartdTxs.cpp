#include "fwork/PendingStartdTxs.h"

#include "fwork/Machine.h"
#include "fwork/OutboundTransAction.h"

PendingStartdTxs::PendingStartdTxs(Machine* startd) : _startd_machine(startd) {
    if (_startd_machine) _startd_machine->get_ref("PendingStartdTxs::PendingStartdTxs()");
}

PendingStartdTxs::~PendingStartdTxs() {
    if (_startd_machine) _startd_machine->rel_ref("PendingStartdTxs::~PendingStartdTxs()");
    clearTxList();
    _tx_list.shrink_to_fit();
}

void PendingStartdTxs::addTx(OutboundTransAction* t) {
    if (t == nullptr) return;
    t->get_ref("PendingStartdTxs::addTx");
    std::lock_guard<std::mutex> g(list_lock_);
    _tx_list.push_back(t);
}

int PendingStartdTxs::txCount() {
    std::lock_guard<std::mutex> g(list_lock_);
    return static_cast<int>(_tx_list.size());
}

void PendingStartdTxs::clearTxList() {
    std::vector<OutboundTransAction*> held;
    {
        std::lock_guard<std::mutex> g(list_lock_);
        held.swap(_tx_list);
    }
    for (OutboundTransAction* t : held) t->rel_ref("PendingStartdTxs::clearTxList");
}
