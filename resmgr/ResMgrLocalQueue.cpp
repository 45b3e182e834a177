/*
 * Narrows the machine to QvMachine before queueing, and counts what queueLocal accepts.
 */
#include "resmgr/ResMgrLocalQueue.h"

#include "config/QvMachine.h"
#include "fwork/OutboundTransAction.h"

namespace ResMgrLocalQueue {

std::atomic<int> queuedCount{0};

int queue(Machine* m, OutboundTransAction* t) {
    auto* qm = dynamic_cast<QvMachine*>(m);
    if (qm == nullptr) {
        // Taking and dropping one reference releases it here.
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return 0;
    }
    const int rc = qm->queueLocal(t);
    if (rc) ++queuedCount;
    return rc;
}

}  // namespace ResMgrLocalQueue
