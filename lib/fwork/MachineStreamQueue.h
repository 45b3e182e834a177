#pragma once
// A queue that delivers over TCP to the given port of each transaction's
// machine.
#include "fwork/MachineQueue.h"

class MachineStreamQueue : public MachineQueue {
public:
    MachineStreamQueue(const char* service, int port, SocketFamily family, int tolerance);

    int tolerance() const { return tolerance_; }

protected:
    ~MachineStreamQueue() override;

private:
    int tolerance_;
};
