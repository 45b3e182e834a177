#pragma once
// Transactions held for one target startd until it tells that it is ready
// for them. Reference counted: the last release drops the held
// transactions and the reference on the target machine.
#include <functional>
#include <mutex>
#include <vector>

#include "util/RefCount.h"

class Machine;
class OutboundTransAction;

class PendingStartdTxs : public RefCount {
public:
    // Takes a reference on the target (null allowed).
    explicit PendingStartdTxs(Machine* startd, bool ready = false);
    ~PendingStartdTxs() override;

    Machine* startdMachine() const { return _startd_machine; }
    bool targetReady();
    // Holds t (one reference taken).
    void addTx(OutboundTransAction* t);
    // Holds t while the target is not ready; the ready flag as read (true:
    // nothing was kept and the caller sends t itself).
    bool storePendingTx(OutboundTransAction* t);
    // The target is ready: every held transaction, in holding order, goes
    // to requeue (which takes what it keeps) and the list lets go of it.
    void markTargetReady(const std::function<void(OutboundTransAction*)>& requeue);
    int txCount();
    // Drops every held transaction, releasing its reference.
    void clearTxList();

private:
    Machine* _startd_machine;
    std::mutex list_lock_;
    bool _target_ready;
    std::vector<OutboundTransAction*> _tx_list;
};
