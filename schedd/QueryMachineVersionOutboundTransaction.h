#pragma once
// Asks the resource manager for the protocol versions of the machines; the
// answer comes back as a transaction of its own (228).
#include "fwork/OutboundTransAction.h"

class QueryMachineVersionOutboundTransaction : public OutboundTransAction {
public:
    QueryMachineVersionOutboundTransaction();
    ~QueryMachineVersionOutboundTransaction() override;
    // Runs beside other transactions.
    void set_thread_control() override;
    void do_command() override;
};
