#include "schedd/ResumeLocalScheddCommand.h"

#include "schedd/RkDaemon.h"

void ResumeLocalScheddCommand::do_command() { d.resumeCommand(); }
