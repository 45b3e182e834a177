/*
 * Carries one job in an event. The setter, the destructor and routeFields share the reference in
 * _job: a decoded job goes through job(), so it replaces the old one under the same counting.
 */
#include "job/AddJobRmEvent.h"

#include "job/Job.h"

AddJobRmEvent::AddJobRmEvent() : RmEvent(QVR_JOB_ADD_EVENT) {}

AddJobRmEvent::~AddJobRmEvent() {
    if (_job) _job->rel_ref(__PRETTY_FUNCTION__);
}

void AddJobRmEvent::job(Job* j) {
    if (j == _job) return;
    if (j) j->get_ref("void AddJobRmEvent::job(Job*)");
    Job* old = _job;
    _job = j;
    if (old) old->rel_ref("void AddJobRmEvent::job(Job*)");
}

Context* AddJobRmEvent::createNew() { return new AddJobRmEvent(); }

int AddJobRmEvent::routeFields(QvStream& s) {
    Job* got = nullptr;
    if (!routeObject<Job>(s, _job, got)) return 0;
    if (got != nullptr) job(got);
    return 1;
}
