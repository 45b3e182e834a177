#pragma once
// Tells the region manager being left that it no longer watches this
// startd (201): its name as an XDR string to peers above version 237, an
// empty record to older ones. No answer is read.
#include "fwork/OutboundTransAction.h"
#include "util/String.h"

class RemoveStartdMonitoringOutboundTransaction : public OutboundTransAction {
public:
    explicit RemoveStartdMonitoringOutboundTransaction(const string& region_mgr);
    ~RemoveStartdMonitoringOutboundTransaction() override;

    void do_command() override;
    const string& regionManager() const { return region_mgr; }

private:
    string region_mgr;
};
