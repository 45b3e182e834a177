// The job and step trees that outside schedulers and the schedds feed.
//
// Lock order: global_steppath.lock, then jobpath.lock, then a job's or a
// step's own lock. find takes an index's lock by itself for one lookup.
#include <cstdint>

#include "fwork/UserCommand.h"
#include "job/Job.h"
#include "job/JobStateChangeRmEvent.h"
#include "job/Step.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/ResMgrStep.h"
#include "sdo/stream/QvStream.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/String.h"
#include "util/dprintf.h"

namespace {
// Exactly -1, 0 or 1.
int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

// A job's write lock with the job's own trace lines.
void lockJob(Job* job, const char* fn, int line) {
    Semaphore& lock = job->objectLock();
    // The value printed here is read before the lock is held, so it is only a snapshot and may be
    // out of date by the time p() returns.
    dprintfx(D_LOCK, "%s: Attempting to lock Job %s for write, value = %d\n", fn, job->id().data(), lock.getValue());
    // The name lives in a local because two log calls need its text, one on each side of the wait.
    Job::LockName name(job->id());
    loglock(&lock, LOCK_REQUEST, LOCKLOG_WRITE, fn, line, name.text);
    lock.p();
    dprintfx(D_LOCK, "%s: Got Job write lock, value = %d\n", fn, lock.getValue());
    loglock(&lock, LOCK_HOLD, LOCKLOG_WRITE, fn, line, name.text);
}

// Undoes lockJob. Both trace lines come before v(), while the job is still held, and the caller
// must keep its reference to the job until this returns, since the id and the lock belong to it.
void unlockJob(Job* job, const char* fn, int line) {
    Semaphore& lock = job->objectLock();
    dprintfx(D_LOCK, "%s: Releasing lock on Job %s , value = %d\n", fn, job->id().data(), lock.getValue());
    loglock(&lock, LOCK_RELEASE, LOCKLOG_RELEASE, fn, line, Job::LockName(job->id()).text);
    lock.v();
}

// Yields null for a null step as well as for a step of another type, so updateStep can pass on a
// failed search unchecked.
ResMgrStep* asResMgrStep(Step* s) { return dynamic_cast<ResMgrStep*>(s); }

// Sets or clears the resource manager's job link of a step of this daemon.
void linkJob(Step* s, Job* job) {
    // A step that is not a ResMgrStep has no such link and is passed over silently.
    if (ResMgrStep* r = asResMgrStep(s)) r->resMgrJob(job);
}
}  // namespace

// Both arguments are machines here, whereas the two comparisons below take a string as the key.
// The result of strcmpx is returned as it comes, not cut to -1, 0 or 1.
int machine_prio_compare(void* element, void* key) {
    return strcmpx(static_cast<ResMgrMachine*>(element)->name().data(),
                   static_cast<ResMgrMachine*>(key)->name().data());
}

// The element is a Step but the key is the bare id, so a search needs no step object. Passing a
// Step as the key would compile, because it is a void pointer, and be misread as a string. A
// comparison result of 7 comes back as 1.
int step_id_compare(void* element, void* key) {
    return sign(strcmpx(static_cast<Step*>(element)->id().data(), static_cast<string*>(key)->data()));
}

int job_id_compare(void* element, void* key) {
    return sign(strcmpx(static_cast<Job*>(element)->id().data(), static_cast<string*>(key)->data()));
}

// Both index locks, traced with the caller's place, in the one order.
#define LOCK_TREES()                                              \
    do {                                                          \
        WRITE_LOCK(global_steppath.lock, "global_steppath.lock"); \
        WRITE_LOCK(jobpath.lock, "jobpath.lock");                 \
    } while (0)
// Releases in the reverse of the order taken. Each path out of a function that used LOCK_TREES has
// to pass through this, early returns included, as in deleteJob.
#define UNLOCK_TREES()                                              \
    do {                                                            \
        RELEASE_LOCK(jobpath.lock, "jobpath.lock");                 \
        RELEASE_LOCK(global_steppath.lock, "global_steppath.lock"); \
    } while (0)

