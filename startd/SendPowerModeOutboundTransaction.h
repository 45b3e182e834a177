#pragma once
// Tells a manager that the node is back in normal power mode (257): one
// record with the machine's name, no answer.
#include "fwork/OutboundTransAction.h"
#include "util/String.h"

class SendPowerModeOutboundTransaction : public OutboundTransAction {
public:
    // to_whom: 1 the resource manager, 2 the region manager.
    SendPowerModeOutboundTransaction(int to_whom, const string& name);
    ~SendPowerModeOutboundTransaction() override;

    void do_command() override;
    // Three retries, then it is dropped.
    int reInit(int attempt) override;

private:
    string data;
    int _retries = 3;
    int to_whom;
};
