// The outside schedulers that registered with the resource manager.
#include <vector>

#include "config/SchedulerRegistration.h"
#include "job/AllJobsRmEvent.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/ScheddJob.h"
#include "thread/LockTrace.h"
#include "util/dprintf.h"

namespace {
// Keeps the set of outside schedulers and queues, for a newly registered one, an event listing the
// jobs that concern it. Action 0 replaces the whole set, 1 adds to it and 2 removes from it by id.
// The events are filled under the job tree's shared lock, and the set is then changed, and the
// events queued, under its own write lock.
constexpr const char* LockName = "scheduler_registrations";
}  // namespace

void RkDaemon::schedulerRegistrations(ContextList<SchedulerRegistration>& list, int action) {
    ContextList<SchedulerRegistration>::cursor_t c = nullptr;
    // The jobs are gathered first: the registrations' lock is taken inside
    // the job tree's at the raise points, never around it.
    std::vector<AllJobsRmEvent*> events;
    if (action == 0 || action == 1) {
        // One event is made for each registration even if it finds no jobs, so that events[i]
        // matches the i-th registration of the second walk.
        for (SchedulerRegistration* r = list.next(c); r != nullptr; r = list.next(c)) {
            AllJobsRmEvent* ev = new AllJobsRmEvent();
            ev->get_ref("schedulerRegistrations");
            ev->schedulerId(r->scheduler_id);
            // A registration with an empty id is told of all jobs.
            const bool everyJob = r->scheduler_id.length() == 0;
            {
                std::shared_lock<std::shared_mutex> g(globalScheddTreeLock);
                for (auto& [id, sj] : globalScheddJobTree) {
                    Job* job = sj != nullptr ? sj->job() : nullptr;
                    if (job == nullptr) continue;
                    const string& sid = job->schedulerId();
                    // A job that names no scheduler goes to each registration: with jobs of ids
                    // "", "A" and "B", registration "A" gets the first two.
                    if (everyJob || sid.length() == 0 || sid == r->scheduler_id) ev->addJob(job);
                }
            }
            events.push_back(ev);
        }
    }
    WRITE_LOCK(scheduler_registrations, LockName);
    // With action 0 an empty list therefore leaves no scheduler registered.
    if (action == 0) _scheduler_registrations.destroySchedulerRegistrations();
    // The cursor starts over, as the gathering walk left it at the end of the list.
    c = nullptr;
    if (action == 0 || action == 1) {
        size_t i = 0;
        for (SchedulerRegistration* r = list.next(c); r != nullptr; r = list.next(c), ++i) {
            _scheduler_registrations.addSchedulerRegistration(r);
            AllJobsRmEvent* ev = events[i];
            if (ev->jobCount() > 0) {
                dprintfx(D_FULLDEBUG, "Send QVR_ALL_JOBS_EVENT to the new registered process, job cont is %d.\n",
                         ev->jobCount());
                doQueueSchedulerEvent(ev);
            } else {
                // An event without jobs is not queued, so the reference taken at its creation is
                // dropped here.
                ev->rel_ref("schedulerRegistrations");
            }
        }
    } else if (action == 2) {
        for (SchedulerRegistration* r = list.next(c); r != nullptr; r = list.next(c))
            _scheduler_registrations.removeSchedulerRegistration(r->scheduler_id.c_str());
    } else {
        dprintfx(D_ALWAYS, "%s: ERROR: unrecognized scheduler_registrations_action = %d\n",
                 "void RkDaemon::schedulerRegistrations(ContextList<SchedulerRegistration>&, int)", action);
    }
    RELEASE_LOCK(scheduler_registrations, LockName);
}

int RkDaemon::schedulerRegistrationCount() {
    READ_LOCK(scheduler_registrations, LockName);
    const int n = _scheduler_registrations.count();
    RELEASE_LOCK(scheduler_registrations, LockName);
    return n;
}

// The names are copied under the read lock, so the caller can use them without it.
std::vector<std::string> RkDaemon::schedulerRegistrationNames() {
    READ_LOCK(scheduler_registrations, LockName);
    std::vector<std::string> out = _scheduler_registrations.names();
    RELEASE_LOCK(scheduler_registrations, LockName);
    return out;
}
