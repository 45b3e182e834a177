/*
 * Puts each name it is called with into machine_list.
 */
#include "resmgr/MachineNameListPowerPoicyFunctor.h"

void MachineNameListPowerPoicyFunctor::operator()(const string& name) { machine_list.insert(name); }
