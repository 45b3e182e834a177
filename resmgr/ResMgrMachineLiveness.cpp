// Marking a machine's silent daemons down (stubs until the liveness work).
#include "resmgr/ResMgrMachine.h"

void ResMgrMachine::schedd_down() {}

void ResMgrMachine::startd_down() {}

void ResMgrMachine::this_region_manager_down() {}
