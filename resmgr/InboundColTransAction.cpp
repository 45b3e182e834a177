#include "resmgr/InboundColTransAction.h"

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "util/QvExcept.h"
#include "config/MachineLock.h"
#include "resmgr/ResMgrMachine.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

void InboundColTransAction::log_trans_start() {
    TransAction::log_trans_start();
    // The dispatcher always passes the sender's record: a report without one
    // is this program's own fault, never a peer's.
    if (machine == nullptr)
        qvexcept(1, "resmgr/CollectorCmd", 59, "InboundColTransAction created with qvmachine NULL.");
    if ((stream->routeFlag() & 0xFFFFFF) == RemoteScheddResetCmd) return;
    auto* m = dynamic_cast<QvMachine*>(machine);
    if (m == nullptr) return;
    const char* fn = __PRETTY_FUNCTION__;
    lockMachine(m, fn);
    m->status_flags |= ResMgrMachine::ACTIVE;
    unlockMachine(m, fn);
}
