#pragma once
// The MPI side of a parallel step gives the port of its master process; the
// schedd records it and hands it to the step's startds once they are ready.
#include "fwork/InboundTransAction.h"

class MpichReadyInboundTransaction : public InboundTransAction {
public:
    MpichReadyInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~MpichReadyInboundTransaction() override;
    void do_command() override;

private:
    string sid;
    int master_port = 0;
};
