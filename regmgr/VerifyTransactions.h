#pragma once
// The resource manager's orders for the region's startds: verify their jobs
// (50), confirm their drain (268), and the acknowledgement of their
// verification requests (264). Each is an int count and that many startd
// host names, taken only from a host of the cluster's resource manager list
// (the new resource manager may send before the master's 193 arrives).
#include "fwork/InboundTransAction.h"
#include "util/Hashtable.h"
#include "util/String.h"

// 0 when the peer is a host of the cluster's resource manager list.
int resourceManagerFilter(Machine* peer);

class VerifyStartdsInboundTransaction : public InboundTransAction {
public:
    VerifyStartdsInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    int commandFilter() override { return resourceManagerFilter(machine); }
    void set_thread_control() override;
    void do_command() override;
};

class ConfirmStartdDrainInboundTransaction : public InboundTransAction {
public:
    ConfirmStartdDrainInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    int commandFilter() override { return resourceManagerFilter(machine); }
    void set_thread_control() override;
    void do_command() override;
};

// Answered 1 before any startd is contacted; then each listed startd gets
// one 264 of its own.
class StartdVerifyAckInboundTransaction : public InboundTransAction {
public:
    StartdVerifyAckInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    int commandFilter() override { return resourceManagerFilter(machine); }
    void set_thread_control() override;
    void do_command() override;

    Hashtable<string, string> verified_startds{19, 0.75f};
};
