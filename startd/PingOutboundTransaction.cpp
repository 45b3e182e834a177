/*
 * Asks a starter for a sign of life and then follows one of two paths. When do_command gets an
 * answer, statusAgain processes the step's status; reInit handles a ping that failed, by starting
 * recovery unless the step is terminated or already has a recovery starter. Both paths look at the
 * shutdown flag under the shared shutdown lock.
 */
#include "startd/PingOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "thread/Semaphore.h"

PingOutboundTransaction::PingOutboundTransaction(StartdStep* s, Semaphore* sync)
    : StartdOutboundTransaction(PingCmd, SockStream, s), synchronize(sync) {}

PingOutboundTransaction::~PingOutboundTransaction() {
    // Done in the destructor so that a waiter is released whichever way the ping ended.
    if (synchronize != nullptr) synchronize->v();
    synchronize = nullptr;
}

void PingOutboundTransaction::statusAgain() {
    static const char* fn = "virtual void PingOutboundTransaction::do_command()";
    step->HStatusLock(fn);
    int rc = step->reCollectHierStatus();
    step->HStatusUnLock(fn);
    // Only a result of 0 from the hierarchical pass leads to the node's own status. The first lock
    // is given up before the second is taken, so the two are not nested here.
    if (rc == 0) {
        step->statusLock(fn);
        step->processStatus();
        step->statusUnLock(fn);
    }
}

void PingOutboundTransaction::do_command() {
    static const char* fn = "virtual void PingOutboundTransaction::do_command()";
    if (stream == nullptr || step == nullptr) {
        status_ = 0;
        return;
    }
    stream->encode();
    if (!stream->endofrecord(TRUE)) {
        status_ = 0;
        return;
    }
    int answer = -1;
    // Only the arrival of an int matters; its value is not looked at.
    if (!receive_ack(answer)) {
        status_ = 0;
        return;
    }
    Startd* d = Startd::theStartd;
    bool running = true;
    if (d != nullptr) {
        // The flag is read and the active count raised under one hold of the lock, so the count
        // goes up only if no shutdown was seen.
        d->shutdownShareLock(fn);
        running = !d->shutting_down.load();
        if (running) d->Starters.incrShutdownActiveCount();
        d->shutdownUnLock(fn);
    }
    if (running) statusAgain();
}

int PingOutboundTransaction::reInit(int) {
    static const char* fn = "virtual int PingOutboundTransaction::reInit(int)";
    if (step == nullptr) return DEQUEUE;
    // A terminated step needs no new starter, only its status processed.
    if (step->isTerminated()) {
        statusAgain();
        return DEQUEUE;
    }
    step->lockRead(fn, __LINE__);
    const bool recovering = step->isFlagSet(StartdStep::STEP_FLAG_RECOVERY_STARTER);
    step->unlock(fn, __LINE__);
    if (recovering) return DEQUEUE;
    Startd* d = Startd::theStartd;
    if (d != nullptr) d->shutdownShareLock(fn);
    // Starts at 1 so that a recovery skipped because of shutdown is not reported as one that
    // failed to start.
    int recovered = 1;
    if (d == nullptr || !d->shutting_down.load()) {
        step->lock(fn, __LINE__);
        recovered = step->recover_starter();
        step->unlock(fn, __LINE__);
    }
    if (d != nullptr) d->shutdownUnLock(fn);
    // Called after both the step lock and the shutdown lock are released.
    step->releaseRetiredStarterQueue();
    if (recovered <= 0) step->recoveryNotStarted();
    return DEQUEUE;
}
