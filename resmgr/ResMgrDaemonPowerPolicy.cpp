// The power policy timer queue and its threads, the time-range checks of the
// policy windows, and the one-minute policy check.
#include <set>

#include "config/MachineLock.h"
#include "config/QvMachine.h"
#include "fwork/Machine.h"
#include "resmgr/PowerPolicyChkTimer.h"
#include "resmgr/PowerPolicyManager.h"
#include "resmgr/PowerPolicyQueue.h"
#include "resmgr/PowerTransactions.h"
#include "resmgr/ResMgrDaemon.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/PowerClock.h"
#include "util/dprintf.h"

namespace {

// The cast gives null both for an unknown node and for a machine of another class, so callers must
// test the result. Each caller that gets a record calls rel_ref on it once it has finished.
QvMachine* findRecord(const string& node) { return dynamic_cast<QvMachine*>(Machine::find_machine(node.data(), 1)); }

// ctime's text (it ends the line) of a time.
string timeText(time_t t) {
    char buf[32];
    if (ctime_r(&t, buf) == nullptr) return string("\n");
    return string(buf);
}

}  // namespace

// The comparison function passed here sets the order of the queue: the earliest start time sorts
// first.
PowerPolicyQueue::PowerPolicyQueue() : TimeDelayQueueOf<PowerPolicyObject>(PowerPolicyStartTimeCompare) {}

PowerPolicyQueue::~PowerPolicyQueue() {
    // The timer is stopped and waited for before the entries are gathered, while the derived
    // object is still complete. Entries still queued at that point belong to the queue and are
    // deleted with it.
    update_interval(0);
    wait_till_inactive();
    std::vector<PowerPolicyObject*> left;
    scan([](PowerPolicyObject* e, void* out, void*) { static_cast<std::vector<PowerPolicyObject*>*>(out)->push_back(e); },
         &left, nullptr);
    // The entries were copied into a vector first, so the queue isn't changed in the middle of its
    // own scan.
    for (PowerPolicyObject* e : left) {
        dequeue(e);
        delete e;
    }
}

// Orders by start time, then by duration. Two entries that match in both compare as 0 even if
// their phases or managers differ, so a 0 doesn't mean they are the same object.
int PowerPolicyQueue::PowerPolicyStartTimeCompare(void* a, void* b) {
    auto* x = static_cast<PowerPolicyObject*>(a);
    auto* y = static_cast<PowerPolicyObject*>(b);
    if (x->getPowerManagementStartTime() < y->getPowerManagementStartTime()) return -1;
    if (x->getPowerManagementStartTime() > y->getPowerManagementStartTime()) return 1;
    if (x->getPowerManagementDuration() < y->getPowerManagementDuration()) return -1;
    if (x->getPowerManagementDuration() > y->getPowerManagementDuration()) return 1;
    return 0;
}

int PowerPolicyQueue::get_timestamp(PowerPolicyObject* el) {
    return static_cast<int>(el->getPowerManagementStartTime());
}

