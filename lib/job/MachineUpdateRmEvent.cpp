/*
 * Builds the general machine update event, which says which machine reported but not what changed;
 * the router holds the name and streams it.
 */
#include "job/MachineUpdateRmEvent.h"

#include "config/QvMachine.h"

MachineUpdateRmEvent::MachineUpdateRmEvent() : RmEvent(QVR_MACHINE_UPDATE_EVENT) {}

MachineUpdateRmEvent::~MachineUpdateRmEvent() = default;

Context* MachineUpdateRmEvent::createNew() { return new MachineUpdateRmEvent(); }

void MachineUpdateRmEvent::machine(QvMachine* m) {
    if (m != nullptr) _machines.addHost(m->name());
}

int MachineUpdateRmEvent::routeFields(QvStream& s) { return _machines.route_machines(s); }
