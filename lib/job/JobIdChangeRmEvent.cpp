#include "job/JobIdChangeRmEvent.h"

#include "sdo/VectorRoute.h"

JobIdChangeRmEvent::~JobIdChangeRmEvent() = default;

Context* JobIdChangeRmEvent::createNew() { return new JobIdChangeRmEvent(); }

const AttributeTable& JobIdChangeRmEvent::table() {
    static const AttributeTable t = AttributeTable::of<JobIdChangeRmEvent, RmEvent>(
        attr<&JobIdChangeRmEvent::old_job_id>(QV_VarResourceManagerEvent_old_job_id, "old_job_id"),
        attr<&JobIdChangeRmEvent::new_job_id>(QV_VarResourceManagerEvent_new_job_id, "new_job_id"),
        attr<&JobIdChangeRmEvent::schedd_host>(QV_VarResourceManagerEvent_new_job_mgr, "new_job_mgr"),
        attr<&JobIdChangeRmEvent::old_step_ids>(QV_VarResourceManagerEvent_old_step_list, "old_step_list"),
        attr<&JobIdChangeRmEvent::new_step_ids>(QV_VarResourceManagerEvent_new_step_list, "new_step_list"));
    return t;
}

int JobIdChangeRmEvent::routeFields(QvStream& s) {
    return s.route(old_job_id) && s.route(new_job_id) && s.route(schedd_host) && route_vector(s, old_step_ids) &&
           route_vector(s, new_step_ids);
}
