#include "schedd/JobArrivedInboundTransaction.h"

#include "schedd/RkDaemon.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

JobArrivedInboundTransaction::~JobArrivedInboundTransaction() = default;

void JobArrivedInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ JobArrived\n");
    if (RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess)) d->jobArrivedFromSubmit(*stream);
}
