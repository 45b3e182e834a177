/*
 * Collects jobs in a list and routes them as a count followed by the elements. Decoding appends
 * through addJob, so received jobs are counted like local ones and the destructor releases them
 * all.
 */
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

// The count, then each job as a routed element.
int AllJobsRmEvent::routeFields(QvStream& s) {
    int count = _jobs.count();
    if (!s.route(count)) return 0;
    if (s.direction() != XDR_DECODE) {
        UiList<Job>::cursor_t c = nullptr;
        for (Job* j = _jobs.next(c); j != nullptr; j = _jobs.next(c)) {
            Element* e = j;
            if (!s.route(e)) return 0;
        }
        return 1;
    }
    // A negative count from the peer is refused; 0 is valid and adds nothing.
    if (count < 0) return 0;
    for (int i = 0; i < count; ++i) {
        Job* got = nullptr;
        if (!routeObject<Job>(s, nullptr, got)) return 0;
        addJob(got);
    }
    return 1;
}
