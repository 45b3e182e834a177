#pragma once
// Hands out the job (or reservation) history file and empties it once the
// requester acknowledges it. Only a daemon or an administrator may ask.
#include "fwork/InboundTransAction.h"

class GetHistoryInboundTransaction : public InboundTransAction {
public:
    GetHistoryInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~GetHistoryInboundTransaction() override;

    void do_command() override;
    int validateFailure() override;
};
