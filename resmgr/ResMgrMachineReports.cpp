// Schedd reset, routing, region lists and the applied reports of a machine
// record (stubs until their work is built).
#include "resmgr/ResMgrMachine.h"

void ResMgrMachine::schedd_reset(int /*reason*/) {}

int ResMgrMachine::enableRoute() { return QvMachine::enableRoute(); }

void ResMgrMachine::add_to_machine_list_of_this_region(ResMgrMachine* /*m*/) {}

void ResMgrMachine::remove_from_machine_list_of_this_region(ResMgrMachine* /*m*/) {}

void ResMgrMachine::scheddInfo(QvStream& /*s*/) {}

void ResMgrMachine::startdInfo(QvStream& /*s*/) {}

void ResMgrMachine::receive_machine_group_instance(QvStream& /*s*/) {}

int ResMgrMachine::verify_content() { return QvMachine::verify_content(); }
