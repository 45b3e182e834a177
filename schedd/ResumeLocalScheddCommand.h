#pragma once
// The resume the schedd addresses to itself around a spool failure; run on
// the local queue of its own machine, nothing is sent.
#include "fwork/OutboundTransAction.h"
#include "schedd/ConfigWriteSwap.h"

class RkDaemon;

class ResumeLocalScheddCommand : public OutboundTransAction {
public:
    // The daemon to run on (the process's own when null).
    explicit ResumeLocalScheddCommand(RkDaemon* daemon = nullptr);
    ~ResumeLocalScheddCommand() override;
    void do_command() override;
    void log_trans_start() override;
    void log_trans_end() override;

private:
    RkDaemon* d_;
    ConfigWriteSwap lock_;
};
