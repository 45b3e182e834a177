/*
 * Extends the wall clock limits of a step on the order of the schedd that holds its job. The step
 * id, the seconds and the hard and soft flags are read in that order, and a failed read ends the
 * command before the step is looked up. Then the sender is compared with the job's schedd, and the
 * limits are adjusted under the step's lock.
 */
#include "startd/ExtendWallClockLimitsInboundTransaction.h"

#include "fwork/Machine.h"
#include "job/Job.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/dprintf.h"

ExtendWallClockLimitsInboundTransaction::~ExtendWallClockLimitsInboundTransaction() = default;

void ExtendWallClockLimitsInboundTransaction::do_command() {
    static const char* fn = "virtual void ExtendWallClockLimitsInboundTransaction::do_command()";
    stream->decode();
    if (!stream->route(step_id)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read step_id\n");
        return;
    }
    dprintfx(D_COMMAND, "@@@ ExtendWallClockLimits stepid %s\n", step_id.data());
    int64_t inc_sec = 0;
    int inc_hard = 0, inc_soft = 0;
    if (!stream->route(inc_sec)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_sec\n");
        return;
    }
    if (!stream->route(inc_hard)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_hard\n");
        return;
    }
    if (!stream->route(inc_soft)) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Cannot read inc_soft\n");
        return;
    }
    Startd* d = Startd::theStartd;
    // getEntry returns the step with a reference, so each return after a successful lookup has to
    // release it.
    StartdStep* s = d != nullptr ? d->Starters.getEntry(step_id) : nullptr;
    if (s == nullptr) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: Unable to locate job data for step %s.\n", step_id.data());
        return;
    }
    // Only the schedd that holds the job may change its limits.
    const string schedd = s->job() != nullptr ? s->job()->scheddHost() : string();
    const char* from = peerMachine() != nullptr ? peerMachine()->name().data() : "";
    // A step with no known schedd is refused before the names are compared; otherwise an unnamed
    // peer, whose name is "", would match the empty schedd name.
    if (schedd.empty() || Machine::nameCompare(from, schedd.data()) != 0) {
        dprintfx(D_ALWAYS, "EXTEND_WALLCLOCK_LIMIT: order for step %s from %s, not from its schedd %s, is ignored.\n",
                 step_id.data(), from, schedd.data());
        StartdStep::relRef(s, fn, __LINE__);
        return;
    }
    dprintfx(D_DAEMON, "EXTEND_WALLCLOCK_LIMIT: received modify order for %s\n", step_id.data());
    // The lock is held just for the adjustment, and the reference outlasts it.
    s->lock(fn, __LINE__);
    s->adjustWallClock(inc_sec, inc_hard, inc_soft);
    s->unlock(fn, __LINE__);
    StartdStep::relRef(s, fn, __LINE__);
}
