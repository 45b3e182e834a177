// Which machines the forwarding to the central manager writes.
#include "resmgr/ResMgrMachine.h"

int ResMgrMachine::enableRoute() { return QvMachine::enableRoute(); }
