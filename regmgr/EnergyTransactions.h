#pragma once
// The energy requests between the region's startds and the resource
// manager: the coefficients (249 in both directions), a node working again
// (257 in and out) and the nodes' power states (266 out).
#include "fwork/InboundTransAction.h"
#include "fwork/OutboundTransAction.h"
#include "util/String.h"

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

// The coefficient download from the resource manager.
class GetEnergyCoefficientsOutboundTransaction : public OutboundTransAction {
public:
    GetEnergyCoefficientsOutboundTransaction();
    void set_thread_control() override;
    void do_command() override;
};

// Keeps the global control lock; at most four attempts.
class SendPowerModeOutboundTransaction : public OutboundTransAction {
public:
    explicit SendPowerModeOutboundTransaction(const string& host);
    void do_command() override;
    int reInit(int attempt) override;
    const string& host() const { return data; }

private:
    string data;
    int _retries = 3;
};

// Never retried: the next evaluation asks again.
class GetPowerStateOutboundTransaction : public OutboundTransAction {
public:
    GetPowerStateOutboundTransaction();
    void set_thread_control() override;
    void do_command() override;
    int reInit(int) override { return DEQUEUE; }
};
