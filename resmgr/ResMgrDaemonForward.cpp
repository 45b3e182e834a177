// Forwarding of machine data: changed records to the central manager, the
// versions of newly available startds to the schedds.
#include "resmgr/ResMgrDaemon.h"

#include "resmgr/ResMgrMachine.h"

void ResMgrDaemon::forwardStartdUpdateInfo() {}

void ResMgrDaemon::forwardStartdUpdateInfoToSchedd(Vector<ResMgrMachine*>& /*schedds*/, int /*startd_flag*/) {}

void ResMgrDaemon::refreshStartdInfo() {}

void ResMgrDaemon::add_startd_node(ResMgrMachine* /*m*/) {}
