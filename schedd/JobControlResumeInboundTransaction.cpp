#include "schedd/JobControlResumeInboundTransaction.h"

#include "schedd/RkDaemon.h"

JobControlResumeInboundTransaction::~JobControlResumeInboundTransaction() = default;

void JobControlResumeInboundTransaction::do_command() {
    if (RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess)) d->jobControlResumeCommand(*stream);
}
