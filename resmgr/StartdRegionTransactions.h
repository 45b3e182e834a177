#pragma once
// The startds' and the region managers' reports (commands 20, 27, 120, 206,
// 228) and the region managers' messages (189, 208). A report is received
// whole and queued as a local transaction on the sending machine's local
// queue, which applies it later; 189 and 208 run on the connection.
#include "config/QvMachine.h"
#include "fwork/OutboundTransAction.h"
#include "resmgr/InboundColTransAction.h"
#include "util/String.h"

class ResMgrMachine;
struct datum;

// 20: the startd's machine report; ignored when region managers carry the
// startds' data (this daemon's machine belongs to a region).
class StartdInfoInboundTransaction : public InboundColTransAction {
public:
    StartdInfoInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

// 27: the startd's shutdown notice; empty record, no answer.
class StartdShutdownCommand : public InboundColTransAction {
public:
    StartdShutdownCommand(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

// 120: a startd's whole adapter list.
class SendAllAdaptersInboundTransaction : public InboundColTransAction {
public:
    SendAllAdaptersInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

// 206: a region manager's heartbeat status of its machines; answered 1
// before it is queued.
class HeartbeatStatusInboundTransaction : public InboundColTransAction {
public:
    HeartbeatStatusInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

// 228: a region manager's forwarded machine groups.
class ForwardStartdInfoInboundTransaction : public InboundColTransAction {
public:
    ForwardStartdInfoInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

// 208: a region manager's sign of life. Until region managers are tracked
// no sender is the active one: -1 within the version gate.
class RegMgrInfoInboundTransaction : public InboundColTransAction {
public:
    RegMgrInfoInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

// 189: a region manager became the active one of its region; no answer.
class RegMgrNotifyCommand : public InboundColTransAction {
public:
    RegMgrNotifyCommand(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;

    string region;
};

// The local transactions (never sent): each holds its machine, without a
// reference (machine records live as long as the daemon), and its buffer.
class StartdInfoLocalTransaction : public OutboundTransAction {
public:
    StartdInfoLocalTransaction(ResMgrMachine* m, datum* buffer);
    ~StartdInfoLocalTransaction() override;
    void set_thread_control() override;
    void do_command() override;

    ResMgrMachine* resmgr_machine;
    datum* data;
};

class StartdShutdownLocalTransaction : public OutboundTransAction {
public:
    explicit StartdShutdownLocalTransaction(ResMgrMachine* m);
    void set_thread_control() override;
    void do_command() override;

    ResMgrMachine* startd_machine;
};

class SendAllAdaptersLocalTransaction : public OutboundTransAction {
public:
    SendAllAdaptersLocalTransaction(ResMgrMachine* m, datum* buffer);
    ~SendAllAdaptersLocalTransaction() override;
    void set_thread_control() override;
    void do_command() override;

    ResMgrMachine* resmgr_machine;
    datum* data;
};

class HeartbeatStatusLocalTransaction : public OutboundTransAction {
public:
    HeartbeatStatusLocalTransaction(QvMachine* m, datum* buffer);
    ~HeartbeatStatusLocalTransaction() override;
    void set_thread_control() override;
    void do_command() override;

    QvMachine* originMachine;
    datum* data;
};

class ForwardStartdInfoLocalTransaction : public OutboundTransAction {
public:
    ForwardStartdInfoLocalTransaction(ResMgrMachine* m, datum* buffer);
    ~ForwardStartdInfoLocalTransaction() override;
    void set_thread_control() override;
    void do_command() override;

    ResMgrMachine* resmgr_machine;
    datum* data;
};
