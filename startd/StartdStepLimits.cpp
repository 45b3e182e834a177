// A step's limits on its primary node: the wall-clock timers and their
// waiting threads, the CPU limit check, what an exceeded limit does, and the
// checkpoint time and interval timers.
#include <atomic>
#include <cassert>
#include <climits>
#include <cstdint>
#include <ctime>
#include <memory>
#include <utility>

#include "api/common/CkptOrderOutboundTransaction.h"
#include "api/common/ZelmarCkptParms.h"
#include "config/QvConfigReader.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "job/Credential.h"
#include "job/DispatchUsage.h"
#include "startd/JobLimitOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/StepLimitOutboundTransaction.h"
#include "thread/Event.h"
#include "thread/Thread.h"
#include "thread/Timer.h"
#include "util/dprintf.h"

// One armed wall-clock limit. The step and its waiting thread share it through a shared_ptr, so
// that either may finish first and the timer still has a live object behind it.
struct StartdStep::WallClock {
    Timer timer;
    // What the timer posts when it expires and what the thread waits on. The step also keeps this
    // event for its next clock of the same kind.
    std::shared_ptr<Event> event;
    // Set by the step's end before it posts the event: a post that a reset
    // swallowed is not missed.
    std::atomic<bool> ended{false};
};

namespace {

// The kinds are passed on as the first argument of StepLimitOutboundTransaction, so the values are
// part of what is sent and must not be renumbered on their own.
constexpr int KindHard = 2;
constexpr int KindSoft = 3;
// The largest 64-bit value stands for no CPU limit; active() leaves it out.
constexpr int64_t Unlimited = INT64_MAX;

// What the waiting thread needs; it owns this.
struct WallClockWait {
    // Usable only until the thread gives back the reference taken for it; it is set to null
    // straight after.
    StartdStep* step;
    std::shared_ptr<StartdStep::WallClock> clock;
    int kind;
    // A copy, because the thread goes on logging and reporting the step by name after it has let
    // go of the step.
    string step_id;
};

// now + seconds, 2147483647 where the sum leaves 32 bits.
int later(int64_t seconds) {
    // The sum is made in 64 bits so that it can be compared before it is narrowed. If now is
    // 1700000000, a limit of 500000000 seconds gives 2200000000, which is above 2147483647, so the
    // latter is returned.
    const int64_t t = static_cast<int64_t>(time(nullptr)) + seconds;
    return t > INT_MAX || t < time(nullptr) ? INT_MAX : static_cast<int>(t);
}

// Clamps to the 32-bit range where a plain cast could change the value or its sign: 2147484000
// becomes 2147483647.
int32_t i64toi32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// A limit counts only from 1 up to one below Unlimited; 0, negative values and Unlimited itself
// mean there is nothing to check.
bool active(int64_t limit) { return limit >= 1 && limit <= Unlimited - 1; }

}  // namespace

// These are pointers to functions that read the configuration at each call, so a changed setting
// takes effect at the next startCkptInterval. The fallbacks are 900 and 7200 seconds.
int (*StartdStep::minCkptInterval)() = [] { return QvConfigReader::getInt("MIN_CKPT_INTERVAL", 900); };
int (*StartdStep::maxCkptInterval)() = [] { return QvConfigReader::getInt("MAX_CKPT_INTERVAL", 7200); };

// ---- wall clock

bool StartdStep::wallClockToArm() {
    // -1 marks a wall-clock limit that is not set. The result is true while a limit that is set
    // has no clock, which tells the caller that another setupWallClock call has work to do.
    const QvLimit& w = getStepVars().wallClockLimit;
    std::lock_guard<std::mutex> g(wall_clock_events_lock_);
    return (w.soft != -1 && !soft_wall_clock_) || (w.hard != -1 && !hard_wall_clock_);
}

