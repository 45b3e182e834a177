#pragma once
// 31 from a query client or the schedd: the jobs of the steps named by step
// id (or by process id), then the ending integer. Served during the
// shutdown too. A job goes with its credential's names and ids only: the
// exported credentials travel in their own exchange, never here.
#include "fwork/InboundTransAction.h"

class QueryParms;

class QueryJobInboundTransaction : public InboundTransAction {
public:
    QueryJobInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~QueryJobInboundTransaction() override;

    // The query flag that asks by process id.
    static constexpr int QUERY_PROCID = 1024;
    // Route word of each job of the answer: source startd, destination
    // command, command 31.
    static constexpr unsigned AnswerRoute = 0x4100001Fu;
    static constexpr int EndingIntegerValue = 9;

    void do_command() override;

private:
    // The parameters being served (owned, one reference).
    QueryParms* qu_parms = nullptr;
};
