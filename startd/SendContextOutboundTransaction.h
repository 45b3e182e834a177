#pragma once
// The machine report (20): the local machine's group instance and then the
// machine, encoded when the transaction is made (so a retry resends the
// same bytes), under the machine lock and then the instance's lock, for the
// destination's protocol version. The change bits are cleared in the same
// locked section; a failed encoding leaves them set for the next report.
#include <cstdlib>

#include "fwork/OutboundTransAction.h"
#include "sdo/stream/Datum.h"

class SendContextOutboundTransaction : public OutboundTransAction {
public:
    // 0 central manager, 1 resource manager, 2 region manager.
    explicit SendContextOutboundTransaction(int to_whom);
    ~SendContextOutboundTransaction() override;

    void do_command() override;
    int reInit(int attempt) override;

    // Whether the buffer holds a complete report.
    bool buffered() const { return buffered_; }
    const datum& data() const { return data_; }
    static const char* destinationName(int to_whom);

private:
    datum data_;
    bool buffered_ = false;
    int _retries = 3;
    int to_whom_;
};
