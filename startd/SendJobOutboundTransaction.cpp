/*
 * Fetches a job and a process id from a running starter, marks the step as having an orphaned
 * starter and inserts it into the starter table. If the exchange fails, status_ is cleared, and
 * reInit hands the step this object was made with to insertReconStep instead. The destructor posts
 * the semaphore whichever way the exchange ended, so a waiter is released on failure too.
 */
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
    : StartdOutboundTransaction(SendJobStepCmd, SockStream, s), synchronize(sync) {
    origin(QV_XactStartd);
    destination(QV_XactStarter);
}

SendJobOutboundTransaction::SendJobOutboundTransaction(StartdStep* s, std::shared_ptr<Semaphore> sync)
    : SendJobOutboundTransaction(s, sync.get()) {
    // The delegated constructor has stored the raw pointer; shared_ keeps the semaphore alive
    // until the destructor's body has posted it.
    shared_ = std::move(sync);
}

SendJobOutboundTransaction::~SendJobOutboundTransaction() {
    if (synchronize != nullptr) synchronize->v();
    if (job != nullptr) job->rel_ref(__PRETTY_FUNCTION__);
}

void SendJobOutboundTransaction::do_command() {
    static const char* fn = "virtual void SendJobOutboundTransaction::do_command()";
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s Could not send transaction to starter, errno=%d.\n", "SendJobOutboundTransaction:",
                 errno);
        status_ = 0;
        return;
    }
    stream->decode();
    stream->routeFlag(SendJobRoute);
    auto* received = new Job;
    Element* e = received;
    if (!Element::route_decode(*stream, e)) {
        delete received;
        dprintfx(D_ALWAYS, "%s Could not receive job from starter. errno=%d.\n", "SendJobOutboundTransaction:", errno);
        status_ = 0;
        return;
    }
    job = received;
    // The destructor gives this reference back.
    job->get_ref(fn);
    JobStep::cursor_t c = nullptr;
    auto* fetched = dynamic_cast<StartdStep*>(job->getFirstJobStep(c));
    if (fetched == nullptr) {
        dprintfx(D_ALWAYS, "%s Could not receive job from starter. errno=%d.\n", "SendJobOutboundTransaction:", errno);
        status_ = 0;
        return;
    }
    int pid = -1;
    // A pid that cannot be read does not fail the command: the step is entered with -1.
    if (!stream->route(pid)) pid = -1;
    fetched->pid(pid);
    step->lock(fn, __LINE__);
    step->detachFiles();
    step->unlock(fn, __LINE__);
    // Holds the fetched step while it is marked and inserted, independently of the job's own
    // reference.
    StartdStep::getRef(fetched, fn, __LINE__);
    fetched->orphanedStarter(true);
    if (Startd* d = Startd::theStartd) d->Starters.insertStep(fetched);
    StartdStep::relRef(fetched, fn, __LINE__);
}

int SendJobOutboundTransaction::reInit(int) {
    if (Startd* d = Startd::theStartd) d->Starters.insertReconStep(step);
    return DEQUEUE;
}
