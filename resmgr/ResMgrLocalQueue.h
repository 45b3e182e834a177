#pragma once
// Hands a local transaction to the sending machine's local queue, where it
// runs after every one queued before it for that machine. Nonzero when
// queued; a refused transaction is released. queuedCount counts the
// transactions handed on.
#include <atomic>

class Machine;
class OutboundTransAction;

namespace ResMgrLocalQueue {
int queue(Machine* m, OutboundTransAction* t);
extern std::atomic<int> queuedCount;
}  // namespace ResMgrLocalQueue
