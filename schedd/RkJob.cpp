#include "schedd/RkJob.h"

#include "job/Step.h"
#include "sdo/TypeRegistry.h"

void RkJob::installCreator() { TypeRegistry::install(QV_JobType, &RkJob::createRkJob); }

namespace {
Step* nextCoscheduled(Job& j, Step* s, JobStep::cursor_t& c) {
    while (s != nullptr && !s->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_COSCHEDULE)) s = j.getNextJobStep(c);
    return s;
}
}  // namespace

Step* RkJob::getFirstCoscheduleStep(JobStep::cursor_t& c) { return nextCoscheduled(*this, getFirstJobStep(c), c); }

Step* RkJob::getNextCoscheduleStep(JobStep::cursor_t& c) { return nextCoscheduled(*this, getNextJobStep(c), c); }

int RkJob::jobNotification() {
    JobStep::cursor_t c = nullptr;
    for (Step* s = getFirstJobStep(c); s != nullptr; s = getNextJobStep(c)) {
        const StepVars::notification_t n = s->getStepVars().notification;
        if (n != StepVars::NOTIFY_ERROR && n != StepVars::NOTIFY_NEVER) return 1;
    }
    return 0;
}

// Copies need the user proxy of the multicluster work; until then nothing is
// copied and the caller is told so.
int RkJob::copyLocalClusterOutputFiles(string& message) {
    message = string("Output files of job ") + id() + " could not be copied: the user proxy that copies them is not available.\n";
    return 1;
}
