/*
 * Looks up the monitored step at each tick and either sends its hierarchical status or, once it is
 * terminated and uninitialized, removes it and stops the timer. update_interval sets the reason
 * and the interval together under timer_lock, while the action reads the reason from an atomic
 * without that lock.
 */
#include "startd/PendingTxTimer.h"

#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "thread/LockTrace.h"
#include "util/dprintf.h"

PendingTxTimer::~PendingTxTimer() {
    // The action reads this object's members: stop it before they go.
    IntervalTimer::update_interval(0);
    // Setting the interval to 0 stops later ticks but not an action already under way, so the wait
    // must follow it.
    wait_till_inactive();
}

void PendingTxTimer::update_interval(int ms, waitType wait) {
    if (ms < 0) ms = 0;
    WRITE_LOCK(timer_lock, "pending tx interval timer");
    waitingOn_ = wait;
    // With interval 5000 and ms 5000 the timer is not armed again, so the current wait is not
    // stretched; only waitingOn_ has changed.
    if (ms != interval) {
        if (ms >= 1) {
            dprintfx(D_HIERARCHY, "Wake up pending tx timer for %s, with interval = %d.\n",
                     step_to_be_monitored_.data(), ms);
            arm_locked(ms);
        } else if (interval >= 1) {
            dprintfx(D_HIERARCHY, "Cancel pending tx timer for %s.\n", step_to_be_monitored_.data());
            arm_locked(0);
        }
    }
    RELEASE_LOCK(timer_lock, "pending tx interval timer");
}

void PendingTxTimer::destroy() {
    update_interval(0, NONE);
    wait_till_inactive();
    delete this;
}

void PendingTxTimer::IntervalAction() {
    static const char* fn = "virtual void PendingTxTimer::IntervalAction()";
    // Read once, so the whole tick acts on one reason even if update_interval stores another
    // meanwhile.
    const waitType wait = waitingOn_.load();
    dprintfx(D_HIERARCHY, "%s: Entered with waitingOn = %d.\n", fn, static_cast<int>(wait));
    Startd* d = Startd::theStartd;
    if (wait == NONE || step_to_be_monitored_.empty() || d == nullptr) {
        dprintfx(D_HIERARCHY, "%s: Exiting\n", fn);
        return;
    }
    // A copy: the step, and with it this timer, may go with the last reference.
    const string id = step_to_be_monitored_;
    dprintfx(D_ALWAYS, "%s: Monitor transactions for step %s.\n", fn, id.data());
    StartdStep* s = d->Starters.getEntry(id);
    if (s == nullptr) {
        dprintfx(D_ALWAYS, "%s: Could not find corresponding StartdStep for %s.\n", fn, id.data());
        // The second table is tried only when the first has no entry; a step found in either is
        // held until the relRef at the end.
        s = d->Starters.getHicEntry(id);
        if (s == nullptr) {
            dprintfx(D_ALWAYS, "%s: Could not find StartdStep for %s in reconstructed table.\n", fn, id.data());
            dprintfx(D_HIERARCHY, "%s: Step(%s) does not exist\n", fn, id.data());
            dprintfx(D_HIERARCHY, "%s: Exiting\n", fn);
            return;
        }
        dprintfx(D_ALWAYS, "%s: Found StartdStep for %s in reconstructed table.\n", fn, id.data());
    }
    if (wait == HIER_STATUS || wait == TERMINATING) {
        s->HStatusLock(fn);
        // With TERMINATING, any other state still sends the status and leaves the timer running
        // for another tick. NTBL_RETRY passes through without doing either.
        if (wait == TERMINATING && s->hstate() == Status::STATE_UNINITIALIZED) {
            d->Starters.removeEntry(s);
            update_interval(0, NONE);
        } else {
            s->sendHierarchicalStatus(1);
        }
        s->HStatusUnLock(fn);
    }
    dprintfx(D_HIERARCHY, "%s: Exiting\n", fn);
    // Must stay last: the step may go here and take this timer with it, so no member is read
    // afterwards.
    StartdStep::relRef(s, fn, __LINE__);
}
