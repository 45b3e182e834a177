#include "startd/JobResumeCommand.h"

#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/dprintf.h"

JobResumeCommand::~JobResumeCommand() = default;

void JobResumeCommand::do_command() {
    static const char* fn = "virtual void JobResumeCommand::do_command()";
    stream->decode();
    if (!stream->route(step_id)) {
        dprintfx(D_ALWAYS, "JOB_RESUME: Cannot read step_id\n");
        return;
    }
    dprintfx(D_COMMAND, "@@@ JobResume stepid %s\n", step_id.data());
    Startd* d = Startd::theStartd;
    StartdStep* s = d != nullptr ? d->Starters.getEntry(step_id) : nullptr;
    if (s == nullptr) {
        dprintfx(D_ALWAYS, "JOB_RESUME: Unable to locate job data for step %s.\n", step_id.data());
        return;
    }
    dprintfx(D_DAEMON, "JOB_RESUME: received resume order for %s\n", step_id.data());
    s->lock(fn, __LINE__);
    const bool failed = s->unpreempt();
    s->unlock(fn, __LINE__);
    d->Starters.recordAcctingEvent(s, "preempt_end");
    if (failed) d->Starters.vacate_order(s, nullptr);
    StartdStep::relRef(s, fn, __LINE__);
}
