#include "job/RmEvent.h"

RmEvent::RmEvent(qvr_event_type t) : _event_type(t) {}

RmEvent::~RmEvent() = default;

QV_Type RmEvent::sub_type() const {
    switch (_event_type) {
    case QVR_JOB_ADD_EVENT: return QV_ResourceManagerAddJobEventType;
    case QVR_JOB_DELETE_EVENT: return QV_ResourceManagerDeleteJobEventType;
    case QVR_JOB_STEP_STATE_CHANGE_EVENT: return QV_ResourceManagerJobStateChangeEventType;
    case QVR_MACHINE_CONFIG_EVENT: return QV_ResourceManagerMachineConfigEventType;
    case QVR_MACHINE_UPDATE_EVENT: return QV_ResourceManagerMachineUpdateEventType;
    case QVR_MACHINE_DOWN_EVENT: return QV_ResourceManagerMachineDownEventType;
    case QVR_RESOURCE_MGR_UP_EVENT: return QV_ResourceManagerUpEventType;
    case QVR_RESOURCE_MGR_DOWN_EVENT: return QV_ResourceManagerDownEventType;
    case QVR_JOB_MGR_UP_EVENT: return QV_ResourceManagerJobMgrUpEventType;
    case QVR_JOB_MGR_DOWN_EVENT: return QV_ResourceManagerJobMgrDownEventType;
    case QVR_ALL_JOBS_EVENT: return QV_ResourceManagerAllJobsEventType;
    case QVR_ALL_MACHINES_EVENT: return QV_ResourceManagerAllMachinesEventType;
    case QVR_JOB_STEP_UPDATE_EVENT: return QV_ResourceManagerUpdateStepEventType;
    case QVR_JOB_ID_CHANGE_EVENT: return QV_ResourceManagerJobIdChangeEventType;
    case QVR_MACHINE_UPDATE_ADAPTER_EVENT: return QV_ResourceManagerUpdateAdapterEventType;
    }
    return QV_ContextType;
}

const AttributeTable& RmEvent::table() {
    static const AttributeTable t = AttributeTable::of<RmEvent, Context>(
        attr<&RmEvent::_event_type>(QV_VarResourceManagerEvent_event_type, "event_type"),
        attr<&RmEvent::_scheduler_id>(QV_VarResourceManagerEvent_scheduler_id, "schedulerId"));
    return t;
}
