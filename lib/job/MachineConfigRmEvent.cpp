/*
 * Builds the machine configuration event, which identifies its machine by name: machine() files
 * the name in the router, and routeFields leaves the whole exchange to that router.
 */
#include "job/MachineConfigRmEvent.h"

#include "config/QvMachine.h"

MachineConfigRmEvent::MachineConfigRmEvent() : RmEvent(QVR_MACHINE_CONFIG_EVENT) {}

MachineConfigRmEvent::~MachineConfigRmEvent() = default;

Context* MachineConfigRmEvent::createNew() { return new MachineConfigRmEvent(); }

void MachineConfigRmEvent::machine(QvMachine* m) {
    if (m != nullptr) _machines.addHost(m->name());
}

int MachineConfigRmEvent::routeFields(QvStream& s) { return _machines.route_machines(s); }
