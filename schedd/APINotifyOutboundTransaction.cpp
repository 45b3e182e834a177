/*
 * The destructor looks for the peer machine among the step's machines; at the first match it
 * reports completion to the job, if there is one, and force-removes the step at that index.
 */
#include "schedd/APINotifyOutboundTransaction.h"

#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"

APINotifyOutboundTransaction::~APINotifyOutboundTransaction() {
    if (ss == nullptr || ss->step() == nullptr) return;
    Machine* carried = peerMachine();
    // The smaller count bounds the index: counts of 4 and 3 try 0 to 2.
    const int n = ss->step()->machineCount() < ss->machineCount() ? ss->step()->machineCount() : ss->machineCount();
    for (int i = 0; i < n && carried != nullptr; ++i) {
        if (static_cast<Machine*>(ss->getQvMachine(i)) != carried) continue;
        if (ScheddJob* sj = ss->scheddJob()) sj->completeWasReceived();
        daemon.forceRemove(ss, i);
        break;
    }
}
