#pragma once
// An event for the outside schedulers registered with the resource manager.
// Each kind is a class of its own (the kind's header names its fields), made
// by its createNew under the kind's object type. An empty scheduler id means
// every registration; a set one, only that scheduler's.
#include "sdo/AttributeTable.h"
#include "sdo/Context.h"

enum qvr_event_type : int {
    QVR_JOB_ADD_EVENT = 0,
    QVR_JOB_DELETE_EVENT = 1,
    QVR_JOB_STEP_STATE_CHANGE_EVENT = 2,
    QVR_MACHINE_CONFIG_EVENT = 3,
    QVR_MACHINE_UPDATE_EVENT = 4,
    QVR_MACHINE_DOWN_EVENT = 5,
    QVR_RESOURCE_MGR_UP_EVENT = 6,
    QVR_RESOURCE_MGR_DOWN_EVENT = 7,
    QVR_JOB_MGR_UP_EVENT = 8,
    QVR_JOB_MGR_DOWN_EVENT = 9,
    QVR_ALL_JOBS_EVENT = 10,
    QVR_ALL_MACHINES_EVENT = 11,
    QVR_JOB_STEP_UPDATE_EVENT = 12,
    QVR_JOB_ID_CHANGE_EVENT = 13,
    QVR_MACHINE_UPDATE_ADAPTER_EVENT = 14,
};

class RmEvent : public Context {
public:
    explicit RmEvent(qvr_event_type t);
    ~RmEvent() override;

    // The object type of the event's kind.
    QV_Type sub_type() const override;
    const char* type_name() const override { return "RmEvent"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    qvr_event_type eventType() const { return _event_type; }
    const string& schedulerId() const { return _scheduler_id; }
    void schedulerId(const string& s) { _scheduler_id = s; }

private:
    qvr_event_type _event_type;
    string _scheduler_id;
};
