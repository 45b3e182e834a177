// Marking a machine's silent daemons down: the daemon object does the work.
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"

void ResMgrMachine::schedd_down() {
    if (ResMgrDaemon::theResMgr) ResMgrDaemon::theResMgr->schedd_down(this);
}

void ResMgrMachine::startd_down() {
    if (ResMgrDaemon::theResMgr) ResMgrDaemon::theResMgr->startd_down(this);
}

void ResMgrMachine::this_region_manager_down() {
    if (ResMgrDaemon::theResMgr) ResMgrDaemon::theResMgr->this_region_manager_down(this);
}
