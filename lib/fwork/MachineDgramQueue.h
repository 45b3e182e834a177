#pragma once
// A queue that sends each transaction as one UDP datagram to the given port
// of its machine.
#include "fwork/MachineQueue.h"

class MachineDgramQueue : public MachineQueue {
public:
    MachineDgramQueue(const char* service, int port, SocketFamily family = AfInet);

protected:
    ~MachineDgramQueue() override;
};
