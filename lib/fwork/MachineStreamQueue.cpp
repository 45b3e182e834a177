#include "fwork/MachineStreamQueue.h"

MachineStreamQueue::MachineStreamQueue(const char* service, int port, SocketFamily family, int tolerance)
    : MachineQueue(service, port, SockStream, family), tolerance_(tolerance) {}

MachineStreamQueue::~MachineStreamQueue() = default;
