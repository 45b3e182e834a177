// Which machines the forwarding to the central manager writes.
#include "resmgr/ResMgrMachine.h"

#include "fwork/TransAction.h"
#include "resmgr/SendStartdInfoOutboundTransaction.h"
#include "thread/Thread.h"

int ResMgrMachine::enableRoute() {
    Thread* self = Thread::getThread();
    TransAction* t = self != nullptr ? self->transaction : nullptr;
    if (t != nullptr && t->routeFlag() == SendStartdInfoOutboundTransaction::MachineGroupsRoute) {
        // The central manager hears only of machines that changed, and of
        // those only the ones that are active and have reported.
        if (!changeBits().any()) return 0;
        if (!isSet(ACTIVE) || !isSet(STARTD_REPORTED)) return 0;
    }
    return QvMachine::enableRoute();
}
