/*
 * Answers another startd's request for a step: reads the step id, acknowledges it with 0, then
 * sends the step's job and its place in the tree. The order of the routes mirrors what
 * StartdSendMigrationDataOutboundTransaction::do_command reads, so both must change together.
 * getEntry hands over a reference, which each path after a found step gives back with relRef.
 */
#include "startd/StartdSendMigrationDataInboundTransaction.h"

#include <cerrno>

#include "job/Job.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdSendMigrationDataOutboundTransaction.h"
#include "startd/StartdStep.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

StartdSendMigrationDataInboundTransaction::~StartdSendMigrationDataInboundTransaction() = default;

void StartdSendMigrationDataInboundTransaction::do_command() {
    static const char* fn = "virtual void StartdSendMigrationDataInboundTransaction::do_command()";
    stream->routeFlag(StartdSendMigrationDataOutboundTransaction::MigrationDataRoute);
    stream->decode();
    string step_id;
    if (!stream->route(step_id) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS, "%s: Can not receive step id from Startd, errno = %d.\n", fn, errno);
        status_ = 0;
        return;
    }
    dprintfx(D_CKPT, "%s: Received request for data for step %s\n", fn, step_id.data());
    Startd* d = Startd::theStartd;
    StartdStep* s = d != nullptr ? d->Starters.getEntry(step_id) : nullptr;
    if (s == nullptr || s->isTerminated()) {
        if (s == nullptr)
            dprintfx(D_ALWAYS, "%s: Unable to locate job data for step %s.\n", fn, step_id.data());
        else
            dprintfx(D_ALWAYS, "%s: Step %s has been terminated.\n", fn, step_id.data());
        dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing step %s.\n", fn, step_id.data());
        if (s != nullptr) StartdStep::relRef(s, fn, __LINE__);
        return;
    }
    stream->encode();
    // The requester goes on only after 0 and gives up on another value.
    int ack = 0;
    if (!stream->route(ack) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing step %s.\n", fn, step_id.data());
        status_ = 0;
        StartdStep::relRef(s, fn, __LINE__);
        return;
    }
    // Held until the last field is sent, so that nobody who takes this lock can change the job or
    // the tree fields halfway.
    s->lock(fn, __LINE__);
    Element* e = s->job();
    bool sent = false;
    {
        // Covers just the encoding of the job and is dropped before the tree fields go out.
        StartdMachine::RouteLock machine(fn);
        sent = e != nullptr && stream->route(e);
    }
    if (!sent) {
        dprintfx(D_ALWAYS, "%s: Cannot send job to Startd for step %s, errno = %d.\n", fn, step_id.data(), errno);
        status_ = 0;
    } else {
        dprintfx(D_CKPT, "%s: Sent job object of step %s successfully.\n", fn, step_id.data());
        string parent = s->parentNode();
        int level = s->level();
        // The job and these three fields share one record, so the record ends only after the
        // level.
        if (!stream->route(parent) || !stream->route(s->allChildren()) || !stream->route(level) ||
            !stream->endofrecord(TRUE))
            status_ = 0;
    }
    s->unlock(fn, __LINE__);
    StartdStep::relRef(s, fn, __LINE__);
}
