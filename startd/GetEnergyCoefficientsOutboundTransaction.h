#pragma once
// Asks a manager for the node's energy coefficients (249): an empty record;
// the answer is an XDR int (0 the energy function is off, -1 not ready).
// Reading the coefficient set of a positive answer belongs to the energy
// function; this transaction only records the off and not-ready answers.
#include "fwork/OutboundTransAction.h"

class GetEnergyCoefficientsOutboundTransaction : public OutboundTransAction {
public:
    // 1 the resource manager, 2 the region manager.
    explicit GetEnergyCoefficientsOutboundTransaction(int to_whom);
    ~GetEnergyCoefficientsOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;
    int toWhom() const { return to_whom; }

private:
    int _retries = 3;
    int to_whom;
};
