#pragma once
// The all-adapters report (120): the local machine with its adapter list,
// encoded once when the transaction is made (a retry resends the same
// bytes), for the destination kind given. At most three attempts.
#include "fwork/OutboundTransAction.h"
#include "sdo/stream/Datum.h"
#include "util/String.h"

class QvStream;

class SendAllAdaptersOutboundTransaction : public OutboundTransAction {
public:
    // destination: a route kind (QV_XactRegMgr, QV_XactResd, QV_XactCM).
    explicit SendAllAdaptersOutboundTransaction(unsigned int destination);
    ~SendAllAdaptersOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;
    void set_thread_control() override;

    const datum& data() const { return data_; }
    bool buffered() const { return buffered_; }

private:
    int retry_count = 0;
    int retry_max = 3;
    datum data_;
    string daemonName;
    int my_dest = 0;
    unsigned int destination_kind_;
    bool buffered_ = false;
};
