#pragma once
// 156 to a step's starter: the step's schedd has moved to schedd_host. One
// record with the host; the starter's int answer is read, not examined.
// Never retried.
#include "fwork/OutboundTransAction.h"
#include "util/String.h"

class MoveSpoolJobsOutboundTransaction : public OutboundTransAction {
public:
    explicit MoveSpoolJobsOutboundTransaction(const string& host);
    ~MoveSpoolJobsOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;
    const string& scheddHost() const { return schedd_host; }

private:
    string schedd_host;
};
