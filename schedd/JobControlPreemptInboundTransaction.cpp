#include "schedd/JobControlPreemptInboundTransaction.h"

#include "schedd/RkDaemon.h"

JobControlPreemptInboundTransaction::~JobControlPreemptInboundTransaction() = default;

void JobControlPreemptInboundTransaction::do_command() {
    if (RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess)) d->jobControlPreemptCommand(*stream);
}