// Arms one clock per call, the soft one first, and starts a thread that waits on it. A step with
// both limits needs two calls. It returns 0 if there was nothing to arm, and otherwise what
// Thread::start returned, where a negative value is a failure.
int StartdStep::setupWallClock() {
    static const char* fn = "int StartdStep::setupWallClock()";
    const QvLimit& w = getStepVars().wallClockLimit;
    auto wait = std::make_unique<WallClockWait>();
    {
        std::lock_guard<std::mutex> g(wall_clock_events_lock_);
        int64_t seconds;
        if (w.soft != -1 && !soft_wall_clock_) {
            soft_wall_clock_ = std::make_shared<WallClock>();
            // The event is made once and reused when the limit is armed again; the clock around it
            // is new each time, and so is its ended flag.
            if (!soft_wall_clock_event_) soft_wall_clock_event_ = std::make_shared<Event>();
            soft_wall_clock_->event = soft_wall_clock_event_;
            wait->clock = soft_wall_clock_;
            wait->kind = KindSoft;
            seconds = w.soft;
            dprintfx(D_REFCOUNT, "getting  ref count on step for waitForWallClock \n");
        } else if (w.hard != -1 && !hard_wall_clock_) {
            hard_wall_clock_ = std::make_shared<WallClock>();
            if (!hard_wall_clock_event_) hard_wall_clock_event_ = std::make_shared<Event>();
            hard_wall_clock_->event = hard_wall_clock_event_;
            wait->clock = hard_wall_clock_;
            wait->kind = KindHard;
            seconds = w.hard;
            dprintfx(D_REFCOUNT, "getting  ref count on step for wait for wallclock limit\n");
        } else {
            return 0;
        }
        // The timer takes milliseconds. The test is made by division before the multiplication,
        // since a product beyond 64 bits would already have overflowed.
        const int64_t ms = seconds > INT64_MAX / 1000 ? INT64_MAX : seconds * 1000;
        // The timer gets a bare pointer to the event; the clock's own shared_ptr keeps that event
        // alive for it.
        wait->clock->timer.enable(static_cast<long>(ms), wait->clock->event.get());
    }
    wait->step_id = id();
    wait->step = this;
    // The thread copies what it needs at once; the reference covers its start.
    getRef(this, fn, __LINE__);
    // Ownership of the argument passes to the thread. If the start fails, nobody will pick it up,
    // so the argument and the reference are both given back below.
    WallClockWait* arg = wait.release();
    const int rc = Thread::start(Thread::default_attrs, &StartdStep::waitForWallClock, arg, Thread::UNCONTROLLED_THREAD,
                                 "StartdStep::waitForWallClock");
    if (rc < 0) {
        relRef(this, fn, __LINE__);
        delete arg;
    }
    return rc;
}

// Body of the waiting thread. It takes over its argument, copies the step id and releases the step
// at once, so a long limit does not keep a finished step in memory. From then on it works with the
// shared clock alone and ends when endWallClocks tells it to.
void StartdStep::waitForWallClock(void* p) {
    std::unique_ptr<WallClockWait> w(static_cast<WallClockWait*>(p));
    assert(w->clock && w->clock->event);
    const string id = w->step_id;
    relRef(w->step, "static void StartdStep::waitForWallClock(void*)", __LINE__);
    w->step = nullptr;
    dprintfx(D_REFCOUNT, "releasing  ref count on step for waitForWallClock \n");
    const char* prefix = dprintf_command();
    const bool soft = w->kind == KindSoft;
    dprintfx(D_ALWAYS, "%s: Waiting on %s limit\n", prefix, soft ? "soft" : "hard");
    Event& e = *w->clock->event;
    // Expiry does not end the loop: after code 0 has been reported the thread waits again, and
    // leaves on a positive code or the ended flag. A negative code is neither reported nor a
    // reason to stop.
    for (;;) {
        const int code = e.wait();
        if (code > 0 || w->clock->ended.load()) break;
        e.reset(0);
        // The flag is read again because the reset may have wiped out the final post.
        // endWallClocks sets the flag before it posts, so either the flag is seen here or the post
        // comes after the reset and wakes the next wait.
        if (w->clock->ended.load()) break;
        if (code == 0) {
            // Without a Startd object the excess is only logged. The transaction carries the id
            // and not the step, which may be gone by now.
            if (Startd* sd = Startd::theStartd) sd->queueNegotiator(new StepLimitOutboundTransaction(w->kind, id));
            dprintfx(D_FILTER, "%s: %s exceeded for step %s\n", prefix,
                     w->kind == KindSoft   ? "WALL_CLOCK_LIMIT_SOFT"
                     : w->kind == KindHard ? "WALL_CLOCK_LIMIT_HARD"
                                           : "Unknown",
                     id.data());
        }
    }
    dprintfx(D_ALWAYS, "%s: %s timer for step %s is being deleted\n", prefix,
             soft ? "WALL_CLOCK_LIMIT_SOFT" : "WALL_CLOCK_LIMIT_HARD", id.data());
    w->clock->timer.cancel();
}