// Handles one due entry: takes it off the queue, queues the entry that follows it and hands the
// power change to a new thread. START and END entries keep a policy going by queuing each other in
// turn. Returns 0 if the entry was no longer queued, otherwise 1, even when the thread could not
// be started.
int PowerPolicyQueue::process(PowerPolicyObject* el) {
    const char* fn = __PRETTY_FUNCTION__;
    // Taking an entry off the queue is what gives the right to delete it. If dequeue fails, the
    // entry is not ours, so it is neither processed nor deleted here.
    if (!dequeue(el)) {
        dprintfx(D_ALWAYS, "ENERGY: ERROR: Can't dequeue %p from the power policy queue\n", static_cast<void*>(el));
        return 0;
    }
    const time_t now = PowerClock::now();
    PowerPolicyManager* m = el->PowerManager();
    // Phase and manager are copied out of the entry now, because the entry is deleted at the end
    // of this call while the thread may still be running.
    const int phase = el->getPowerManagementPhase();
    const int dur = m->getPowerManagementDuration();
    SimpleVector<string>& nodes = m->nodeList();
    if (nodes.size() == 0) {
        dprintfx(D_FULLDEBUG, "%p: No machine need to change power state.\n", static_cast<void*>(el));
        dprintfx(D_FULLDEBUG, "%s: total %d nodes in the list\n", fn, 0);
    } else {
        dprintfx(D_FULLDEBUG, "%s: total %d nodes in the list\n", fn, nodes.size());
        for (int i = 0; i < nodes.size(); ++i) dprintfx(D_FULLDEBUG, "[%d] %s\n", i, nodes[i].data());
    }

    // The follow-up goes in before the thread starts: the thread holds the
    // manager's read lock through its command and its wake wait.
    m->writeLock();
    if (phase == POWER_POLICY_START) {
        // The duration is in minutes and time_t in seconds. With now = 1000 and dur = 30, the END
        // entry is due at 1000 + 1800 = 2800. The end is counted from the moment of processing,
        // not from the entry's planned start.
        const time_t end = now + static_cast<time_t>(dur) * 60;
        enqueue(new PowerPolicyObject(m, end, POWER_POLICY_END));
        dprintfx(D_FULLDEBUG, "%s: enqueue the duration end object, now = %d, dur = %d, dur_end = %d, %s", fn,
                 static_cast<int>(now), dur, static_cast<int>(end), timeText(end).data());
    } else if (phase == POWER_POLICY_END) {
        // The next START is looked up from the current time, so it follows the end of the window
        // just closed.
        const time_t next = m->getRecurringSchedule().nextOccurrence(now);
        enqueue(new PowerPolicyObject(m, next, POWER_POLICY_START));
        dprintfx(D_FULLDEBUG, "%s: enqueue the duration next time object, now = %d, next_time = %d, %s", fn,
                 static_cast<int>(now), static_cast<int>(next), timeText(next).data());
    } else if (phase == POWER_POLICY_LAST_START) {
        dprintfx(D_FULLDEBUG, "%s: is the POWER_POLICY_LAST_START phase\n", fn);
    } else if (phase == POWER_POLICY_LAST_END) {
        dprintfx(D_FULLDEBUG, "%s: is the POWER_POLICY_LAST_END phase\n", fn);
    }
    m->unLock();
    dprintfx(D_FULLDEBUG, "%s: dur = %d, phase = %d, now = %s\n", fn, dur, phase, timeText(now).data());

    // The phase travels on the heap because this call's stack may be gone before the thread reads
    // it. The thread deletes it.
    int* holder = new int(phase);
    // This reference keeps the manager alive for the thread, and it must be taken before the
    // start, since the thread may finish and release it at once. If the start fails, no thread
    // will do that cleanup, so both the holder and the reference are given up below.
    m->get_ref(fn);
    if (Thread::start(Thread::default_attrs, PowerPolicyThread, m, holder, Thread::NO_CONFIG_LOCK_AT_STARTUP,
                      "PowerPolicyThread") < 0) {
        dprintfx(D_ALWAYS, "ENERGY: ERROR: Can't spawn new thread for the policy timer!\n");
        delete holder;
        m->rel_ref(fn);
    }
    delete el;
    return 1;
}

