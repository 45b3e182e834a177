#pragma once
// A checkpoint order of the product (command 94) from the startd of a step
// on this node: the product's checkpoint program runs as the job's owner on
// a thread of its own, its start goes back to that startd and its end to the
// job's schedd. An abort interrupts the step's running program. Taken only
// from daemons, with sealed parameters; nothing is answered on the
// connection.
#include <sys/types.h>

#include <string>

#include "fwork/InboundTransAction.h"

class MasterCkptOrderInboundTransaction : public InboundTransAction {
public:
    MasterCkptOrderInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~MasterCkptOrderInboundTransaction() override;

    void do_command() override;
};

namespace masterckpt {
// SIGTERM to every listed program (the master's shutdown and restart); the
// number signalled.
int terminateAll();
// The number of listed programs of the step.
int listed(const std::string& step);
}  // namespace masterckpt
