/*
 * Collects host names for the machine events to route.
 */
#include "job/MachineRouter.h"

MachineRouter::MachineRouter() = default;

MachineRouter::~MachineRouter() = default;

void MachineRouter::addHost(const string& name) { _hosts.insert(name); }
