#pragma once
// Startd verification and drain confirmation: the central manager's orders
// 50 and 268, which only the current central manager may send, and a
// startd's request to be verified (263). Until their work is built the
// orders pass over their record and 263 answers the int its sender reads.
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

// Stands in for the framework library's handler of 263: answers 1, records
// nothing.
class StartdVerifyNeededInboundTransaction : public InboundTransAction {
public:
    StartdVerifyNeededInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};
