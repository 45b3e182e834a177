// Operations whose bodies come with their own files; until then they do
// nothing, as a node without those daemons would.
#include "master/Master.h"

void Master::sendDrainCommand(int) {}
void Master::sendResumeCommand(int) {}
void Master::sendDrainClassCommand(int, CtlParms*) {}
void Master::sendResumeClassCommand(int, CtlParms*) {}
void Master::sendFlushCommand() {}
void Master::sendSuspendCommand() {}
void Master::sendAcctEventCommand(CtlParms*) {}
void Master::sendDumplogsCommand() {}
void Master::sendDumplocksCommand() {}
int Master::enableLogs(int) { return 1; }
void Master::enableSavelogs(int) {}
void Master::enableAccounting(int) {}
void Master::enableReservationAccounting(int) {}
void Master::start_fs_monitor() {}
