/*
 * Reads a step id, acknowledges it with 1, and moves the step to its terminating state if the
 * sender proves to be its starter. Since the ack goes out before the lookup, the 1 does not say
 * that the step was found or changed.
 */
#include "startd/UserTasksTerminatedInboundTransaction.h"

#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/dprintf.h"

UserTasksTerminatedInboundTransaction::~UserTasksTerminatedInboundTransaction() = default;

int UserTasksTerminatedInboundTransaction::commandFilter() { return 0; }

void UserTasksTerminatedInboundTransaction::do_command() {
    static const char* fn = "virtual void UserTasksTerminatedInboundTransaction::do_command()";
    string step_id;
    stream->decode();
    if (!stream->route(step_id)) {
        dprintfx(D_ALWAYS, "%s: Error routing step id from starter.\n", fn);
        status_ = 0;
        return;
    }
    dprintfx(D_COMMAND, "@@@ UserTasksTerminatedTx stepid %s\n", step_id.data());
    if (send_ack(1) == 0) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing.\n", fn);
    Startd* d = Startd::theStartd;
    // A step that is found comes with a reference, given back at the end whether or not the sender
    // is accepted.
    StartdStep* s = d != nullptr ? d->Starters.getEntry(step_id) : nullptr;
    if (s == nullptr) return;
    if (s->fromStarter(*stream, fn)) {
        dprintfx(D_ALWAYS, "Notification of user tasks termination received from Starter for job step %s\n",
                 step_id.data());
        // The lock is dropped before the reference, as s may not be touched after relRef.
        s->lock(fn, __LINE__);
        s->change_state(StartdStep::STARTD_JOB_TERMINATING);
        s->unlock(fn, __LINE__);
    }
    StartdStep::relRef(s, fn, __LINE__);
}
