/*
 * Offers the name of a machine that went down in two ways: routeFields streams the bare string,
 * while table() exposes the same member as an attribute on top of RmEvent's.
 */
#include "job/MachineDownRmEvent.h"

MachineDownRmEvent::MachineDownRmEvent() : RmEvent(QVR_MACHINE_DOWN_EVENT) {}

MachineDownRmEvent::~MachineDownRmEvent() = default;

Context* MachineDownRmEvent::createNew() { return new MachineDownRmEvent(); }

const AttributeTable& MachineDownRmEvent::table() {
    static const AttributeTable t =
        AttributeTable::of<MachineDownRmEvent, RmEvent>(attr<&MachineDownRmEvent::_machine_name>(QV_VarResourceManagerEvent_machine_name, "machine_name"));
    return t;
}

int MachineDownRmEvent::routeFields(QvStream& s) { return s.route(_machine_name); }
