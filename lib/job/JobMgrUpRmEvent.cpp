#include "job/JobMgrUpRmEvent.h"

JobMgrUpRmEvent::JobMgrUpRmEvent() : RmEvent(QVR_JOB_MGR_UP_EVENT) {}

JobMgrUpRmEvent::~JobMgrUpRmEvent() = default;

Context* JobMgrUpRmEvent::createNew() { return new JobMgrUpRmEvent(); }

const AttributeTable& JobMgrUpRmEvent::table() {
    static const AttributeTable t =
        AttributeTable::of<JobMgrUpRmEvent, RmEvent>(attr<&JobMgrUpRmEvent::_machine_name>(QV_VarResourceManagerEvent_machine_name, "machine_name"));
    return t;
}

int JobMgrUpRmEvent::routeFields(QvStream& s) { return s.route(_machine_name); }
