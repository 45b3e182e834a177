#include "schedd/JobEligibleInboundTransaction.h"

#include "schedd/RkDaemon.h"

JobEligibleInboundTransaction::~JobEligibleInboundTransaction() = default;

void JobEligibleInboundTransaction::do_command() {
    if (RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess)) d->jobEligibleCommand(*stream);
}
