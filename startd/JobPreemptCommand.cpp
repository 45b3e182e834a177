#include "startd/JobPreemptCommand.h"

#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/dprintf.h"

JobPreemptCommand::~JobPreemptCommand() = default;

void JobPreemptCommand::do_command() {
    static const char* fn = "virtual void JobPreemptCommand::do_command()";
    stream->decode();
    if (!stream->route(step_id)) {
        dprintfx(D_ALWAYS, "JOB_PREEMPT: Cannot read step_id\n");
        return;
    }
    dprintfx(D_COMMAND, "@@@ JobPreempt stepid %s\n", step_id.data());
    Startd* d = Startd::theStartd;
    StartdStep* s = d != nullptr ? d->Starters.getEntry(step_id) : nullptr;
    if (s == nullptr) {
        dprintfx(D_ALWAYS, "JOB_PREEMPT: Unable to locate job data for step %s.\n", step_id.data());
        return;
    }
    dprintfx(D_DAEMON, "JOB_PREEMPT: received preemption order for %s\n", step_id.data());
    s->lock(fn, __LINE__);
    const bool not_preempted = s->preempt();
    s->unlock(fn, __LINE__);
    d->Starters.recordAcctingEvent(s, "preempt_start");
    // Only a step on that adapter kind cannot stay when its preemption failed.
    if (not_preempted && s->adapterType() == 32) d->Starters.vacate_order(s, nullptr);
    StartdStep::relRef(s, fn, __LINE__);
}
