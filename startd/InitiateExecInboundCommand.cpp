#include "startd/InitiateExecInboundCommand.h"

InitiateExecInboundCommand::~InitiateExecInboundCommand() = default;

void InitiateExecInboundCommand::do_command() {}
