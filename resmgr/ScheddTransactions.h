#pragma once
// The schedd's and the master's transactions with the resource manager
// (commands 14, 19, 24, 67, 156 and 234). The schedd's report (19) is
// received whole and applied later by its local transaction on the schedd
// machine's local queue; the others answer what their senders wait for
// until their work is built.
#include "fwork/OutboundTransAction.h"
#include "resmgr/InboundColTransAction.h"
#include "fwork/UserCommand.h"
#include "util/String.h"

class ResMgrMachine;
struct datum;

// 19: one counted buffer, queued as it came; no answer.
class ScheddInfoInboundTransaction : public InboundColTransAction {
public:
    ScheddInfoInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

// Never sent: applies a schedd's report on its machine's local queue.
class ScheddInfoLocalTransaction : public OutboundTransAction {
public:
    ScheddInfoLocalTransaction(ResMgrMachine* m, datum* buffer);
    ~ScheddInfoLocalTransaction() override;
    void do_command() override;

    ResMgrMachine* resd_machine;
    datum* data;
};

// 24: the schedd's goodbye; no answer.
class ScheddShutdownCommand : public InboundColTransAction {
public:
    ScheddShutdownCommand(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

// 14: the master's list of active schedds; the ending integer only for now.
class GetActiveScheddsInboundTransaction : public UserCommand {
public:
    GetActiveScheddsInboundTransaction(QvStream& s, Machine* m) : UserCommand(s, m) {}
    void do_command() override;
};

// 67: the master's notice of a new central manager; no answer.
class CMnotifyCommand : public InboundColTransAction {
public:
    CMnotifyCommand(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;

    string central_manager;
};

// 156: a spool move's confirmation; no answer until its work exists.
class MoveSpoolJobsInboundTransaction : public InboundTransAction {
public:
    MoveSpoolJobsInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// 234: the startd versions go back as a separate 228; none on this connection.
class QueryMachineVersionCommand : public InboundTransAction {
public:
    QueryMachineVersionCommand(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};
