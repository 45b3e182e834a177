#pragma once
// The schedd's resume of itself once its spool can be written again: queued
// like the self-drain, it runs the resume operation on the queue's thread.
#include "fwork/OutboundTransAction.h"

class RkDaemon;

class ResumeLocalScheddCommand : public OutboundTransAction {
public:
    explicit ResumeLocalScheddCommand(RkDaemon& daemon) : OutboundTransAction(46, SockStream), d(daemon) {}
    void do_command() override;
    int reInit(int) override { return DEQUEUE; }

private:
    RkDaemon& d;
};