// Ends both clocks. They are moved out under the lock, so from then on the step counts as having
// none, and a second call finds nothing to do. The events stay with the step for later clocks.
void StartdStep::endWallClocks() {
    std::shared_ptr<WallClock> clocks[2];
    {
        std::lock_guard<std::mutex> g(wall_clock_events_lock_);
        clocks[0] = std::move(soft_wall_clock_);
        clocks[1] = std::move(hard_wall_clock_);
    }
    for (auto& c : clocks) {
        if (!c) continue;
        // The order matters: the timer is cancelled first, then the flag is set, and the post
        // comes last. Posting before the flag would let the thread reset the event, find the flag
        // unset and wait again with no further post to come.
        c->timer.cancel();
        c->ended.store(true);
        c->event->do_post(1);
    }
}

// Gives null when that limit has no clock. The lock covers the lookup alone and the pointer
// carries no ownership, so it is good only for as long as the clock itself is held elsewhere.
Timer* StartdStep::wallClockTimer(bool hard) {
    std::lock_guard<std::mutex> g(wall_clock_events_lock_);
    const std::shared_ptr<WallClock>& c = hard ? hard_wall_clock_ : soft_wall_clock_;
    return c ? &c->timer : nullptr;
}

// Changes the hard limit, the soft limit or both by inc_sec, as the flags ask, and moves the
// running timers along. Nodes other than the primary do nothing, as the limits are kept there.
void StartdStep::adjustWallClock(int64_t inc_sec, int inc_hard, int inc_soft) {
    dprintfx(D_ALWAYS, "Calling StartdStep::adjustWallClock: inc_sec=%lld, inc_hard=%d, inc_soft=%d.\n",
             static_cast<long long>(inc_sec), inc_hard, inc_soft);
    if (!isPrimaryNode()) return;
    QvLimit& w = getStepVars().wallClockLimit;
    struct Which {
        int flag;
        // A reference into the step's variables, so the assignment in the loop changes the stored
        // limit and not a copy.
        int64_t& limit;
        bool hard;
        const char* text;
        const char* name;
    } which[] = {{inc_hard, w.hard, true, "Hard", "_hard_wall_clock_timer"},
                 {inc_soft, w.soft, false, "Soft", "_soft_wall_clock_timer"}};
    for (Which& x : which) {
        if (x.flag == 0) continue;
        const int64_t old = x.limit;
        // The new limit is clamped, so it may grow by less than was asked. From 2147483000, an
        // increment of 1000 stops at 2147483647, and the timer is then moved by 647.
        x.limit = i64toi32(old + inc_sec);
        dprintfx(D_ALWAYS, "Current %s Wall Clock Limit: old:  %lld sec. new: %lld sec.\n", x.text,
                 static_cast<long long>(old), static_cast<long long>(x.limit));
        // Held across the test and the adjustment, so endWallClocks cannot take the clock away
        // between them.
        std::lock_guard<std::mutex> g(wall_clock_events_lock_);
        const std::shared_ptr<WallClock>& c = x.hard ? hard_wall_clock_ : soft_wall_clock_;
        // The limit has been changed by this point whatever the timer does. The message in the
        // other branch also appears for a limit that has no clock.
        if (c && c->timer.remaining() >= 1) {
            // By what the limit grew: a limit keeps to 32 bits, and so does the
            // timer (a larger increment overflowed the clock's nanoseconds).
            const int64_t grown = x.limit - old;
            c->timer.adjust(static_cast<long>(grown));
            dprintfx(D_ALWAYS, "%s prolonged by %lld sec.\n", x.name, static_cast<long long>(grown));
        } else {
            dprintfx(D_ALWAYS, "%s is already expired.\n", x.name);
        }
    }
}

// Suspends or resumes both timers and returns the wall-clock seconds used so far. A timer counts
// towards the result only if this call changed its state to the one wanted; if none did, the
// result is 0. With a limit of 3600 and 3000 seconds remaining, the result is 600. When both
// change, the hard clock comes last and its value is returned.
int StartdStep::wallClockTimerState(bool suspend) {
    const QvLimit& w = getStepVars().wallClockLimit;
    std::lock_guard<std::mutex> g(wall_clock_events_lock_);
    int64_t used = 0;
    struct Which {
        const std::shared_ptr<WallClock>& c;
        int64_t limit;
    } which[] = {{soft_wall_clock_, w.soft}, {hard_wall_clock_, w.hard}};
    for (const Which& x : which) {
        if (!x.c) continue;
        const int before = x.c->timer.status();
        const int after = suspend ? x.c->timer.suspend() : x.c->timer.resume();
        if (after != before && after == (suspend ? Timer::SUSPENDED : Timer::TIMER_ACTIVE))
            used = x.limit - x.c->timer.remaining();
    }
    return static_cast<int>(used);
}

