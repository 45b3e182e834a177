#pragma once
// The energy requests of the region's startds. Until the region holds
// coefficients, 249 answers -1 ("not ready"); 257 takes its host name from
// peers above protocol version 229 and passes nothing on yet.
#include "fwork/InboundTransAction.h"

class GetEnergyCoEfficientsCommand : public InboundTransAction {
public:
    GetEnergyCoEfficientsCommand(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

class SendPowerModeCmdInboundTransaction : public InboundTransAction {
public:
    SendPowerModeCmdInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};
