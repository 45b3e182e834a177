// The thread that hands nodes woken for a step that will not run back to
// the power policy check, after the SUSPEND_WAIT minutes (1 to 10; else 60 s).
#include <cstdlib>
#include <cstring>

#include <chrono>

#include "resmgr/PowerTransactions.h"
#include "resmgr/ResMgrDaemon.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/PowerClock.h"
#include "util/dprintf.h"

// strtol must consume the whole value, so "5" gives 300 while "5m", "0" and "11" all give 60.
int suspendWaitSeconds() {
    const char* v = std::getenv("SUSPEND_WAIT");
    if (v == nullptr || *v == '\0') return 60;
    char* end = nullptr;
    const long minutes = std::strtol(v, &end, 10);
    if (end == v || *end != '\0' || minutes < 1 || minutes > 10) return 60;
    return static_cast<int>(minutes) * 60;
}

void AddPowerChkList(void* arg) {
    const char* fn = "AddPowerChkList";
    dprintfx(D_FULLDEBUG, "%s: [EA]: begins.\n", fn);
    auto* job = static_cast<PowerChkListJob*>(arg);
    ResMgrDaemon* d = job->daemon;
    Vector<string> list(0, 5);
    if (job->nodes != nullptr) {
        // The names are copied so that the vector and the job can both be freed before the long
        // wait.
        for (int i = 0; i < job->nodes->size(); ++i) list.insert((*job->nodes)[i]);
        delete job->nodes;
    }
    delete job;
    const int wait = suspendWaitSeconds();
    // The daemon this thread was started for, not whichever one the global
    // names after the wait; nothing once it is ending.
    if (d->powerChkWait(wait)) {
        for (int i = 0; i < list.size(); ++i) {
            dprintfx(D_FULLDEBUG, "%s: [EA]: add %s into policy check list %d s later.\n", fn, list[i].data(), wait);
            d->addNodePolicyChkList(list[i]);
        }
    }
    dprintfx(D_FULLDEBUG, "%s: [EA]: ends.\n", fn);
    // Must stay the last use of d: once the count reaches zero, endPowerChkLists can return and
    // the daemon may go away.
    d->powerChkListEnded();
}

void ResMgrDaemon::startPowerChkList(Vector<string>* nodes) {
    {
        // The ending flag is tested and the count raised under one lock, so endPowerChkLists
        // either waits for this list or the list is never started. The method owns nodes on every
        // path.
        std::lock_guard<std::mutex> g(power_switch_lock);
        if (power_chk_ending) {
            delete nodes;
            return;
        }
        ++power_chk_lists_running;
    }
    auto* job = new PowerChkListJob{this, nodes};
    // A negative result means no thread took over the job, so the vector, the job and the count
    // are all undone here.
    if (Thread::start(Thread::default_attrs, AddPowerChkList, job, Thread::UNCONTROLLED_THREAD, "AddPowerChkList") <
        0) {
        delete nodes;
        delete job;
        powerChkListEnded();
    }
}

bool ResMgrDaemon::powerChkWait(int seconds) {
    if (PowerClock::sleepIsSet()) {
        PowerClock::sleep(seconds);
    } else {
        std::unique_lock<std::mutex> g(power_switch_lock);
        // The predicate ends the wait at once if ending was already set, and ignores spurious
        // wakeups.
        power_chk_wake.wait_for(g, std::chrono::seconds(seconds), [this] { return power_chk_ending; });
    }
    return !powerChecksEnding();
}

bool ResMgrDaemon::powerChecksEnding() {
    std::lock_guard<std::mutex> g(power_switch_lock);
    return power_chk_ending;
}

void ResMgrDaemon::powerChkListEnded() {
    std::lock_guard<std::mutex> g(power_switch_lock);
    --power_chk_lists_running;
    // Notifying with the lock still held keeps the waiter from returning before this call has
    // finished with the members.
    power_switch_done.notify_all();
}

void ResMgrDaemon::endPowerChkLists() {
    std::unique_lock<std::mutex> g(power_switch_lock);
    // Set before waiting, so no new list can raise the count again.
    power_chk_ending = true;
    power_chk_wake.notify_all();
    power_switch_done.wait(g, [this] { return power_chk_lists_running == 0; });
}
