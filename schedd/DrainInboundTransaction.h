#pragma once
// Drain of the schedd on command: reads and answers nothing; runs under the
// configuration write lock.
#include "fwork/InboundTransAction.h"
#include "schedd/ConfigWriteSwap.h"

class DrainInboundTransaction : public InboundTransAction {
public:
    DrainInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~DrainInboundTransaction() override;
    void do_command() override;
    void log_trans_start() override;
    void log_trans_end() override;

private:
    ConfigWriteSwap lock_;
};
