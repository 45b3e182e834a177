#include "startd/StartdOutboundTransaction.h"

#include "startd/StartdStep.h"

StartdOutboundTransaction::StartdOutboundTransaction(int command, SocketType socket, StartdStep* s)
    : OutboundTransAction(command, socket), step(s) {
    StartdStep::getRef(step, __PRETTY_FUNCTION__, __LINE__);
}

StartdOutboundTransaction::~StartdOutboundTransaction() { StartdStep::relRef(step, __PRETTY_FUNCTION__, __LINE__); }
