#include "startd/CompleteJobInboundCommand.h"

CompleteJobInboundCommand::~CompleteJobInboundCommand() = default;

void CompleteJobInboundCommand::do_command() {}
