#include "job/JobMgrDownRmEvent.h"

JobMgrDownRmEvent::JobMgrDownRmEvent() : RmEvent(QVR_JOB_MGR_DOWN_EVENT) {}

JobMgrDownRmEvent::~JobMgrDownRmEvent() = default;

Context* JobMgrDownRmEvent::createNew() { return new JobMgrDownRmEvent(); }

const AttributeTable& JobMgrDownRmEvent::table() {
    static const AttributeTable t =
        AttributeTable::of<JobMgrDownRmEvent, RmEvent>(attr<&JobMgrDownRmEvent::_machine_name>(QV_VarResourceManagerEvent_machine_name, "machine_name"));
    return t;
}

int JobMgrDownRmEvent::routeFields(QvStream& s) { return s.route(_machine_name); }