// Carries out one suspend or wake for the nodes of a policy. It marks the eligible machines as
// pending, runs one command for all of them, then records and reports how each one ended. It owns
// the phase holder and one reference on the manager, and releases that reference on both paths
// where the manager is not null.
void PowerPolicyThread(void* para1, void* para2) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "%s: Enter.\n", fn);
    auto* m = static_cast<PowerPolicyManager*>(para1);
    auto* holder = static_cast<int*>(para2);
    const int phase = holder != nullptr ? *holder : POWER_POLICY_START;
    delete holder;
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (m == nullptr) return;
    if (d == nullptr) {
        m->rel_ref(fn);
        return;
    }
    const bool suspend = phase == POWER_POLICY_START || phase == POWER_POLICY_LAST_START;
    const PowerOperation op = suspend ? POWER_SUSPEND : POWER_WAKE;
    const PowerStates pending = suspend ? PowerStateW2S : PowerStateS2W;

    m->readLock();
    // These three vectors run in parallel: index i is the same node in each. They hold its name,
    // its state before the change and the state to report. Entries must be inserted together and
    // never removed from just one, which is why failed nodes are taken out of a copy later.
    Vector<string> change(0, 5);
    Vector<int> previous(0, 5);
    Vector<int> states(0, 5);
    // This is a reference to the manager's own list, not a copy, so the read lock has to cover the
    // loop.
    SimpleVector<string>& nodes = m->nodeList();
    for (int i = 0; i < nodes.size(); ++i) {
        QvMachine* r = findRecord(nodes[i]);
        dprintfx(D_FULLDEBUG, "%s: [%d] name = %s, %p, phase = %d\n", fn, i, nodes[i].data(), static_cast<void*>(r),
                 phase);
        if (r == nullptr) continue;
        // The machine stays locked from the checks until it is marked pending, so its state can't
        // change between the decision and the mark for others that take this lock.
        lockMachine(r, fn);
        // Jobs are counted only for a suspend. A wake uses 0 and is never held back by running
        // jobs.
        const int jobs = suspend ? d->hasRunningJob(r) : 0;
        const PowerStates state = r->PowerFlags();
        const string startd = r->startd_state();
        dprintfx(D_FULLDEBUG, "%s: job count = %d\n", fn, jobs);
        string reason;
        if (suspend && jobs != 0) {
            d->getReason(1, reason);
        } else if (startd == "Down" && state == PowerWorking) {
            d->getReason(9, reason);
        } else {
            dprintfx(D_FULLDEBUG, "%s: %s is in %d state\n", fn, r->name().data(), static_cast<int>(state));
            const int code = d->checkNodeState(op, state);
            if (code != 0) {
                d->getReason(code, reason);
            } else {
                change.insert(r->name());
                // The old state must be saved before PowerFlags is overwritten, because it is what
                // gets restored if the whole command fails.
                previous.insert(static_cast<int>(state));
                r->PendingState(true);
                r->PowerFlags(pending);
                states.insert(static_cast<int>(pending));
            }
        }
        if (!reason.empty())
            dprintfx(D_FULLDEBUG, "[EA]: Can not change power state on %s: %s\n", r->name().data(), reason.data());
        unlockMachine(r, fn);
        r->rel_ref(fn);
    }

    // With no eligible node, no command is run and nothing is reported.
    if (change.size() > 0) {
        // The pending state is reported before the command runs, so the receiver doesn't have to
        // wait for the outcome to learn of the change.
        d->queueNegotiator(new ChgPowerStateRetCodeOutboundTransaction(change, pending, string()));
        dprintfx(D_FULLDEBUG, "%s: Update CM with the nodes' latest power state pending(%d).\n", fn,
                 static_cast<int>(op));
        string list, cmd;
        d->stripNodeName(change, list);
        d->composeCmdStr(op, list, cmd);
        std::map<string, string> failures;
        // A result of 0 means the command as a whole went through, though single nodes may still
        // have failed; those are the keys of the map. On any other result the map is searched for
        // one fixed key that holds the error text.
        if (d->ChangePowerState(cmd, op, failures) == 0) {
            // Suppose change is {n1, n2} and n2 fails during a suspend. Then changed becomes {n1},
            // failed becomes {n2}, and states ends as {PowerAutoS3, PowerError}, still in step
            // with change.
            Vector<string> changed(change);
            Vector<string> failed(0, 5);
            for (const auto& [node, text] : failures) {
                dprintfx(D_FULLDEBUG, "%s: can't change power state due to %s\n", node.data(), text.data());
                failed.insert(node);
                const int at = changed.locate(node, 0);
                if (at >= 0) changed.remove(at);
                if (QvMachine* r = findRecord(node)) {
                    lockMachine(r, fn);
                    r->PendingState(false);
                    r->PowerFlags(PowerError);
                    unlockMachine(r, fn);
                    r->rel_ref(fn);
                }
                const int idx = change.locate(node, 0);
                if (idx >= 0) states[idx] = static_cast<int>(PowerError);
            }
            if (suspend) {
                d->chg_power_state(changed, PowerAutoS3);
                for (int i = 0; i < changed.size(); ++i) {
                    const int idx = change.locate(changed[i], 0);
                    if (idx >= 0) states[idx] = static_cast<int>(PowerAutoS3);
                }
                dprintfx(D_FULLDEBUG, "%s: Update CM with the nodes' latest power states suspend/error.\n", fn);
                // One message carries both outcomes, as states has a value for each node in
                // change.
                d->queueNegotiator(new ChgPowerStateRetCodeOutboundTransaction(change, states, string()));
            } else {
                // For a wake, a successful command isn't the final word: the nodes returned here
                // are set to PowerError too and join the failed list. The returned vector is owned
                // by this function and deleted below.
                Vector<string>* missing = d->chk_wakeup_timeout(changed);
                d->chg_power_state(*missing, PowerError);
                for (int i = 0; i < missing->size(); ++i) failed.insert((*missing)[i]);
                delete missing;
                if (failed.size() > 0) {
                    dprintfx(D_FULLDEBUG, "%s: Update CM with the nodes' latest power states PowerError.\n", fn);
                    d->queueNegotiator(new ChgPowerStateRetCodeOutboundTransaction(failed, PowerError, string()));
                }
            }
        } else {
            auto it = failures.find(string("voltnode_failed"));
            const string why = it != failures.end() ? it->second : string();
            dprintfx(D_ALWAYS, "[EA]: Failed to call voltnode: %s.\n", why.data());
            // The command failed as a whole, so each node gets back its own earlier state instead
            // of an error, and the pending mark is cleared. The message that follows withdraws the
            // pending state reported earlier.
            for (int i = 0; i < change.size(); ++i) {
                QvMachine* r = findRecord(change[i]);
                if (r == nullptr) continue;
                lockMachine(r, fn);
                r->PendingState(false);
                r->PowerFlags(static_cast<PowerStates>(previous[i]));
                unlockMachine(r, fn);
                r->rel_ref(fn);
            }
            dprintfx(D_FULLDEBUG, "%s: Update CM with the nodes' previous state as calling voltnode failed.\n", fn);
            d->queueNegotiator(new ChgPowerStateRetCodeOutboundTransaction(change, previous, string()));
        }
    }
    m->unLock();
    m->rel_ref(fn);
    dprintfx(D_FULLDEBUG, "%s: Leave.\n", fn);
}

