#pragma once
// Asks the manager to verify this startd's steps (263): the host-list flag 0;
// the answer int is read and not examined.
#include "fwork/OutboundTransAction.h"

class StartdVerifyNeededOutboundTransaction : public OutboundTransAction {
public:
    explicit StartdVerifyNeededOutboundTransaction(int retries = 3);
    ~StartdVerifyNeededOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

private:
    const char* peerName();
    int _retries;
};
