/*
 * Reads a step id, a user and a terminate type, then has the daemon end that step. Bad input is
 * answered with -1, while a step that was ended or can't be found is answered with 1.
 */
#include "schedd/JobTerminateInboundTransaction.h"

#include "job/TerminateType.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

JobTerminateInboundTransaction::~JobTerminateInboundTransaction() = default;

void JobTerminateInboundTransaction::do_command() {
    static const char* const fn = "JobTerminateInboundTransaction::do_command";
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    string id, user;
    int kind = 0;
    stream->decode();
    if (!stream->route(id)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving step id from CM.\n");
        status_ = send_ack(-1);
        return;
    }
    dprintfx(D_COMMAND, "@@@ TERMINATE_JOB from CM stepid %s\n", id.c_str());
    if (!stream->route(user)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving user name from CM.\n");
        status_ = send_ack(-1);
        return;
    }
    if (!stream->route(kind)) {
        dprintfx(D_ALWAYS, "TERMINATE_STEP: Error receiving terminate type from CM.\n");
        status_ = send_ack(-1);
        return;
    }
    // An empty id is refused only after all three fields are read, so the whole request has been
    // taken off the stream before the answer.
    if (id.length() == 0) {
        dprintfx(D_FULLDEBUG, "TERMINATE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
        status_ = send_ack(-1);
        return;
    }
    dprintfx(D_DAEMON, "TERMINATE_STEP: Step %s will be terminated by %s.\n", id.c_str(),
             enum_to_string(static_cast<TerminateType_t>(kind)));
    if (d == nullptr) return;
    ScheddStep* ss = d->findStep(id, fn);
    if (ss == nullptr) {
        dprintfx(D_DAEMON, "TERMINATE_STEP: No ScheddStep found for step %s.\n", id.c_str());
        dprintfx(D_DAEMON, "TERMINATE_STEP: Assuming step %s already removed.\n", id.c_str());
        // A missing step counts as already removed, so a repeated request gets the same 1 as a
        // successful one.
        status_ = send_ack(1);
        d->stepNotFoundAnswer(id);
        return;
    }
    ss->Lock(fn);
    // The user is recorded before the termination is applied, and one lock covers both.
    d->recordTerminator(ss, user);
    d->applyTerminate(ss, kind, nullptr, false);
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
    // Sent once the step is unlocked and released, so the lock isn't held during network traffic.
    status_ = send_ack(1);
}
