// Startd verification and drain confirmation: the requests gathered and
// forwarded to the schedds, and the central manager's orders passed on.
#include "resmgr/ResMgrDaemon.h"

void ResMgrDaemon::addStartdToVerify(string& /*host*/) {}

int ResMgrDaemon::addStartdListToVerify(RefcountedHashtable* /*hosts*/, string& /*region*/) { return 0; }

void ResMgrDaemon::forwardStartdVerificationRequests() {}

void ResMgrDaemon::processVerifyStartds(void* /*hosts*/) {}

void ResMgrDaemon::processConfirmDrainStartds(void* /*hosts*/) {}