// Returns 0 once the job is in jobpath, or -1 if its id is already there, in which case neither
// tree changes. A step whose id is already taken is logged and left out, but the result stays 0.
int ResMgrDaemon::addJob(Job* job) {
    const string job_id = job->id();
    LOCK_TREES();
    int rc = 0;
    if (!jobpath.do_enqueue(job, &job_id)) {
        dprintfx(D_ALWAYS, "%s: Job %s already exists in jobpath\n", __PRETTY_FUNCTION__, job_id.data());
        rc = -1;
    } else {
        dprintfx(D_FULLDEBUG, "%s: Job %s added to jobpath\n", __PRETTY_FUNCTION__, job_id.data());
        JobStep::cursor_t link = nullptr;
        for (Step* s = job->getFirstJobStep(link); s != nullptr; s = job->getNextJobStep(link)) {
            linkJob(s, job);
            const string step_id = s->id();
            if (global_steppath.do_enqueue(s, &step_id)) {
                // Counted only after the tree has accepted the step, so a refused duplicate does
                // not enter the summaries.
                job_summaries.add(s);
                dprintfx(D_FULLDEBUG, "%s: Step %s added to steppath\n", __PRETTY_FUNCTION__, step_id.data());
            } else
                dprintfx(D_ALWAYS, "%s: Step %s already exists in steppath\n", __PRETTY_FUNCTION__, step_id.data());
        }
    }
    UNLOCK_TREES();
    return rc;
}

// Replaces a job by taking the old one out and then calling addJob. The result is addJob's, so it
// can be -1 if another thread adds the same id between the two locked sections.
int ResMgrDaemon::updateJob(Job* job) {
    const string job_id = job->id();
    LOCK_TREES();
    if (Job* old = jobpath.do_find(&job_id)) {
        jobpath.do_dequeue(&job_id);
        JobStep::cursor_t link = nullptr;
        // Walks the old job's steps, not the new one's: a step that the new version no longer has
        // must leave the tree too.
        for (Step* s = old->getFirstJobStep(link); s != nullptr; s = old->getNextJobStep(link)) {
            const string step_id = s->id();
            if (global_steppath.do_dequeue(&step_id)) job_summaries.remove(step_id);
            linkJob(s, nullptr);
        }
        // Gives back the reference from do_find, which kept the old job usable after it was
        // dequeued. It has to come after the walk over its steps.
        old->rel_ref(nullptr);
    } else {
        dprintfx(D_FULLDEBUG, "%s: Job %s does not exists in jobpath, job will be added\n", __PRETTY_FUNCTION__,
                 job_id.data());
    }
    UNLOCK_TREES();
    // Another change of the trees may come in between.
    return addJob(job);
}

// Swaps one step of a job for a new object with the same id. Returns 0 on success, -1 if the id is
// not in the tree, and -2 if the step found has no job link or is not a ResMgrStep.
int ResMgrDaemon::updateStep(ResMgrStep* step) {
    const string step_id = step->id();
    LOCK_TREES();
    int rc = 0;
    Step* found = global_steppath.do_find(&step_id);
    ResMgrStep* old = asResMgrStep(found);
    Job* job = old != nullptr ? old->resMgrJob() : nullptr;
    if (found == nullptr) {
        dprintfx(D_ALWAYS, "%s: Step %s not found, step can not be updated\n", __PRETTY_FUNCTION__, step_id.data());
        rc = -1;
    } else if (job == nullptr) {
        dprintfx(D_ALWAYS, "%s: Step %s is not associated with a Job object, step can not be updated\n",
                 __PRETTY_FUNCTION__, step_id.data());
        rc = -2;
    } else {
        lockJob(job, __PRETTY_FUNCTION__, __LINE__);
        // The old step must leave the tree first: both share one id, and do_enqueue refuses an id
        // that is present.
        if (global_steppath.do_dequeue(&step_id)) job_summaries.remove(step_id);
        job->stepList().removeStep(old);
        job->stepList().addStep(step);
        step->refreshMachineList();
        step->resMgrJob(job);
        // The replaced step may live on in the hands of other holders, so its link to the job is
        // cleared.
        old->resMgrJob(nullptr);
        if (global_steppath.do_enqueue(step, &step_id)) job_summaries.add(step);
        unlockJob(job, __PRETTY_FUNCTION__, __LINE__);
        // Comes after unlockJob, which still reads the job's id and lock.
        job->rel_ref(__PRETTY_FUNCTION__);
    }
    // The search's reference may be the old step's last.
    if (found != nullptr) found->rel_ref(nullptr);
    UNLOCK_TREES();
    return rc;
}

