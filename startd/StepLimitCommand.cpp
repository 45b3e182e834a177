/*
 * Handles the notice that a step's wall-clock limit was reached. do_command reads the step id and
 * limit type, compares the sender with the central manager's name, and then passes the limit to
 * the step under its lock. A message that cannot be read in full ends without an answer; otherwise
 * 0 is sent unless the step was found.
 */
#include "startd/StepLimitCommand.h"

#include <cerrno>

#include "fwork/Machine.h"
#include "job/QvLimit.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/dprintf.h"

StepLimitCommand::~StepLimitCommand() = default;

void StepLimitCommand::do_command() {
    static const char* fn = "virtual void StepLimitCommand::do_command()";
    QvLimit limit(QvLimit::LIMIT_WALL_CLOCK);
    stream->decode();
    if (!stream->route(step_id)) {
        dprintfx(D_ALWAYS, "StepLimit: Cannot read Step id. errno = %d\n", errno);
        return;
    }
    dprintfx(D_COMMAND, "@@@ StepLimitCmd stepid %s\n", step_id.data());
    if (!stream->route(limit_type)) {
        dprintfx(D_ALWAYS, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
        return;
    }
    msg_limit_type = limit_type == 2 ? "Hard Wall Clock" : "Soft Wall Clock";
    dprintfx(D_DAEMON, "StepLimit: received StepLimit transaction of type \"%s\" from cm for step %s.\n",
             msg_limit_type.data(), step_id.data());
    Startd* d = Startd::theStartd;
    int answer = 0;
    // Only the central manager this startd reports to reaches a limit.
    const string cm = d != nullptr ? d->negotiatorName() : string();
    const char* from = peerMachine() != nullptr ? peerMachine()->name().data() : "";
    // An empty name refuses every sender, so two empty names are never compared. It also covers a
    // null d, whose name is empty, which lets the next branch use d unchecked.
    if (cm.empty() || Machine::nameCompare(from, cm.data()) != 0) {
        dprintfx(D_ALWAYS, "StepLimit: limit for step %s from %s, not from the central manager %s, is ignored.\n",
                 step_id.data(), from, cm.data());
    } else if (StartdStep* s = d->Starters.getEntry(step_id)) {
        limit.copyValues(s->getStepVars().wallClockLimit);
        // With limits of 3600 hard and 3000 soft, type 2 reports 3600 and any other type 3000.
        limit_value = limit_type == 2 ? limit.hard : limit.soft;
        s->lock(fn, __LINE__);
        s->redline_cpu(limit_type, msg_limit_type.data(), limit_value, limit);
        // Shares one lock hold with redline_cpu, which goes first.
        if (limit_type == 2) s->change_state(StartdStep::STARTD_JOB_TERMINATING);
        s->unlock(fn, __LINE__);
        StartdStep::relRef(s, fn, __LINE__);
        answer = 1;
    } else {
        dprintfx(D_ALWAYS, "StepLimit: Unable to locate job data for step %s.\n", step_id.data());
    }
    if (send_ack(answer) == 0) dprintfx(D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);
}
