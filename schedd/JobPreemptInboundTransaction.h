/*
 * An inbound command with its work in do_command; the constructor only passes stream and machine
 * to the base.
 */
#pragma once
// The central manager preempts a step.
#include "schedd/InboundCmTransAction.h"

class JobPreemptInboundTransaction : public InboundCmTransAction {
public:
    JobPreemptInboundTransaction(QvStream& stream, Machine* machine) : InboundCmTransAction(stream, machine) {}
    ~JobPreemptInboundTransaction() override;
    void do_command() override;
};
