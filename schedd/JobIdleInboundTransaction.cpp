/*
 * Hands the stream to the daemon's jobIdleCommand, provided the process is an RkDaemon.
 */
#include "schedd/JobIdleInboundTransaction.h"

#include "schedd/RkDaemon.h"

JobIdleInboundTransaction::~JobIdleInboundTransaction() = default;

void JobIdleInboundTransaction::do_command() {
    if (RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess)) d->jobIdleCommand(*stream);
}