// Stops the clocks without ending them: the threads keep waiting and monitorWallClock lets the
// time run on.
int StartdStep::ignoreWallClock() { return wallClockTimerState(true); }
int StartdStep::monitorWallClock() { return wallClockTimerState(false); }

// ---- CPU limits

bool StartdStep::jobLimits() { return active(hard_cpu_step_limit) || active(soft_cpu_step_limit); }

// Compares the CPU time used so far with the hard and then the soft step limit. Without usage data
// there is nothing to compare.
void StartdStep::job_limit_check() {
    if (_dispatch_usage == nullptr) return;
    const rusage64& u = _dispatch_usage->stepRusage().usage();
    int64_t used = u.ru_utime.tv_sec + u.ru_stime.tv_sec;
    // User and system microseconds are added up, and a full second from them is carried over. For
    // 10 s 600000 and 5 s 500000 the seconds make 15, the microseconds 1100000, so 16 are counted.
    // Checkpoint time is added on top.
    if (u.ru_utime.tv_usec + u.ru_stime.tv_usec > 999999) ++used;
    used += _dispatch_usage->stepRusage().ckptTime();
    if (!(Flags & STEP_FLAG_HARD_CPU_LIMIT) && active(hard_cpu_step_limit) && hard_cpu_step_limit <= used) {
        // The flag makes each limit act once per step. It is set before redline_cpu because that
        // method can release the step's lock for a while, and another check in that gap must not
        // act again.
        Flags |= STEP_FLAG_HARD_CPU_LIMIT;
        redline_cpu(0, "task cpu hard", hard_cpu_step_limit, getStepVars().stepCpuLimit);
    }
    if (!(Flags & STEP_FLAG_SOFT_CPU_LIMIT) && active(soft_cpu_step_limit) && soft_cpu_step_limit <= used) {
        Flags |= STEP_FLAG_SOFT_CPU_LIMIT;
        redline_cpu(1, "task cpu soft", soft_cpu_step_limit, getStepVars().stepCpuLimit);
    }
}

// Acts on an exceeded limit. With no starter process the step is marked REMOVED and its status
// processed; type 5 sends a checkpoint order to the step's master, and other types queue a
// JobLimitOutboundTransaction on the local machine. Types 0 and 2 also flag the step as killed.
void StartdStep::redline_cpu(int limit_type, const char* limit_name, int64_t limit_value, QvLimit& limit) {
    static const char* fn = "void StartdStep::redline_cpu(int, char*, long int, QvLimit&)";
    dprintfx(D_ALWAYS, "startd: Children of starter %d exceeded the %s limit of %lld\n", StarterPid.load(), limit_name,
             static_cast<long long>(limit_value));
    if (StarterPid.load() <= 0) {
        dprintfx(D_ALWAYS, "redline_cpu: no starter process active for step %s.\n", id().data());
        if (!isTerminated() && _status != nullptr) _status->state(Status::STATE_REMOVED);
        // The caller must hold the step's lock. It is dropped before the status lock is taken and
        // the status processed, and it is taken again before the return. The step may have changed
        // in between, so callers should not rely on values read earlier.
        unlock(fn, __LINE__);
        statusLock(fn);
        processStatus();
        statusUnLock(fn);
        Startd::forceUpdate();
        lock(fn, __LINE__);
        return;
    }
    // The usage is recorded before the limit is acted on, so the snapshot shows what the step had
    // used at that moment.
    save_usage();
    if (limit_type == 0 || limit_type == 2) Flags |= STEP_FLAG_KILLED;
    if (limit_type == 5) {
        auto* p = new ZelmarCkptParms(CMD_FROM_STARTD);
        p->type = CkptParms::CKPT_ABORT;
        p->jobId = zelmarJobID();
        if (job() != nullptr) p->credential(job()->credential());
        p->stepId = id();
        p->requestingMachine = HostResolver::localName();
        p->port = -1;
        p->softLimitExceeded = 1;
        const string& master = zelmarNvxHostname();
        // The order holds the parameters from here on.
        auto* t = new CkptOrderOutboundTransaction(p);
        Machine* m = Machine::get_machine(master.data());
        if (m != nullptr) {
            m->queueStreamMaster(t);
        } else {
            // No machine took the order, so one reference is taken and dropped to let it go
            // together with its parameters.
            t->get_ref(nullptr);
            t->rel_ref(nullptr);
        }
        dprintfx(D_ALWAYS, "Sending CKPT_ABORT order for step %s to master on %s.\n", id().data(), master.data());
        return;
    }
    enQueue(new JobLimitOutboundTransaction(this, limit_type, limit), StartdMachine::local());
}

