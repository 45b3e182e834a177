/*
 * Passes machines on to a MachineRouter: addMachine hands over just the name, and routeFields
 * leaves both directions to the router.
 */
#include "job/AllMachinesRmEvent.h"

#include "config/QvMachine.h"

AllMachinesRmEvent::AllMachinesRmEvent() : RmEvent(QVR_ALL_MACHINES_EVENT) {}

AllMachinesRmEvent::~AllMachinesRmEvent() = default;

Context* AllMachinesRmEvent::createNew() { return new AllMachinesRmEvent(); }

void AllMachinesRmEvent::addMachine(QvMachine* m) {
    if (m != nullptr) _machines.addHost(m->name());
}

int AllMachinesRmEvent::routeFields(QvStream& s) { return _machines.route_machines(s); }
