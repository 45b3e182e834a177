// The schedd's reports and its reset applied to the machine record.
#include "resmgr/ResMgrMachine.h"

void ResMgrMachine::schedd_reset(int /*reason*/) {}

void ResMgrMachine::scheddInfo(QvStream& /*s*/) {}
