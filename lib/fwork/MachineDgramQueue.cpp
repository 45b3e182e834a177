/*
 * Fixes the socket type to SockDgram, so MachineQueue sends through runDatagrams.
 */
#include "fwork/MachineDgramQueue.h"

MachineDgramQueue::MachineDgramQueue(const char* service, int port, SocketFamily family)
    : MachineQueue(service, port, SockDgram, family) {}

MachineDgramQueue::~MachineDgramQueue() = default;
