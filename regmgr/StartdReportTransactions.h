#pragma once
// The startds' reports to their region manager: machine context (20),
// shutdown (27), full adapter list (120), adapter status (191) and the move
// to another region manager (201). 20, 27 and 120 are read whole and
// applied by a local transaction on the reporting machine's local queue;
// 191 and 201 are applied on the connection. None is answered.
#include "fwork/OutboundTransAction.h"
#include "regmgr/InboundColTransAction.h"

class RegMgrMachine;
struct datum;

class StartdInfoInboundTransaction : public InboundColTransAction {
public:
    StartdInfoInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

// Keeps the global control lock.
class StartdShutdownCommand : public InboundColTransAction {
public:
    StartdShutdownCommand(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

class SendAllAdaptersInboundTransaction : public InboundTransAction {
public:
    SendAllAdaptersInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

class AdapterStatusInboundTransaction : public InboundTransAction {
public:
    AdapterStatusInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

class RemoveStartdMonitoringInboundTransaction : public InboundTransAction {
public:
    RemoveStartdMonitoringInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

// The local transactions hold their machine without a reference (machine
// records live as long as the daemon) and own their buffer.
class StartdInfoLocalTransaction : public OutboundTransAction {
public:
    StartdInfoLocalTransaction(RegMgrMachine* m, datum* buffer);
    ~StartdInfoLocalTransaction() override;
    void set_thread_control() override;
    void do_command() override;

    RegMgrMachine* regmgr_machine;
    datum* data;
};

class StartdShutdownLocalTransaction : public OutboundTransAction {
public:
    explicit StartdShutdownLocalTransaction(RegMgrMachine* m);
    void set_thread_control() override;
    void do_command() override;

    RegMgrMachine* startd_machine;
};

// Without a buffer it applies the adapter list the record already holds.
class SendAllAdaptersLocalTransaction : public OutboundTransAction {
public:
    SendAllAdaptersLocalTransaction(RegMgrMachine* m, datum* buffer);
    ~SendAllAdaptersLocalTransaction() override;
    void set_thread_control() override;
    void do_command() override;

    RegMgrMachine* regionMachine;
    datum* data;
};