// Copies the step's and the starter's usage, with their checkpoint times, into a snapshot. The
// snapshot object is created on the first call and overwritten by later ones.
void StartdStep::save_usage() {
    if (_dispatch_usage == nullptr) return;
    if (_usage_snapshot == nullptr) _usage_snapshot = new DispatchUsage;
    for (auto [to, from] : {std::pair{&_usage_snapshot->stepRusage(), &_dispatch_usage->stepRusage()},
                            std::pair{&_usage_snapshot->starterRusage(), &_dispatch_usage->starterRusage()}}) {
        to->usage() = from->usage();
        to->ckptTime(from->ckptTime());
    }
}

int StartdStep::can_checkpoint_with_preemption(int) { return 2; }


// ---- checkpoint time limits

void StartdStep::startCkptTimers() {
    // Sets the deadlines as absolute times before the job is queued, so the queue finds them in
    // place. A soft limit counts only if it is below the hard one: with 300 and 600 both are
    // queued, with 600 and 600 only the hard one. A soft time of 0 means that no soft timer runs.
    Startd* d = Startd::theStartd;
    const int64_t hard = current_ckpt_time_limit.hard, soft = current_ckpt_time_limit.soft;
    ckpt_hard_limit_time = later(hard);
    if (d != nullptr) d->Starters.enqueueHardCkptLimit(job());
    dprintfx(D_CKPT, "%s Timer for hard checkpoint time limit started, hard limit = %d.\n", id().data(),
             static_cast<int>(hard));
    ckpt_soft_limit_time = 0;
    if (soft < hard) {
        ckpt_soft_limit_time = later(soft);
        if (d != nullptr) d->Starters.enqueueSoftCkptLimit(job());
        dprintfx(D_CKPT, "%s Timer for soft checkpoint time limit started, soft limit = %d.\n", id().data(),
                 static_cast<int>(soft));
    }
}

void StartdStep::stopCkptTimers() {
    Startd* d = Startd::theStartd;
    if (d != nullptr) d->Starters.dequeueHardCkptLimit(job());
    dprintfx(D_CKPT, "Step %s removed from ckpt hard limit queue.\n", id().data());
    if (ckpt_soft_limit_time > 0) {
        if (d != nullptr) d->Starters.dequeueSoftCkptLimit(job());
        dprintfx(D_CKPT, "Step %s removed from ckpt soft limit queue.\n", id().data());
    }
    // Zero marks the timers as not started, which makes resumeCkptTimers begin anew. The current
    // limits are taken again from the step's variables, undoing changes made for the last
    // checkpoint.
    ckpt_hard_limit_time = ckpt_soft_limit_time = 0;
    current_ckpt_time_limit.copyValues(getStepVars().ckptTimeLimit);
}

// Keeps the seconds that were left and takes the job off the queues. The old deadlines stay
// nonzero on purpose: they tell resumeCkptTimers which timers were running. A deadline 60 seconds
// away leaves 60, and a resume at time T sets it to T + 60.
void StartdStep::suspendCkptTimers() {
    Startd* d = Startd::theStartd;
    const int now = static_cast<int>(time(nullptr));
    if (ckpt_hard_limit_time > 0) {
        if (d != nullptr) d->Starters.dequeueHardCkptLimit(job());
        ckpt_hard_limit_left = ckpt_hard_limit_time - now;
        dprintfx(D_CKPT, "Ckpt hard limit timer suspended for step %s, hard limit left = %d.\n", id().data(),
                 ckpt_hard_limit_left);
    }
    if (ckpt_soft_limit_time > 0) {
        if (d != nullptr) d->Starters.dequeueSoftCkptLimit(job());
        ckpt_soft_limit_left = ckpt_soft_limit_time - now;
        dprintfx(D_CKPT, "Ckpt soft limit timer suspended for step %s, soft limit left = %d.\n", id().data(),
                 ckpt_soft_limit_left);
    }
}

