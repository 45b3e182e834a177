// Placeholders until the command table's registrations are on this branch
// (ResMgrCommandTable.cpp replaces this file).
#include "resmgr/ResMgrDaemon.h"

void ResMgrDaemon::registerCommands() {}

void ResMgrDaemon::restrictUserCommands() {}
