#pragma once
// The base of every transaction the startd sends for one step: it holds a
// reference on the step's job for as long as it exists, so the step stays
// reachable while the transaction is queued.
#include "fwork/OutboundTransAction.h"

class StartdStep;

class StartdOutboundTransaction : public OutboundTransAction {
public:
    StartdOutboundTransaction(int command, SocketType socket, StartdStep* step);
    ~StartdOutboundTransaction() override;

    StartdStep* getStep() const { return step; }

protected:
    StartdStep* step;
};
