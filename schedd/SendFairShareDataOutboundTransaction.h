#pragma once
// Fair-share data to the central manager. Its answer takes effect when the
// transaction ends: the interval, fair sharing switched off, or a warning.
#include <atomic>

#include "fwork/OutboundTransAction.h"

class FairShareHashtable;
class RkDaemon;

class SendFairShareDataOutboundTransaction : public OutboundTransAction {
public:
    // The transaction owns data unless it is the daemon's own table.
    SendFairShareDataOutboundTransaction(FairShareHashtable* data, RkDaemon& d);
    ~SendFairShareDataOutboundTransaction() override;
    void do_command() override;

    // Live instances.
    static std::atomic<int> cur_total_transactions;

private:
    FairShareHashtable* waitToBeSentFairShareHashtable;
    RkDaemon& daemon;
    int return_code = -1;
};
