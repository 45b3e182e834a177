#pragma once
// The schedd's machine record to the resource manager (19); nothing is read.
#include "schedd/SendQvMachineOutboundTransaction.h"

class SendQvMachineResMgrOutboundTransaction : public SendQvMachineOutboundTransaction {
public:
    explicit SendQvMachineResMgrOutboundTransaction(QvMachine* machine);
    ~SendQvMachineResMgrOutboundTransaction() override;
    void do_command() override;
};
