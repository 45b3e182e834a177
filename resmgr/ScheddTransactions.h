#pragma once
// The schedd's and the master's transactions with the resource manager
// (commands 14, 19, 24, 67, 156 and 234). The schedd's report (19) is
// received whole and applied later by its local transaction on the schedd
// machine's local queue. 24, 156 and 14 keep the global control lock while
// they run (the inherited default); 19, 234 and 67 give it up.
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

// 24: the schedd's goodbye, an empty record; no answer. Under the queues
// lock and then the machine lock: the time stamp, CONNECTED cleared, and a
// schedd that is up marked down.
class ScheddShutdownCommand : public InboundColTransAction {
public:
    ScheddShutdownCommand(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

// 14: the master's list of active public schedds: one string element per
// schedd in name order, then the ending integer.
class GetActiveScheddsInboundTransaction : public UserCommand {
public:
    GetActiveScheddsInboundTransaction(QvStream& s, Machine* m) : UserCommand(s, m) {}
    void do_command() override;
};

// 67: the master's notice of a new central manager, one string; no answer.
// A host that is not one of the configuration's central managers is
// refused. The configuration lock is held for writing around the switch,
// with no other lock held while it is awaited. The central manager in force
// always gets the energy-aware data (246) at the end.
class CMnotifyCommand : public InboundColTransAction {
public:
    CMnotifyCommand(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void set_thread_control() override;
    void do_command() override;

    string central_manager;
};

// 156: a spool move's check: job id, former schedd host, new schedd host;
// answered by one int: 1 job known, 2 job unknown, 3 new schedd host
// unknown, 4 former schedd not fenced, 5 new schedd fenced. A field that
// cannot be read gets no answer.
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
