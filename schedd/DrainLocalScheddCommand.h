#pragma once
// The drain the schedd addresses to itself around a spool failure; run on
// the local queue of its own machine, nothing is sent.
#include "fwork/OutboundTransAction.h"
#include "schedd/ConfigWriteSwap.h"

class DrainLocalScheddCommand : public OutboundTransAction {
public:
    DrainLocalScheddCommand();
    ~DrainLocalScheddCommand() override;
    void do_command() override;
    void log_trans_start() override;
    void log_trans_end() override;

private:
    ConfigWriteSwap lock_;
};
