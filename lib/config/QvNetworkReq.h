#pragma once
// What one network-table entry asks of an adapter: the network, the
// subsystem, the protocols, the adapter memory, the entry (task) index and,
// for a switch network that must sit near the task's CPUs, the MCM.
#include <cstdint>

#include "util/String.h"

class QvNetworkReq {
public:
    enum _subsystem : int { US = 0, IP = 1 };
    // No MCM asked for: any member adapter will do.
    static constexpr int AnyMcm = -1;

    QvNetworkReq() = default;

    // The request as text for the traces.
    string& to_string(string& out) const;

    int _mcm_id = AnyMcm;
    string _protocol;
    uint64_t _adapter_memory = 0;
    _subsystem _job_mode = US;
    uint64_t _network_id = 0;
    int _task_id = 0;
};
