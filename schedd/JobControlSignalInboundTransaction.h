#pragma once
// A program of the job control interface ends or signals a step or every
// step of a job; one answer per step handled.
#include "fwork/InboundTransAction.h"

class JobControlSignalInboundTransaction : public InboundTransAction {
public:
    JobControlSignalInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~JobControlSignalInboundTransaction() override;
    void do_command() override;
};
