#pragma once
// Hands a daemon report's local transaction to the sending machine's local
// queue (QvMachine::queueLocal), where it runs after every one queued
// before it for that machine. Nonzero when queued; a refused transaction is
// released, and so is one for a sender without a machine record.
// queuedCount counts the transactions handed on.
#include <atomic>

class Machine;
class OutboundTransAction;

namespace ResMgrLocalQueue {
int queue(Machine* m, OutboundTransAction* t);
extern std::atomic<int> queuedCount;
}  // namespace ResMgrLocalQueue
