#pragma once
// Tells the node's master that its region manager stopped answering (197):
// the region manager's name as an XDR string. No answer is read.
#include "fwork/OutboundTransAction.h"
#include "util/String.h"

class RegMgrtimeoutOutboundTransaction : public OutboundTransAction {
public:
    explicit RegMgrtimeoutOutboundTransaction(const string& region_manager);
    ~RegMgrtimeoutOutboundTransaction() override;

    void do_command() override;

private:
    string region_manager;
};
