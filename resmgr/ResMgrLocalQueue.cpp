#include "resmgr/ResMgrLocalQueue.h"

#include "fwork/MachineQueue.h"
#include "fwork/OutboundTransAction.h"

namespace ResMgrLocalQueue {

std::atomic<int> queuedCount{0};

// One process-wide local queue keeps every machine's order until the
// machines' own queues exist.
int queue(Machine* m, OutboundTransAction* t) {
    static MachineQueue* local = new MachineQueue();
    const int rc = local->enQueue(t, m);
    if (rc) ++queuedCount;
    return rc;
}

}  // namespace ResMgrLocalQueue
