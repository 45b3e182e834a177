#include "job/JobStartOrder.h"

#include "job/Job.h"

JobStartOrder* (*JobStartOrder::_allocFcn)(int) = nullptr;

JobStartOrder* JobStartOrder::allocate(int arg) { return _allocFcn ? _allocFcn(arg) : new JobStartOrder(arg); }

JobStartOrder::JobStartOrder(int oldest) : oldest_qv_version(oldest) {}

JobStartOrder::~JobStartOrder() {
    if (_job) _job->rel_ref(__PRETTY_FUNCTION__);
}

const AttributeTable& JobStartOrder::table() {
    static const AttributeTable t = AttributeTable::of<JobStartOrder, HierarchicalData>(
        attr<&JobStartOrder::jobElement, &JobStartOrder::jobFromPeer>(QV_VarJobStartOrderJob, "job"),
        attr<&JobStartOrder::_step_id>(QV_VarJobStartOrderStepId, "stepId"),
        attr<&JobStartOrder::oldest_qv_version>(QV_VarJobStartOrderOldestVersion, "oldestVersion"),
        attr<&JobStartOrder::_job_buffer>(QV_VarJobStartOrderJobBuffer, "jobBuffer"));
    return t;
}

void JobStartOrder::setJob(Job* j) {
    if (j == _job) return;
    if (j) j->get_ref("void JobStartOrder::setJob(Job*)");
    Job* old = _job;
    _job = j;
    if (old) old->rel_ref("void JobStartOrder::setJob(Job*)");
}

Element* JobStartOrder::jobElement() const { return _job; }

int JobStartOrder::jobFromPeer(Element* e) {
    Job* j = dynamic_cast<Job*>(e);
    if (j == nullptr) return 0;
    setJob(j);
    return 1;
}
