/*
 * Hands the stream to the daemon's jobFlagsCommand, or does nothing when the process is no
 * RkDaemon.
 */
#include "schedd/JobFlagsInboundTransaction.h"

#include "schedd/RkDaemon.h"

JobFlagsInboundTransaction::~JobFlagsInboundTransaction() = default;

void JobFlagsInboundTransaction::do_command() {
    if (RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess)) d->jobFlagsCommand(*stream);
}
