// The startd's reports applied to the machine record: its state, its group
// instance, its consumable resources and its power state.
#include "resmgr/ResMgrMachine.h"

void ResMgrMachine::startdInfo(QvStream& /*s*/) {}

void ResMgrMachine::receive_machine_group_instance(QvStream& /*s*/) {}

int ResMgrMachine::verify_content() { return QvMachine::verify_content(); }

void ResMgrMachine::add_to_machine_list_of_this_region(ResMgrMachine* /*m*/) {}

void ResMgrMachine::remove_from_machine_list_of_this_region(ResMgrMachine* /*m*/) {}
