// Operations whose bodies come with their own files; until then they do
// nothing, as a node without those daemons would.
#include "master/Master.h"

void Master::sendDrainCommand(int) {}
void Master::sendResumeCommand(int) {}
int Master::enableLogs(int) { return 1; }
void Master::enableSavelogs(int) {}
void Master::enableAccounting(int) {}
void Master::enableReservationAccounting(int) {}
