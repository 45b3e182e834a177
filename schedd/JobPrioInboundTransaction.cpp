/*
 * Hands the stream to the daemon's jobPrioCommand, provided the process is an RkDaemon.
 */
#include "schedd/JobPrioInboundTransaction.h"

#include "schedd/RkDaemon.h"

JobPrioInboundTransaction::~JobPrioInboundTransaction() = default;

void JobPrioInboundTransaction::do_command() {
    if (RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess)) d->jobPrioCommand(*stream);
}
