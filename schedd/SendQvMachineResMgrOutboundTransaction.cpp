#include "schedd/SendQvMachineResMgrOutboundTransaction.h"

#include "fwork/RouteDaemon.h"

SendQvMachineResMgrOutboundTransaction::SendQvMachineResMgrOutboundTransaction(QvMachine* machine)
    : SendQvMachineOutboundTransaction(machine) {
    buffer(QV_XactResd);
}

SendQvMachineResMgrOutboundTransaction::~SendQvMachineResMgrOutboundTransaction() = default;

void SendQvMachineResMgrOutboundTransaction::do_command() { sendBuffer("resouce manager", "resource manager"); }
