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
        const int routed = QvMachine::enableRoute();
        // The region managers' re-encoded 228 has the same route word and
        // keeps the bits: only the daemon's own forwarding uses them up.
        if (routed)
            if (auto* send = dynamic_cast<SendStartdInfoOutboundTransaction*>(t)) send->noteRouted(this);
        return routed;
    }
    return QvMachine::enableRoute();
}
