#include "schedd/JobDeleteInboundTransaction.h"

#include "schedd/RkDaemon.h"

JobDeleteInboundTransaction::~JobDeleteInboundTransaction() = default;

void JobDeleteInboundTransaction::do_command() {
    if (RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess)) d->jobDeleteCommand(*stream);
}
