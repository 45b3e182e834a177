#pragma once
// A program of the resource manager interface deletes a job none of whose steps runs.
#include "fwork/InboundTransAction.h"

class JobDeleteInboundTransaction : public InboundTransAction {
public:
    JobDeleteInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~JobDeleteInboundTransaction() override;
    void do_command() override;
};
