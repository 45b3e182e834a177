#pragma once
// The machine (32), machine group (230), region (207) and cluster (18)
// queries. Each reads one QueryParms element and answers from the machine
// records, the configuration's machine groups and the local cluster, closed
// by the ending integer. 32, 230 and 207 answer nothing to a request they
// cannot read; 18 answers from what it read.
#include "config/MachineRouter.h"
#include "fwork/SpecificationSet.h"
#include "fwork/UserCommand.h"

class QueryParms;
class QvMachine;

class QueryMachines : public UserCommand {
public:
    static constexpr RouteFlag_t AnswerRoute = 0xC8000020u;
    QueryMachines(QvStream& s, Machine* m) : UserCommand(s, m) {}
    void set_thread_control() override;
    void do_command() override;
    int enableRoute(Element* e) override;
    // The attributes the request names; null (all) when it names none.
    SimpleVector<int>* specificationVector() override;
    int allowsSpecification(int spec) override { return allowed_.empty() || allowed_.has(spec) ? 1 : 0; }

private:
    MachineRouter mrouter;
    Vector<int> specs_{0, 5};
    SpecificationSet allowed_;
};

class QueryMachineGroup : public UserCommand {
public:
    static constexpr RouteFlag_t AnswerRoute = 0xC80000E6u;
    QueryMachineGroup(QvStream& s, Machine* m) : UserCommand(s, m) {}
    void set_thread_control() override;
    void do_command() override;
    int enableRoute(Element* e) override;
    // The attributes the request names, for the groups and their machines
    // alike; null (all) when it names none.
    SimpleVector<int>* specificationVector() override;
    int allowsSpecification(int spec) override { return allowed_.empty() || allowed_.has(spec) ? 1 : 0; }

private:
    MachineRouter mrouter;
    Vector<int> specs_{0, 5};
    SpecificationSet allowed_;
};

class QueryRegions : public UserCommand {
public:
    static constexpr RouteFlag_t AnswerRoute = 0xC80000CFu;
    QueryRegions(QvStream& s, Machine* m) : UserCommand(s, m) {}
    void set_thread_control() override;
    void do_command() override;
};

class QueryClusters : public UserCommand {
public:
    static constexpr RouteFlag_t AnswerRoute = 0xC8000012u;
    QueryClusters(QvStream& s, Machine* m) : UserCommand(s, m) {}
    void do_command() override;
};

namespace MachineQueries {
// Current and ACTIVE: the records the machine queries answer.
bool eligible(QvMachine* m);
}  // namespace MachineQueries
