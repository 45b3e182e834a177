#include "startd/InitiateExecOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/dprintf.h"

InitiateExecOutboundTransaction::InitiateExecOutboundTransaction(StartdStep* s)
    : StartdOutboundTransaction(InitiateExecCmd, SockStream, s) {}

InitiateExecOutboundTransaction::~InitiateExecOutboundTransaction() = default;

void InitiateExecOutboundTransaction::do_command() {
    if (stream == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    status_ = stream->endofrecord(TRUE) ? 1 : 0;
}

int InitiateExecOutboundTransaction::reInit(int) {
    if (step == nullptr) return DEQUEUE;
    dprintfx(D_DAEMON, "Unable to pass start executable order to starter for step %s. Vacating step.\n",
             step->id().data());
    if (Startd::theStartd != nullptr) Startd::theStartd->Starters.vacate_order(step, nullptr);
    return DEQUEUE;
}