// Works in two passes under both locks. The first only looks at the steps and the second removes
// them, so a refusal leaves the trees whole. Returns 0 when removed, -1 for an unknown job and -2
// when a step is in a running-like state.
int ResMgrDaemon::deleteJob(string& job_id) {
    LOCK_TREES();
    Job* job = jobpath.do_find(&job_id);
    if (job == nullptr) {
        dprintfx(D_ALWAYS, "%s: Job %s not in jobpath Btree\n", __PRETTY_FUNCTION__, job_id.data());
        UNLOCK_TREES();
        return -1;
    }

    auto* nodes = new Vector<string>(0, 5);
    // With power support on, a policy of 0 gathers machine names and a policy of 1 leaves the list
    // empty.
    const bool gather = _s3_support && settings().cluster_power_policy <= 0;
    bool stays = false;
    JobStep::cursor_t link = nullptr;
    // Stops after the first running-like step. If the second of three steps runs, the machines of
    // the first two are gathered and those of the third are not.
    for (Step* s = job->getFirstJobStep(link); s != nullptr && !stays; s = job->getNextJobStep(link)) {
        const string step_id = s->id();
        Step* step = global_steppath.do_find(&step_id);
        // A step missing from the tree neither adds machines nor keeps the job from being deleted.
        if (step == nullptr) continue;
        if (gather) {
            UiLink<QvMachine>* m_link = nullptr;
            for (QvMachine* m = step->getFirstMachine(m_link); m != nullptr; m = step->getNextMachine(m_link)) {
                dprintfx(D_FULLDEBUG, "%s: name = %s, pstate = %d\n", __PRETTY_FUNCTION__, m->name().data(),
                         static_cast<int>(m->PowerFlags()));
                const string name = m->name();
                // The duplicate test comes first, so a machine shared by several steps is listed
                // once and not tested again after it is listed.
                if (!nodes->find(name) && S3Capable(name, nullptr)) nodes->insert(name);
            }
        }
        if (step->isRunningLike()) {
            dprintfx(D_ALWAYS, "%s: Job %s not deleted because step %s in %s state\n'", __PRETTY_FUNCTION__,
                     job_id.data(), step_id.data(), step->stateName());
            stays = true;
        }
        step->rel_ref(nullptr);
    }

    // The nodes go to the power switch whether or not the job stays.
    if (_s3_support && nodes->size() > 0) {
        startPowerSwitch(nodes);
    } else {
        // The list is deleted here only when it was not handed to startPowerSwitch; after that
        // call this function no longer touches it.
        delete nodes;
    }

    if (stays) {
        job->rel_ref(nullptr);
        UNLOCK_TREES();
        return -2;
    }

    link = nullptr;
    for (Step* s = job->getFirstJobStep(link); s != nullptr; s = job->getNextJobStep(link)) {
        const string step_id = s->id();
        if (global_steppath.do_dequeue(&step_id)) job_summaries.remove(step_id);
        linkJob(s, nullptr);
        dprintfx(D_FULLDEBUG, "%s: Step %s removed from steppath\n", __PRETTY_FUNCTION__, step_id.data());
    }
    jobpath.do_dequeue(&job_id);
    job->rel_ref(nullptr);
    UNLOCK_TREES();
    dprintfx(D_FULLDEBUG, "%s: Job %s removed from jobpath\n", __PRETTY_FUNCTION__, job_id.data());
    return 0;
}

