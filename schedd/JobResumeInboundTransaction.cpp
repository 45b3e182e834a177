/*
 * Hands the stream to the daemon's jobResumeCommand, or does nothing when the process is no
 * RkDaemon.
 */
#include "schedd/JobResumeInboundTransaction.h"

#include "schedd/RkDaemon.h"

JobResumeInboundTransaction::~JobResumeInboundTransaction() = default;

void JobResumeInboundTransaction::do_command() {
    if (RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess)) d->jobResumeCommand(*stream);
}
