#pragma once
// The queues of one service of a machine, one for each port it was asked to
// reach: a transaction goes to the queue of the port it is queued for, so a
// port changed by a reconfiguration is used from the next transaction on.
// A queue lives as long as the machine record (it may still hold work).
// Callers serialise access.
#include <utility>
#include <vector>

#include "fwork/MachineQueue.h"

class PortQueues {
public:
    PortQueues() = default;
    ~PortQueues() {
        for (auto& q : queues_) q.second->rel_ref(nullptr);
    }
    PortQueues(const PortQueues&) = delete;
    PortQueues& operator=(const PortQueues&) = delete;

    // The queue of port, made by make() at its first use (its reference is
    // kept here); null when make gives none.
    template <class Make>
    MachineQueue* get(int port, Make make) {
        for (auto& q : queues_)
            if (q.first == port) return q.second;
        MachineQueue* q = make();
        if (q != nullptr) queues_.emplace_back(port, q);
        return q;
    }

private:
    std::vector<std::pair<int, MachineQueue*>> queues_;
};
