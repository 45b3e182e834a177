#include "schedd/ControlReservationAccountingCommand.h"

#include "schedd/RkDaemon.h"

ControlReservationAccountingCommand::~ControlReservationAccountingCommand() = default;

void ControlReservationAccountingCommand::do_command() {
    runSwitch(RkDaemon::KeepReservationHistory,
              {"ControlReservationAccountingCommand", "Request received to resume reservation accounting\n",
               "Request received to disable reservation accounting\n"});
}
