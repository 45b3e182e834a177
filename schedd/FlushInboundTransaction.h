#pragma once
// Flush of the schedd on command: reads and answers nothing; runs under the
// configuration write lock.
#include "fwork/InboundTransAction.h"
#include "schedd/ConfigWriteSwap.h"

class FlushInboundTransaction : public InboundTransAction {
public:
    FlushInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~FlushInboundTransaction() override;
    void do_command() override;
    void log_trans_start() override;
    void log_trans_end() override;

private:
    ConfigWriteSwap lock_;
};
