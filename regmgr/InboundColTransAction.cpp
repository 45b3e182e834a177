#include "regmgr/InboundColTransAction.h"

#include "config/MachineLock.h"
#include "config/QvMachine.h"
#include "util/QvExcept.h"

void InboundColTransAction::log_trans_start() {
    TransAction::log_trans_start();
    // The dispatcher always passes the sender's record: without one this is
    // the program's own fault, never a peer's.
    if (machine == nullptr)
        QV_EXCEPT(1, "InboundColTransAction created with qvmachine NULL.");
    auto* m = dynamic_cast<QvMachine*>(machine);
    if (m == nullptr) return;
    const char* fn = __PRETTY_FUNCTION__;
    lockMachine(m, fn);
    unlockMachine(m, fn);
}
