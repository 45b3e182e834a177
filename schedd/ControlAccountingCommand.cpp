#include "schedd/ControlAccountingCommand.h"

#include "schedd/RkDaemon.h"
#include "util/dprintf.h"

ControlAccountingCommand::~ControlAccountingCommand() = default;

void ControlAccountingCommand::do_command() {
    dprintfx(D_COMMAND, "@@@ ControlAccounting\n");
    runSwitch(RkDaemon::KeepJobHistory, {"ControlAccountingCommand", "Request received to resume accounting\n",
                                         "Request received to disable accounting\n"});
}
