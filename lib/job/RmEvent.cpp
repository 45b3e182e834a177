/*
 * Gives the scheduler events their common identity and wire form. The event type set at
 * construction decides the object type, which send writes ahead of the untagged form. On the other
 * side receive reads that object type, has the registry make an object of it and lets the object
 * decode the rest through routeFastPath. That method handles the shared fields and then calls the
 * kind's routeFields, so both directions keep the same field order.
 */
#include "job/RmEvent.h"

#include "sdo/TypeRegistry.h"
#include "sdo/stream/QvStream.h"

RmEvent::RmEvent(qvr_event_type t) : _event_type(t) {}

RmEvent::~RmEvent() = default;

// The value goes out on the wire and picks the class made at the receiver, so a new event type
// needs its case here and in eventName. The switch has no default; a value without a case falls
// through to QV_ContextType.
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

// The type is routed through a local, so decoding never changes _event_type. A machine-down object
// (5) that reads 4 fails here, before the scheduler id or its own fields are touched.
int RmEvent::routeFastPath(QvStream& s) {
    int type = static_cast<int>(_event_type);
    if (!s.route(type)) return 0;
    if (s.direction() == XDR_DECODE && type != static_cast<int>(_event_type)) return 0;
    return s.route(_scheduler_id) && routeFields(s);
}

int RmEvent::send(QvStream& s) {
    int type = static_cast<int>(sub_type());
    return s.route(type) && routeFastPath(s);
}

// event is set only on Received and is null on every other result. type keeps the code that was
// read even when the decoding after it fails, so the caller can still report it.
RmEvent::ReceiveResult RmEvent::receive(QvStream& s, RmEvent*& event, int& type) {
    event = nullptr;
    type = -1;
    int code = 0;
    if (!s.route(code)) return Undecodable;
    type = code;
    Context* made = TypeRegistry::create(static_cast<QV_Type>(code));
    if (made == nullptr) return NotMade;
    auto* e = dynamic_cast<RmEvent*>(made);
    if (e == nullptr) {
        // No reference was taken on this object yet, so it is discarded rather than released.
        Element::discard(made);
        return NotAnEvent;
    }
    // Taken before decoding, so that the failure path can drop the half-read event by releasing
    // it.
    e->get_ref(__PRETTY_FUNCTION__);
    if (!e->routeFastPath(s)) {
        e->rel_ref(__PRETTY_FUNCTION__);
        return Undecodable;
    }
    event = e;
    return Received;
}

const char* RmEvent::eventName(qvr_event_type t) {
    switch (t) {
    case QVR_JOB_ADD_EVENT: return "QVR_JOB_ADD_EVENT";
    case QVR_JOB_DELETE_EVENT: return "QVR_JOB_DELETE_EVENT";
    case QVR_JOB_STEP_STATE_CHANGE_EVENT: return "QVR_JOB_STEP_STATE_CHANGE_EVENT";
    case QVR_MACHINE_CONFIG_EVENT: return "QVR_MACHINE_CONFIG_EVENT";
    case QVR_MACHINE_UPDATE_EVENT: return "QVR_MACHINE_UPDATE_EVENT";
    case QVR_MACHINE_DOWN_EVENT: return "QVR_MACHINE_DOWN_EVENT";
    case QVR_RESOURCE_MGR_UP_EVENT: return "QVR_RESOURCE_MGR_UP_EVENT";
    case QVR_RESOURCE_MGR_DOWN_EVENT: return "QVR_RESOURCE_MGR_DOWN_EVENT";
    case QVR_JOB_MGR_UP_EVENT: return "QVR_JOB_MGR_UP_EVENT";
    case QVR_JOB_MGR_DOWN_EVENT: return "QVR_JOB_MGR_DOWN_EVENT";
    case QVR_ALL_JOBS_EVENT: return "QVR_ALL_JOBS_EVENT";
    case QVR_ALL_MACHINES_EVENT: return "QVR_ALL_MACHINES_EVENT";
    case QVR_JOB_STEP_UPDATE_EVENT: return "QVR_JOB_STEP_UPDATE_EVENT";
    case QVR_JOB_ID_CHANGE_EVENT: return "QVR_JOB_ID_CHANGE_EVENT";
    case QVR_MACHINE_UPDATE_ADAPTER_EVENT: return "QVR_MACHINE_UPDATE_ADAPTER_EVENT";
    }
    return "UNKNOWN_EVENT";
}
