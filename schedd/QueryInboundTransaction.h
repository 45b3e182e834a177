#pragma once
// A job query: decodes and checks the parameters (the sender must be the
// user they name) and runs the daemon's query by the flag word. While a job
// goes out, the filter lets only the asked steps through for a query by
// step id.
#include "fwork/InboundTransAction.h"
#include "util/String.h"
#include "util/Vector.h"

class QueryParms;

class QueryInboundTransaction : public InboundTransAction {
public:
    static constexpr int QUERY_ALL = 1;
    static constexpr int QUERY_JOBID = 2;
    static constexpr int QUERY_STEPID = 4;
    static constexpr int QUERY_USER = 8;
    static constexpr int QUERY_STEPID_WITH_VERIFY = 0x800000;

    QueryInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~QueryInboundTransaction() override;

    void do_command() override;
    int enableRoute(Element* e) override;
    int validateFailure() override;

    QueryParms* parms() const { return qu_parms; }
    // The step ids a query by id asked for.
    Vector<string> stepid_list{0, 5};

private:
    QueryParms* qu_parms = nullptr;
};
