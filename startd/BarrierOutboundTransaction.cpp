/*
 * Sends the id of a step to the schedd as a single record and reads nothing back.
 */
#include "startd/BarrierOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "sdo/stream/QvStream.h"
#include "startd/StartdStep.h"

BarrierOutboundTransaction::BarrierOutboundTransaction(StartdStep* s)
    : StartdOutboundTransaction(BarrierCmd, SockStream, s) {
    origin(4);
    destination(2);
}

BarrierOutboundTransaction::~BarrierOutboundTransaction() = default;

void BarrierOutboundTransaction::do_command() {
    if (stream == nullptr || step == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    string id = step->id();
    // The record is ended only if the id went out; a failure of either call gives 0.
    status_ = stream->route(id) && stream->endofrecord(TRUE) ? 1 : 0;
}

int BarrierOutboundTransaction::reInit(int) { return DEQUEUE; }
