#pragma once
// The region managers' messages: heartbeat status (206), forwarded machine
// groups (228), sign of life (208) and announcement (189). 206 and 228 are
// received whole and applied later on the sender's local queue; 189 and 208
// run on the connection. Each is taken only from a machine in the region
// manager list of a region; anybody else is logged and refused before the
// request is read.
#include "config/QvMachine.h"
#include "fwork/OutboundTransAction.h"
#include "resmgr/InboundColTransAction.h"
#include "util/String.h"

class ResMgrMachine;
class TransAction;
struct datum;

// 0 when the peer is in the region manager list of some region of the
// configuration in use; otherwise 1, and the refusal of command is logged.
int regionManagerFilter(Machine* peer, const char* command);

// 206: a region manager's heartbeat status of its machines; answered 1
// before it is queued.
class HeartbeatStatusInboundTransaction : public InboundColTransAction {
public:
    HeartbeatStatusInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    int commandFilter() override { return regionManagerFilter(machine, "HeartbeatStatus"); }
    void set_thread_control() override;
    void do_command() override;
};

// 228: a region manager's forwarded machine groups.
class ForwardStartdInfoInboundTransaction : public InboundColTransAction {
public:
    ForwardStartdInfoInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    int commandFilter() override { return regionManagerFilter(machine, "ForwardStartdInfo"); }
    void set_thread_control() override;
    void do_command() override;
};

// 208: a region manager's sign of life: 1 for the active region manager of
// its region while it is marked up, else -1, within the version gate.
class RegMgrInfoInboundTransaction : public InboundColTransAction {
public:
    RegMgrInfoInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    int commandFilter() override { return regionManagerFilter(machine, "RegionMgrInfo"); }
    void set_thread_control() override;
    void do_command() override;
};

// 189: a region manager became the active one of its region; no answer.
// Taken only from a region manager of the region it names.
class RegMgrNotifyCommand : public InboundColTransAction {
public:
    RegMgrNotifyCommand(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    int commandFilter() override { return regionManagerFilter(machine, "RegMgrNotifyCmd"); }
    void set_thread_control() override;
    void do_command() override;

    string region;
};

// Reads the machines in the heartbeat status form (config/HeartbeatStatusForm.h).
class HeartbeatStatusLocalTransaction : public OutboundTransAction {
public:
    HeartbeatStatusLocalTransaction(QvMachine* m, datum* buffer);
    ~HeartbeatStatusLocalTransaction() override;
    void set_thread_control() override;
    SimpleVector<int>* specificationVector() override;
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

// A 228 buffer of machine groups (name, group, ..., "END") decoded and
// applied to the groups and machines here.
void forwardedstartdInfo(QvStream& in);
// The same, and the groups already known here re-encoded into out for the
// central manager (route word 0xC30000E4) while tx is the thread's
// transaction; 1 when out holds a whole buffer, else 0.
int forwardedstartdInfo(QvStream& in, TransAction* tx, datum& out);

