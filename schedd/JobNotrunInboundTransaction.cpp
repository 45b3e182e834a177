/*
 * Passes the stream to jobNotrunCommand; commandFilter returns 0 for the central manager's machine
 * and 1 for other machines or without an RkDaemon.
 */
#include "schedd/JobNotrunInboundTransaction.h"

#include "schedd/RkDaemon.h"

JobNotrunInboundTransaction::~JobNotrunInboundTransaction() = default;

int JobNotrunInboundTransaction::commandFilter() {
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    return d != nullptr && d->isCentralManager(machine) ? 0 : 1;
}

void JobNotrunInboundTransaction::do_command() {
    if (RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess)) d->jobNotrunCommand(*stream);
}
