#pragma once
// The user queries of the resource manager (commands 18, 31, 32, 207, 230
// and 231). Until their work is built each passes over its request and
// answers only the ending integer that closes every answer.
#include "fwork/UserCommand.h"
#include "resmgr/JobQueryTransactions.h"

class QueryClusters : public UserCommand {
public:
    QueryClusters(QvStream& s, Machine* m) : UserCommand(s, m) {}
    void do_command() override;
};

class QueryMachines : public UserCommand {
public:
    QueryMachines(QvStream& s, Machine* m) : UserCommand(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

class QueryRegions : public UserCommand {
public:
    QueryRegions(QvStream& s, Machine* m) : UserCommand(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

class QueryMachineGroup : public UserCommand {
public:
    QueryMachineGroup(QvStream& s, Machine* m) : UserCommand(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};
