#include "startd/SendJobOutboundTransaction.h"

#include <cerrno>

#include "fwork/AllCommands.h"
#include "job/Job.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "thread/Semaphore.h"
#include "util/dprintf.h"

SendJobOutboundTransaction::SendJobOutboundTransaction(StartdStep* s, Semaphore* sync)
    : StartdOutboundTransaction(SendJobStepCmd, SockStream, s), synchronize(sync) {}

SendJobOutboundTransaction::~SendJobOutboundTransaction() {
    if (synchronize != nullptr) synchronize->v();
    synchronize = nullptr;
}

void SendJobOutboundTransaction::do_command() {
    static const char* fn = "virtual void SendJobOutboundTransaction::do_command()";
    static const char* who = "SendJobOutboundTransaction:";
    if (stream == nullptr || step == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s Could not send transaction to starter, errno=%d.\n", who, errno);
        status_ = 0;
        return;
    }
    stream->decode();
    stream->routeFlag(StarterAnswerRoute);
    Element* e = nullptr;
    Job* received = nullptr;
    if (Element::route_decode(*stream, e)) received = dynamic_cast<Job*>(e);
    StartdStep* fetched = nullptr;
    if (received != nullptr) {
        JobStep::cursor_t link = nullptr;
        fetched = dynamic_cast<StartdStep*>(received->getFirstJobStep(link));
    }
    if (fetched == nullptr) {
        // Not a job, or a job without a step of ours: nothing to enter.
        if (e != nullptr) Element::discard(e);
        dprintfx(D_ALWAYS, "%s Could not receive job from starter. errno=%d.\n", who, errno);
        status_ = 0;
        return;
    }
    job = received;
    int pid = -1;
    if (!stream->route(pid)) pid = -1;
    stream->skiprecord();
    fetched->pid(pid);

    step->lock(fn, __LINE__);
    step->detachFiles();
    step->unlock(fn, __LINE__);

    StartdStep::getRef(fetched, fn, __LINE__);
    fetched->orphanedStarter(true);
    if (Startd::theStartd != nullptr) Startd::theStartd->Starters.insertStep(fetched);
    StartdStep::relRef(fetched, fn, __LINE__);
}

int SendJobOutboundTransaction::reInit(int) {
    if (Startd::theStartd != nullptr && step != nullptr) Startd::theStartd->Starters.insertReconStep(step);
    return DEQUEUE;
}
