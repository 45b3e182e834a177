#include "resmgr/ResMgrStep.h"

#include "job/Job.h"
#include "util/DebugFlags.h"
#include "util/String.h"
#include "util/dprintf.h"

ResMgrStep::~ResMgrStep() {
    // The job link is not touched here.
    dprintfx(D_TREES | D_FULLDEBUG, "Entering ResMgrStep destructor for Step (%p)%s\n", static_cast<void*>(this),
             id().data());
}

Context* ResMgrStep::createResMgrStep() { return new ResMgrStep(); }

Job* ResMgrStep::resMgrJob() {
    lockRead(__PRETTY_FUNCTION__, __LINE__);
    Job* job = resmgr_job;
    if (job != nullptr) job->get_ref(__PRETTY_FUNCTION__);
    unlock(__PRETTY_FUNCTION__, __LINE__);
    return job;
}

void ResMgrStep::resMgrJob(Job* job) {
    lock(__PRETTY_FUNCTION__, __LINE__);
    if (job != resmgr_job) {
        // The new job is held before the old one may go.
        if (job != nullptr) job->get_ref(__PRETTY_FUNCTION__);
        if (resmgr_job != nullptr) resmgr_job->rel_ref(__PRETTY_FUNCTION__);
        resmgr_job = job;
    }
    unlock(__PRETTY_FUNCTION__, __LINE__);
}

int ResMgrStep::get_ref(const char* label) {
    const int n = JobStep::get_ref(label);
    if (dprintf_flag_is_set(D_REFCOUNT))
        dprintfx(D_REFCOUNT, "+REF(STEP): %s: count incremented to %d, label %s, object %p.\n", id().data(), n,
                 label ? label : "NULL", static_cast<void*>(this));
    return n;
}

int ResMgrStep::rel_ref(const char* label) {
    const bool traced = dprintf_flag_is_set(D_REFCOUNT) != 0;
    // The last release deletes the step: the trace keeps only a copy of the
    // id and the address.
    string step_id;
    if (traced) step_id = id();
    const void* self = this;
    const int n = JobStep::rel_ref(label);
    if (traced)
        dprintfx(D_REFCOUNT, "-REF(STEP): %s: count decremented to %d, label %s, object %p.\n", step_id.data(), n,
                 label ? label : "NULL", self);
    return n;
}
