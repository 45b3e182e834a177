#include "startd/StartdCkptParms.h"

#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/dprintf.h"

StartdCkptParms::~StartdCkptParms() = default;

void StartdCkptParms::ckptOrderFailure() {
    static const char* fn = "virtual void StartdCkptParms::ckptOrderFailure()";
    Startd* d = Startd::theStartd;
    StartdStep* s = d != nullptr ? d->Starters.getEntry(stepId) : nullptr;
    if (s == nullptr) return;
    dprintfx(D_ALWAYS, "%s: The checkpoint order for step %s cannot be sent.\n", fn, stepId.data());
    if (getFlags() == CMD_FROM_STARTD && type == CKPT_AND_FLUSH) {
        d->Starters.vacate_order(s, nullptr);
    } else {
        s->lock(fn, __LINE__);
        s->startCkptInterval();
        s->unlock(fn, __LINE__);
    }
    StartdStep::relRef(s, fn, __LINE__);
}
