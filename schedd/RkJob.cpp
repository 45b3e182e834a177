#include "schedd/RkJob.h"

#include "job/Step.h"

#include "sdo/TypeRegistry.h"

void RkJob::installCreator() { TypeRegistry::install(QV_JobType, &RkJob::createRkJob); }

int RkJob::jobNotification() {
    JobStep::cursor_t c = nullptr;
    for (Step* s = getFirstJobStep(c); s != nullptr; s = getNextJobStep(c)) {
        const StepVars::notification_t n = s->getStepVars().notification;
        if (n != StepVars::NOTIFY_ERROR && n != StepVars::NOTIFY_NEVER) return 1;
    }
    return 0;
}