void StartdStep::resumeCkptTimers() {
    Startd* d = Startd::theStartd;
    // The timers were never started, or were stopped since, so there is no remainder to go on with
    // and the full limits apply.
    if (ckpt_hard_limit_time == 0) {
        startCkptTimers();
        return;
    }
    ckpt_hard_limit_time = later(ckpt_hard_limit_left);
    if (d != nullptr) d->Starters.enqueueHardCkptLimit(job());
    dprintfx(D_CKPT, "Ckpt hard limit timer resumed for step %s, hard limit left = %d.\n", id().data(),
             ckpt_hard_limit_left);
    if (ckpt_soft_limit_time > 0) {
        ckpt_soft_limit_time = later(ckpt_soft_limit_left);
        if (d != nullptr) d->Starters.enqueueSoftCkptLimit(job());
        dprintfx(D_CKPT, "Ckpt soft limit timer resumed for step %s, soft limit left = %d.\n", id().data(),
                 ckpt_soft_limit_left);
    }
}

// ---- checkpoint interval

void StartdStep::startCkptInterval() {
    // Queues the job for its next periodic checkpoint. A configured interval is used as it is;
    // otherwise the interval starts at the minimum and doubles up to the maximum.
    if (getStepVars().checkpoint != StepVars::CHECKPOINT_INTERVAL) return;
    int lo, hi;
    if (getStepVars().ckptInterval >= 1) {
        lo = hi = getStepVars().ckptInterval;
    } else {
        lo = minCkptInterval();
        hi = maxCkptInterval();
    }
    // With 900 and 7200 as bounds, successive starts give 900, 1800, 3600 and 7200. The next
    // doubling to 14400 exceeds the maximum and is cut back to 7200. With a fixed 600 both bounds
    // are 600, so a doubled 1200 returns to 600. The test against INT_MAX / 2 keeps the doubling
    // from overflowing.
    if (ckpt_interval == 0) ckpt_interval = lo;
    else ckpt_interval = ckpt_interval > INT_MAX / 2 ? INT_MAX : ckpt_interval * 2;
    if (ckpt_interval > hi || ckpt_interval < lo) ckpt_interval = hi;
    ckpt_interval_time = later(ckpt_interval);
    ckpt_interval_left = ckpt_interval;
    if (Startd* d = Startd::theStartd) d->Starters.enqueueCkptInterval(job());
    dprintfx(D_CKPT, "Step %s added to ckpt interval queue, interval = %d.\n", id().data(), ckpt_interval);
}

// ckpt_interval keeps its value, so the next start goes on doubling from it.
void StartdStep::stopCkptInterval() {
    if (getStepVars().checkpoint != StepVars::CHECKPOINT_INTERVAL) return;
    if (Startd* d = Startd::theStartd) d->Starters.dequeueCkptInterval(job());
    dprintfx(D_CKPT, "Step %s removed from ckpt interval queue.\n", id().data());
}

void StartdStep::suspendCkptInterval() {
    // A deadline of 0 or less means the interval was not started, so there is nothing to suspend.
    // The deadline itself is left as it is, because resumeCkptInterval makes the same test.
    if (getStepVars().checkpoint != StepVars::CHECKPOINT_INTERVAL || ckpt_interval_time <= 0) return;
    if (Startd* d = Startd::theStartd) d->Starters.dequeueCkptInterval(job());
    ckpt_interval_left = ckpt_interval_time - static_cast<int>(time(nullptr));
    dprintfx(D_CKPT, "Ckpt interval timer suspended for step %s, interval left = %d.\n", id().data(),
             ckpt_interval_left);
}

void StartdStep::resumeCkptInterval() {
    if (getStepVars().checkpoint != StepVars::CHECKPOINT_INTERVAL || ckpt_interval_time <= 0) return;
    // Continues with the time that was left and does not double the interval, which happens only
    // in startCkptInterval.
    ckpt_interval_time = later(ckpt_interval_left);
    if (Startd* d = Startd::theStartd) d->Starters.enqueueCkptInterval(job());
    dprintfx(D_CKPT, "Ckpt interval timer resumed for step %s, interval left = %d.\n", id().data(),
             ckpt_interval_left);
}
