#pragma once
// The user queries of the resource manager (commands 31 and 231; the
// machine queries 18, 32, 207 and 230 are in MachineQueryTransactions.h).
// Until their work is built each passes over its request and answers only
// the ending integer that closes every answer.
#include "fwork/UserCommand.h"
#include "resmgr/MachineQueryTransactions.h"

class QueryJobs : public UserCommand {
public:
    QueryJobs(QvStream& s, Machine* m) : UserCommand(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

class QueryJobQueueSummary : public UserCommand {
public:
    QueryJobQueueSummary(QvStream& s, Machine* m) : UserCommand(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};
