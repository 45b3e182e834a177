#pragma once
// The schedd's drain of itself after a spool failure: queued on the schedd's
// own local queue, it runs the drain operation there with the spool-error
// mark, on the queue's thread and with no stream.
#include "fwork/OutboundTransAction.h"

class RkDaemon;

class DrainLocalScheddCommand : public OutboundTransAction {
public:
    explicit DrainLocalScheddCommand(RkDaemon& daemon) : OutboundTransAction(45, SockStream), d(daemon) {}
    void do_command() override;
    // Runs in the process: nothing to send again.
    int reInit(int) override { return DEQUEUE; }

private:
    RkDaemon& d;
};
