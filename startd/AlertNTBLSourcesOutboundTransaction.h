#pragma once
// Tells a child's startd that this node knows the step and takes its
// tables (233): the step id, for peers above version 219. No reply.
#include "fwork/OutboundTransAction.h"
#include "util/String.h"

class AlertNTBLSourcesOutboundTransaction : public OutboundTransAction {
public:
    explicit AlertNTBLSourcesOutboundTransaction(const string& id);
    ~AlertNTBLSourcesOutboundTransaction() override;

    void do_command() override;
    // A startd whose version is not known yet is taken to be of this one's.
    int remoteVersion() override;
    // Again while fewer than retry_max attempts were made.
    int reInit(int attempt) override;

    int retry_count = 0;
    int retry_max = 3;
    string step_id;
};
