/*
 * Watches whether a step stays in one state for a whole interval and, if so, has the daemon send a
 * verify command. update_interval sets state, start time and interval under timer_lock;
 * IntervalAction copies them under that lock and works on the copies. An interval of 0 turns the
 * timer off.
 */
#include "schedd/PendingStateTimer.h"

#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "util/dprintf.h"

namespace {
time_t wallClock() { return time(nullptr); }
}  // namespace

PendingStateTimer::Clock PendingStateTimer::clock = &wallClock;

PendingStateTimer::PendingStateTimer(const string& stepId) : step_to_be_monitored(stepId) {}

// Stops the timer and waits for a running IntervalAction, which would otherwise use members
// already destroyed.
PendingStateTimer::~PendingStateTimer() {
    IntervalTimer::update_interval(0);
    wait_till_inactive();
}

void PendingStateTimer::update_interval(int ms, Step::state_code state) {
    timer_lock.p();
    // Start time and state are renewed even if the interval is unchanged; only a different
    // interval arms the timer again.
    interval_start = clock();
    state_to_monitor = state;
    if (ms != interval) {
        if (ms > 0)
            dprintfx(D_DAEMON, "Wake up pending step state timer for %s, with interval = %d.\n",
                     step_to_be_monitored.c_str(), ms);
        else if (interval != 0)
            dprintfx(D_DAEMON, "Cancel pending state timer for %s.\n", step_to_be_monitored.c_str());
        arm(ms);
    }
    timer_lock.v();
}

// Called with timer_lock held. Zero disarms without a wakeup.
void PendingStateTimer::arm(int ms) {
    arm_locked(ms);
    if (ms > 0) do_wakeup();
}

Step::state_code PendingStateTimer::monitoredState() {
    timer_lock.p();
    const Step::state_code s = state_to_monitor;
    timer_lock.v();
    return s;
}

int PendingStateTimer::currentInterval() { return get_interval(); }

void PendingStateTimer::IntervalAction() {
    static const char* const fn = "virtual void PendingStateTimer::IntervalAction()";
    timer_lock.pr();
    const int ms = interval;
    const Step::state_code monitored = state_to_monitor;
    const time_t now = clock();
    const time_t started = interval_start;
    // The next elapsed time counts from this wake, even when this one turns out to be too early.
    interval_start = now;
    timer_lock.v();
    const long elapsed = static_cast<long>(now - started);
    // A disabled timer wakes once as it stops: nothing to verify then.
    if (ms == 0) return;
    // Compares whole seconds: an interval of 90500 ms gives 90, so 89 seconds is too early and 90
    // goes on to the check.
    if (elapsed < ms / 1000) {
        dprintfx(D_DAEMON, "%s: Only %d seconds have elapsed since the interval of %d.%d seconds started.\n", fn,
                 static_cast<int>(elapsed), ms / 1000, ms % 1000);
        return;
    }
    if (step_to_be_monitored.length() == 0) {
        dprintfx(D_ALWAYS, "%s: No step id is specified to be monitored.\n", fn);
        return;
    }
    RkDaemon* d = dynamic_cast<RkDaemon*>(QvNetProcess::theQvNetProcess());
    ScheddStep* ss = d != nullptr ? d->findStep(step_to_be_monitored, fn) : nullptr;
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "%s: Could not find corresponding step for %s.\n", fn, step_to_be_monitored.c_str());
        return;
    }
    // Held over comparison and command, so the state cannot change between them under this lock.
    ss->Lock(fn);
    RkStep* step = ss->step();
    dprintfx(D_DAEMON, "%s: Monitor state %s for step %s.\n", fn, Step::stateName(monitored), ss->ssid().c_str());
    if (step->state() == monitored) {
        dprintfx(D_DAEMON, "%s: Step %s remained in %s state for %d seconds. Initiating verify transaction.\n", fn,
                 ss->ssid().c_str(), Step::stateName(monitored), static_cast<int>(elapsed));
        d->sendCommands(ss, step, 55, nullptr);
    } else if (monitored == Step::STATE_UNEXPANDED) {
        // destroy() sets this state together with interval 0, so a mismatch here is logged as a
        // cancellation.
        dprintfx(D_DAEMON, "%s: The pending state interval timer is canceled for step %s.\n", fn, ss->ssid().c_str());
    } else {
        dprintfx(D_DAEMON, "%s: The current step state %s for %s has changed from %s.\n", fn, step->stateName(),
                 ss->ssid().c_str(), Step::stateName(monitored));
    }
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
}

// For timers made with new only, as it deletes the object; the caller must not hold timer_lock,
// which update_interval takes.
void PendingStateTimer::destroy() {
    update_interval(0, Step::STATE_UNEXPANDED);
    wait_till_inactive();
    delete this;
}
