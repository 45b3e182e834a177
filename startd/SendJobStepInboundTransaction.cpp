/*
 * Answers a starter that asks for its job step. It reads the step id, looks the step up, compares
 * the sender with the step's starter and sends a found flag; if that is 1, the level and the job
 * follow in a second record. The starter's acknowledgement then marks the step as sent. The
 * reference that came with the lookup is released at the end, whether or not the step was handed
 * out.
 */
#include "startd/SendJobStepInboundTransaction.h"

#include <cerrno>

#include "job/Job.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "util/dprintf.h"

SendJobStepInboundTransaction::~SendJobStepInboundTransaction() = default;

void SendJobStepInboundTransaction::do_command() {
    static const char* fn = "virtual void SendJobStepInboundTransaction::do_command()";
    stream->decode();
    string step_id;
    int real_pid = -1;
    if (!stream->route(step_id)) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Cannot receive step id from Starter. errno = %d\n", errno);
        status_ = 0;
        return;
    }
    // This pid is what the sender claims and is only logged; the check below uses the one
    // fromLocalRoot sets.
    stream->route(real_pid);
    dprintfx(D_FULLDEBUG, "%s: step_id = %s, real_pid = %d\n", fn, step_id.data(), real_pid);
    dprintfx(D_COMMAND, "@@@ SendJobStepCmd stepid %s\n", step_id.data());
    Startd* d = Startd::theStartd;
    StartdStep* s = d != nullptr ? d->Starters.getEntry(step_id) : nullptr;
    int found = 0;
    if (s == nullptr || s->isTerminated()) {
        dprintfx(D_ALWAYS, "SEND_JOB_STEP: Unable to locate job data for step %s.\n", step_id.data());
    } else {
        // The job carries the user's credential: only the step's starter gets it.
        int peer_pid = -1;
        const bool local_root = fromLocalRoot(peer_pid);
        // The starter's pid is copied under the read lock and compared after it. A pid of 0 or
        // less matches no sender.
        s->lockRead(fn, __LINE__);
        const int starter = s->pid();
        s->unlock(fn, __LINE__);
        if (local_root && starter > 0 && peer_pid == starter) {
            found = 1;
        } else {
            dprintfx(D_ALWAYS,
                     "SEND_JOB_STEP: Step %s asked for by process %d, not by its starter %d; answered as unknown.\n",
                     step_id.data(), peer_pid, starter);
        }
    }
    stream->encode();
    int flag = found;
    const bool sent = stream->route(flag) && stream->endofrecord(TRUE);
    if (!sent) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing step %s.\n", fn, step_id.data());
    // s cannot be null here, since found becomes 1 only after the step was located. The step stays
    // locked until the acknowledgement has been read or has failed.
    if (sent && found == 1) {
        s->lock(fn, __LINE__);
        stream->routeFlag(SendJobStepRoute);
        int level = s->level();
        Element* e = s->job();
        bool routed = false;
        {
            // The braces end the machine lock before the wait for the acknowledgement, so a slow
            // starter does not hold up users of the machine.
            StartdMachine::RouteLock machine(fn);
            routed = stream->route(level) && e != nullptr && stream->route(e);
        }
        if (routed && stream->endofrecord(TRUE)) {
            stream->decode();
            int answer = 0;
            stream->skiprecord();
            // Without an answer the step is not marked as sent, but status_ is left alone.
            if (stream->route(answer)) {
                s->stepSent();
                dprintfx(D_FULLDEBUG, "%s: STEP_SENT is set for step %s, flags 0x%x.\n", fn, step_id.data(), s->getFlags());
            } else {
                dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", fn,
                         step_id.data(), errno);
            }
        } else {
            dprintfx(D_ALWAYS, "%s: Cannot send job to Starter for step %s, errno = %d\n", fn, step_id.data(), errno);
            status_ = 0;
        }
        s->unlock(fn, __LINE__);
    }
    if (!sent) status_ = 0;
    if (s != nullptr) StartdStep::relRef(s, fn, __LINE__);
}
