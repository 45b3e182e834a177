#pragma once
// Transactions held for one target startd until they can be sent there.
// Reference counted: the last release drops the held transactions and the
// reference on the target machine.
#include <mutex>
#include <vector>

#include "util/RefCount.h"

class Machine;
class OutboundTransAction;

class PendingStartdTxs : public RefCount {
public:
    // Takes a reference on the target (null allowed).
    explicit PendingStartdTxs(Machine* startd);
    ~PendingStartdTxs() override;

    Machine* startdMachine() const { return _startd_machine; }
    // Holds t (one reference taken).
    void addTx(OutboundTransAction* t);
    int txCount();
    // Drops every held transaction, releasing its reference.
    void clearTxList();

private:
    Machine* _startd_machine;
    std::mutex list_lock_;
    std::vector<OutboundTransAction*> _tx_list;
};
