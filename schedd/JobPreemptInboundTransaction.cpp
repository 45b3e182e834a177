/*
 * Hands the stream to the daemon's jobPreemptCommand, or does nothing when the process is no
 * RkDaemon.
 */
#include "schedd/JobPreemptInboundTransaction.h"

#include "schedd/RkDaemon.h"

JobPreemptInboundTransaction::~JobPreemptInboundTransaction() = default;

void JobPreemptInboundTransaction::do_command() {
    if (RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess)) d->jobPreemptCommand(*stream);
}
