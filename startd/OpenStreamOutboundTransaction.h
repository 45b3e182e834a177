#pragma once
// 75 to a parent startd: opens the connection a step keeps for its traffic
// up the tree. The header alone goes; nothing is answered, never retried.
#include "fwork/OutboundTransAction.h"

class OpenStreamOutboundTransaction : public OutboundTransAction {
public:
    OpenStreamOutboundTransaction();
    ~OpenStreamOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;
};
