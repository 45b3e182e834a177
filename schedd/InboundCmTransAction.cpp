#include "schedd/InboundCmTransAction.h"

#include "schedd/RkDaemon.h"

int InboundCmTransAction::commandFilter() {
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    return d != nullptr && d->isCentralManager(machine) ? 0 : 1;
}
