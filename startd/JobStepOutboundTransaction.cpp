#include "startd/JobStepOutboundTransaction.h"

#include <cerrno>

#include "fwork/AllCommands.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "util/dprintf.h"

JobStepOutboundTransaction::JobStepOutboundTransaction(StartdStep* s)
    : StartdOutboundTransaction(JobStepCmd, SockStream, s) {
    origin(4);
    destination(5);
}

JobStepOutboundTransaction::~JobStepOutboundTransaction() = default;

void JobStepOutboundTransaction::do_command() {
    static const char* fn = "virtual void JobStepOutboundTransaction::do_command()";
    if (stream == nullptr || step == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    step->lock(fn, __LINE__);
    stream->routeFlag(StarterRoute);
    int level = step->level();
    Element* job = step->job();
    int ok = 0;
    {
        StartdMachine::RouteLock machine(fn);
        ok = stream->route(level) && job != nullptr && stream->route(job);
    }
    ok = ok && stream->endofrecord(TRUE);
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: Cannot send job to Starter for step %s, errno = %d\n", fn, step->id().data(), errno);
        status_ = 0;
    } else {
        int ack = 0;
        if (!receive_ack(ack)) {
            dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", fn,
                     step->id().data(), errno);
            status_ = 0;
        } else {
            step->addFlag(StartdStep::STEP_FLAG_STEP_SENT);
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
