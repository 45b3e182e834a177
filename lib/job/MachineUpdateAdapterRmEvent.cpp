/*
 * Builds the adapter change event. It carries no adapter data of its own: machine() files just the
 * machine's name, and routeFields passes on the router's result.
 */
#include "job/MachineUpdateAdapterRmEvent.h"

#include "config/QvMachine.h"

MachineUpdateAdapterRmEvent::MachineUpdateAdapterRmEvent() : RmEvent(QVR_MACHINE_UPDATE_ADAPTER_EVENT) {}

MachineUpdateAdapterRmEvent::~MachineUpdateAdapterRmEvent() = default;

Context* MachineUpdateAdapterRmEvent::createNew() { return new MachineUpdateAdapterRmEvent(); }

void MachineUpdateAdapterRmEvent::machine(QvMachine* m) {
    if (m != nullptr) _machines.addHost(m->name());
}

int MachineUpdateAdapterRmEvent::routeFields(QvStream& s) { return _machines.route_machines(s); }
