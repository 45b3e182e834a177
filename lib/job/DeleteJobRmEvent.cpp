/*
 * Routes the deleted job's id as the event's one field of its own, and also lists it in an
 * attribute table that builds on RmEvent's.
 */
#include "job/DeleteJobRmEvent.h"

DeleteJobRmEvent::DeleteJobRmEvent() : RmEvent(QVR_JOB_DELETE_EVENT) {}

DeleteJobRmEvent::~DeleteJobRmEvent() = default;

Context* DeleteJobRmEvent::createNew() { return new DeleteJobRmEvent(); }

const AttributeTable& DeleteJobRmEvent::table() {
    static const AttributeTable t =
        AttributeTable::of<DeleteJobRmEvent, RmEvent>(attr<&DeleteJobRmEvent::_job_id>(QV_VarResourceManagerEvent_job_id, "job_id"));
    return t;
}

int DeleteJobRmEvent::routeFields(QvStream& s) { return s.route(_job_id); }
