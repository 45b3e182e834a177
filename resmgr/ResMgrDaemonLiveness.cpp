// Liveness of schedds, startds and region managers (stubs until that work
// is built).
#include "resmgr/ResMgrDaemon.h"

void ResMgrDaemon::schedd_down(ResMgrMachine* /*m*/) {}

void ResMgrDaemon::startd_down(ResMgrMachine* /*m*/) {}

void ResMgrDaemon::monitor_machines(int /*interval*/) {}

void ResMgrDaemon::region_manager_update(ResMgrMachine* /*m*/) {}
