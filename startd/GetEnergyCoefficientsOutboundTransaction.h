#pragma once
// Asks the manager for the node's energy coefficients (249): an empty
// record. The answer is one int: 0 the energy function is disabled, -1 not
// ready yet, 1 or more a coefficient set follows in the same record.
#include "fwork/OutboundTransAction.h"

class GetEnergyCoefficientsOutboundTransaction : public OutboundTransAction {
public:
    // to_whom: 1 the resource manager, 2 the region manager.
    explicit GetEnergyCoefficientsOutboundTransaction(int to_whom);
    ~GetEnergyCoefficientsOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

private:
    const char* peerName();
    int _retries = 3;
    int to_whom;
};
