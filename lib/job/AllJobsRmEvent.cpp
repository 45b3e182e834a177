#include "job/AllJobsRmEvent.h"

#include "job/Job.h"

AllJobsRmEvent::AllJobsRmEvent() : RmEvent(QVR_ALL_JOBS_EVENT) {}

AllJobsRmEvent::~AllJobsRmEvent() {
    while (Job* j = _jobs.delete_first()) j->rel_ref(__PRETTY_FUNCTION__);
}

void AllJobsRmEvent::addJob(Job* j) {
    if (j == nullptr) return;
    j->get_ref("void AllJobsRmEvent::addJob(Job*)");
    _jobs.insert_last(j);
}

Context* AllJobsRmEvent::createNew() { return new AllJobsRmEvent(); }
