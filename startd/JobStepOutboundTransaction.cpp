#include "startd/JobStepOutboundTransaction.h"

#include <cerrno>

#include "fwork/AllCommands.h"
#include "job/Job.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/dprintf.h"

JobStepOutboundTransaction::JobStepOutboundTransaction(StartdStep* s)
    : StartdOutboundTransaction(JobStepCmd, SockStream, s) {
    origin(QV_XactStartd);
    destination(QV_XactStarter);
}

JobStepOutboundTransaction::~JobStepOutboundTransaction() = default;

void JobStepOutboundTransaction::do_command() {
    static const char* fn = "virtual void JobStepOutboundTransaction::do_command()";
    stream->encode();
    step->lock(fn, __LINE__);
    stream->routeFlag(JobStepRoute);
    int level = step->level();
    Element* e = step->job();
    // The step's lock is held: routing its job must not take it again.
    if (!stream->route(level) || e == nullptr || !stream->route(e) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send job to Starter for step %s, errno = %d\n", fn, step->id().data(), errno);
        status_ = 0;
    } else {
        int ack = 0;
        stream->decode();
        if (receive_ack(ack)) {
            step->stepSent();
            dprintfx(0x20000, "%s: STEP_SENT is set for step %s, flags 0x%x.\n", fn, step->id().data(), step->getFlags());
        } else {
            dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", fn, step->id().data(),
                     errno);
            status_ = 0;
        }
    }
    step->unlock(fn, __LINE__);
}

int JobStepOutboundTransaction::reInit(int) {
    if (Startd::theStartd != nullptr && Startd::theStartd->shutting_down.load()) return DEQUEUE;
    ++retry_count;
    dprintfx(D_ALWAYS, "JobStep outbound transaction failed, retry_count=%d.\n", retry_count);
    return retry_count <= retry_max ? RETRY : DEQUEUE;
}
