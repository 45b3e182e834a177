#include "schedd/DrainLocalScheddCommand.h"

#include "schedd/RkDaemon.h"

void DrainLocalScheddCommand::do_command() { d.drainCommand(true); }