// Tells whether in_time lies in a window opened by the latest start of the crontab schedule.
// Returns the start time of that window if so, 0 if the window is already over, and -1 if no start
// was found. Callers must tell -1 and 0 apart from a real start time.
int ResMgrDaemon::check_curr_timerange(QV_crontab_time* ctab, int duration, time_t in_time) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "%s:(%p, %d, %u)\n", fn, static_cast<void*>(ctab), duration,
             static_cast<unsigned>(in_time));
    // The schedule is set up from 365 days before in_time, so that starts before in_time can be
    // found. One further back than that is not seen.
    const time_t back = in_time - 31536000;
    RecurringSchedule rs;
    rs.initialize(ctab, back);
    rs.setFirstTime(back, 0);
    dprintfx(D_FULLDEBUG, "%s: back_time = %d, %s", fn, static_cast<int>(back), timeText(back).data());
    const int id = rs.getLastInterruptID(in_time, 2147483647, 0);
    dprintfx(D_FULLDEBUG, "%s: id = %d\n", fn, id);
    int rc;
    if (id == -1) {
        dprintfx(D_ALWAYS, "%s: ERROR: can't get the last interrupt id!\n", fn);
        rc = -1;
    } else {
        const time_t st = rs.timeAtIndex(id);
        dprintfx(D_FULLDEBUG, "%s: id_st_time = %u,%s", fn, static_cast<unsigned>(st), timeText(st).data());
        // The duration is in seconds here, and the end is inclusive. With st = 1000 and duration =
        // 600, an in_time of 1600 returns 1000, and 1601 returns 0.
        rc = in_time <= st + duration ? static_cast<int>(st) : 0;
    }
    dprintfx(D_FULLDEBUG, "%s: rc = %d\n", fn, rc);
    return rc;
}

// Queues the first START entry for policies that were added by a reconfiguration and have no timer
// yet. The result is that of the last enqueue made, or 0 if there was none.
int ResMgrDaemon::initTimerForReconfig() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "%s: Enter.\n", fn);
    int rc = 0;
    for (int i = 0; i < power_policies._power_policies.size(); ++i) {
        PowerPolicyManager* m = power_policies._power_policies[i];
        if (m == nullptr) continue;
        m->writeLock();
        if (m->isAddByReconfig() && !m->hasTimer()) {
            const time_t first = m->getFirst();
            auto* e = new PowerPolicyObject(m, first, POWER_POLICY_START);
            dprintfx(D_FULLDEBUG, "%s: create the timer for %p, %p, time = %d, %s\n", fn, static_cast<void*>(m),
                     static_cast<void*>(e), static_cast<int>(first), timeText(first).data());
            rc = policy_queue.enqueue(e);
            // The flag is added to the existing ones under the same write lock as the hasTimer
            // test, so two callers can't both pass the test before either sets it.
            m->setPowerFlag(m->getPowerFlag() | POWER_CRT_TIMER);
        }
        m->unLock();
    }
    dprintfx(D_FULLDEBUG, "%s: Leave(%d).\n", fn, rc);
    return rc;
}

// Scan callback: param1 must point to a set of entry pointers. It only gathers them, leaving the
// queue unchanged during the scan.
void ResMgrDaemon::CollectTimerQueueObjs(PowerPolicyObject* el, void* param1, void* param2) {
    if (el == nullptr || param1 == nullptr) return;
    dprintfx(D_FULLDEBUG, "%s: %p, %p, %p\n", __PRETTY_FUNCTION__, static_cast<void*>(el), param1, param2);
    static_cast<std::set<PowerPolicyObject*>*>(param1)->insert(el);
}