// Applies a state change event to one step. Returns 0, or -1 if the step is not in the tree. A
// null id in the event is replaced by an empty string before the search.
int ResMgrDaemon::changeStepState(qvr_state_change_event_data_t* data) {
    const string step_id = string(data->job_step_id != nullptr ? data->job_step_id : "").strtrunc('@');
    const Step::state_code state = state_to_rm_step_state(data->job_step_state);
    Step* step = global_steppath.find(&step_id);
    if (step == nullptr) {
        dprintfx(D_ALWAYS, "%s: Step %s not found\n", __PRETTY_FUNCTION__, step_id.data());
        return -1;
    }
    // find has already let go of the tree's lock; its reference keeps the step alive. The fields
    // change under one hold of the step's lock, so a reader that takes it does not see half an
    // event.
    step->lock(__PRETTY_FUNCTION__, __LINE__);
    step->state(state);
    step->completed(data->completion_date);
    step->rc(data->completion_code);
    step->setExitCodeForDstgSteps();
    // Usage is optional in the event; without it the step keeps what it had.
    if (data->job_step_usage != nullptr) step->stepUsage().usage() = *data->job_step_usage;
    // Must follow the setting of the new state, since the step is all that restate is given to go
    // by.
    job_summaries.restate(step);
    global_steppath.changed();
    step->unlock(__PRETTY_FUNCTION__, __LINE__);
    step->rel_ref(nullptr);
    return 0;
}

int ResMgrDaemon::changeJobMgr(string& job_id, string& job_manager) {
    Job* job = jobpath.find(&job_id);
    if (job == nullptr) {
        dprintfx(D_ALWAYS, "%s: Job %s not in jobpath Btree\n", __PRETTY_FUNCTION__, job_id.data());
        return -1;
    }
    // No index lock is held while waiting here, so a busy job does not block the trees.
    lockJob(job, __PRETTY_FUNCTION__, __LINE__);
    job->scheddHost(job_manager);
    unlockJob(job, __PRETTY_FUNCTION__, __LINE__);
    job->rel_ref(nullptr);
    return 0;
}

// Reads the step id and then the time from the stream, in that order. If either fails to arrive,
// the step is left unchanged and the failure is only logged.
void ResMgrDaemon::jobEligibleCommand(QvStream& s) {
    string step_id;
    if (!s.route(step_id)) {
        dprintfx(D_ALWAYS, "JOB ELIGIBILITY: Cannot receive stepid from schedd.\n");
        return;
    }
    dprintfx(D_COMMAND, "@@@ JobEligible %s\n", step_id.data());
    int eligible = 0;
    if (!s.route(eligible)) {
        dprintfx(D_ALWAYS, "JOB ELIGIBILITY: Step %s cannot receive eligibility time from schedd.\n", step_id.data());
        return;
    }
    dprintfx(D_FULLDEBUG, "JOB ELIGIBILITY: Step %s new eligibility time %d.\n", step_id.data(), eligible);
    Step* step = global_steppath.find(&step_id);
    if (step == nullptr) {
        dprintfx(D_ALWAYS, "%s: Step %s not found\n", __PRETTY_FUNCTION__, step_id.data());
        return;
    }
    step->lock(__PRETTY_FUNCTION__, __LINE__);
    // The time travels as an int and is widened with its sign, so -1 stays -1.
    step->eligible(static_cast<time_t>(static_cast<int64_t>(eligible)));
    step->unlock(__PRETTY_FUNCTION__, __LINE__);
    step->rel_ref(nullptr);
}

// Appends the job's steps that the command accepts. Each carries a reference that the receiver of
// the list must release. An unknown job leaves the list as it was.
void ResMgrDaemon::scan_steps(Vector<Step*>* out, string* job_id, UserCommand* command) {
    Job* job = jobpath.find(job_id);
    if (job == nullptr) return;
    JobStep::cursor_t link = nullptr;
    for (Step* s = job->getFirstJobStep(link); s != nullptr; s = job->getNextJobStep(link)) {
        const string step_id = s->id();
        dprintfx(D_LOCK, "%s: Attempting to acquire read lock for global_steppath\n", __PRETTY_FUNCTION__);
        // The step is looked up again by id instead of using s: this skips a step no longer in the
        // tree and obtains the reference that goes out with it.
        Step* step = global_steppath.find(&step_id);
        dprintfx(D_LOCK, "%s: Acquired, and released read lock for global_steppath\n", __PRETTY_FUNCTION__);
        if (step == nullptr) continue;
        // An accepted step goes out with the search's reference.
        if (command->check_step(step, job)) out->insert(step);
        else step->rel_ref(nullptr);
    }
    // Held until now because the loop walks the job's own step list.
    job->rel_ref(nullptr);
}
