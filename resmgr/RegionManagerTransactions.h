#pragma once
// The region managers' messages: heartbeat status (206), forwarded machine
// groups (228), sign of life (208) and announcement (189). 206 and 228 are
// received whole and applied later on the sender's local queue; 189 and 208
// run on the connection.
#include "config/QvMachine.h"
#include "fwork/OutboundTransAction.h"
#include "resmgr/InboundColTransAction.h"
#include "util/String.h"

class ResMgrMachine;
struct datum;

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