void ResMgrDaemon::CleanupTimerQueue() {
    std::set<PowerPolicyObject*> all;
    policy_queue.scan(&ResMgrDaemon::CollectTimerQueueObjs, &all, nullptr);
    for (PowerPolicyObject* e : all) {
        dprintfx(D_FULLDEBUG, "%s: CleanupTimerQueue(): (%p, %p)\n", __PRETTY_FUNCTION__, static_cast<void*>(&all),
                 static_cast<void*>(e));
        // An entry is deleted only if this call took it off the queue. If dequeue fails, another
        // caller such as process has already taken it and deletes it.
        if (policy_queue.dequeue(e)) delete e;
    }
    // Logs whatever is still queued; after a full cleanup this prints nothing.
    policy_queue.scan(printqueue, nullptr, nullptr);
}

void printqueue(PowerPolicyObject* el, void* param1, void* param2) {
    if (el == nullptr) return;
    const time_t t = el->getPowerManagementStartTime();
    dprintfx(D_FULLDEBUG, "ENERGY: printqueue(): (%p, %p, %p) %d, %d, %u, %s", static_cast<void*>(el), param1,
             param2, el->getPowerManagementDuration(), el->getPowerManagementPhase(), static_cast<unsigned>(t),
             timeText(t).data());
}

void ResMgrDaemon::check_power_policy() {
    const char* fn = __PRETTY_FUNCTION__;
    const char* lock_name = "void ResMgrDaemon::check_power_policy()";
    dprintfx(D_FULLDEBUG, "%s begins.\n", fn);
    WRITE_LOCK(power_lock, lock_name);
    // The list is copied under the lock and then worked on without it, so other users of
    // power_lock aren't blocked during the power change.
    const Vector<string> snapshot(policy_chk_nodes);
    RELEASE_LOCK(power_lock, lock_name);
    dprintfx(D_FULLDEBUG, "%s: Energy: try to suspend node list with size = %d.\n", fn, snapshot.size());
    if (snapshot.size() > 0) {
        // The call gets its own heap copy, because the snapshot is still needed to remove the
        // handled names.
        switchPowerState(new Vector<string>(snapshot));
        WRITE_LOCK(power_lock, lock_name);
        for (int i = 0; i < snapshot.size(); ++i) {
            // Names are removed one by one instead of clearing the list, since new nodes may have
            // been added while the lock was free. Those stay for the next check. Positions may
            // have shifted too, so each name is looked up again.
            const int at = policy_chk_nodes.locate(snapshot[i], 0);
            if (at >= 0) policy_chk_nodes.remove(at);
        }
        RELEASE_LOCK(power_lock, lock_name);
    }
    dprintfx(D_FULLDEBUG, "%s ends.\n", fn);
}

PowerPolicyChkTimer::~PowerPolicyChkTimer() {
    // Stops the timer and waits for a running check before the object goes away.
    update_interval(0);
    wait_till_inactive();
}

void PowerPolicyChkTimer::IntervalAction() {
    if (ResMgrDaemon* d = ResMgrDaemon::theResMgr) d->check_power_policy();
}

// Logs a crontab schedule and checks its ranges along the way. Returns 0 if all values fit, 1 for
// a null schedule, 2 if no field is set, and 3 at the first value out of range; values before that
// one have already been logged.
int ResMgrDaemon::PrintCrontabTime(const QV_crontab_time* recurrence) {
    if (recurrence == nullptr) return 1;
    const struct {
        const char* name;
        const int* values;
        unsigned low, high;
    } fields[] = {{"minutes", recurrence->minutes, 0, 59}, {"hours", recurrence->hours, 0, 23},
                  {"dom", recurrence->dom, 1, 31},         {"months", recurrence->months, 1, 12},
                  {"dow", recurrence->dow, 0, 6}};
    bool any = false;
    for (const auto& f : fields) any = any || f.values != nullptr;
    if (!any) return 2;
    for (const auto& f : fields) {
        if (f.values == nullptr) continue;
        // Each list ends with -1, so an array without that end mark would be read past its end.
        for (int i = 0; f.values[i] != -1; ++i) {
            // The cast lets one comparison catch negative values as well: -5 becomes a huge
            // unsigned number and fails the upper limit, even for fields whose lower limit is 0.
            const unsigned v = static_cast<unsigned>(f.values[i]);
            if (v < f.low || v > f.high) return 3;
            dprintfx(D_FULLDEBUG, "ENERGY: %s[%d] = %d\n", f.name, i, f.values[i]);
        }
    }
    return 0;
}
