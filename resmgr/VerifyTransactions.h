#pragma once
// Startd verification and drain confirmation: the central manager's orders
// 50 and 268, which only the current central manager may send, each an int
// count and that many startd host names, not answered; a thread of its own
// passes the order on. A startd's or region manager's request to be
// verified (263) is the configuration library's handler.
#include "config/StartdVerifyCommands.h"
#include "fwork/InboundTransAction.h"

// 0 when the peer is the central manager the process knows now.
int centralManagerFilter(Machine* peer);

class VerifyStartdsInboundTransaction : public InboundTransAction {
public:
    VerifyStartdsInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    int commandFilter() override { return centralManagerFilter(machine); }
    void set_thread_control() override;
    void do_command() override;
};

class ConfirmStartdDrainInboundTransaction : public InboundTransAction {
public:
    ConfirmStartdDrainInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    int commandFilter() override { return centralManagerFilter(machine); }
    void set_thread_control() override;
    void do_command() override;
};
