// Power management set-up: the machine-group members sorted into their
// policies on the first configuration, the start-up thread (power states,
// the S3 list, the first events of the timed policies, the check timer), and
// the moves between policies at every later configuration.
#include <cstdlib>
#include <utility>
#include <vector>

#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "fwork/Machine.h"
#include "resmgr/MachineNameListPowerPoicyFunctor.h"
#include "resmgr/PowerInit.h"
#include "resmgr/PowerPolicyManager.h"
#include "resmgr/PowerPolicyQueue.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/SendStartdInfoOutboundTransaction.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/PowerClock.h"
#include "util/dprintf.h"

namespace {

// Members of the machine groups are sorted by policy text, and that sorting drives the power
// set-up and the later moves. loopMachineGroups fills policy_all_nodes and power_policies, plus
// all_compute_nodes when isEnhancedS3 holds. powerInitThread reads those lists, so it has to run
// after them; it sets up the power states and has init_power_management put the first timed events
// into policy_queue. powerReconfig later compares each member's present text with the lists,
// collects the moves, and applies them together under the write lock of power_policies.
QvMachine* findRecord(const string& node) { return dynamic_cast<QvMachine*>(Machine::find_machine(node.data(), 1)); }

// The text from ctime_r ends in a newline, so a trace that closes with it needs none of its own.
// The failure value is a bare newline for the same reason.
string timeText(time_t t) {
    char buf[32];
    if (ctime_r(&t, buf) == nullptr) return string("\n");
    return string(buf);
}

// An integer environment setting; dflt when unset or not a number.
int envInt(const char* name, int dflt) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return dflt;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    // When end equals v, no digit was read. Any character left over rejects the whole text, so
    // "15m" gives dflt and not 15.
    if (end == v || *end != '\0') return dflt;
    return static_cast<int>(n);
}

// The member names of every machine group, group by group in name order.
template <class F>
void eachGroupMember(const char* fn, F&& visit) {
    // Names are first collected and then visited, so visit runs after the traversal of the group
    // has ended. The group's reference is kept until its last name has been visited. A return
    // inside visit ends the work for that name only.
    for (QvMachineGroup* g : SendStartdInfoOutboundTransaction::machineGroupsInNameOrder()) {
        dprintfx(D_FULLDEBUG, "%s: mg name = %s, mg = %p\n", fn, g->name().data(), static_cast<void*>(g));
        MachineNameListPowerPoicyFunctor names;
        g->traverseMemberMachineNames(names);
        for (int i = 0; i < names.machine_list.size(); ++i) visit(names.machine_list[i]);
        dprintfx(D_FULLDEBUG, "%s: list size = %d\n", fn, names.machine_list.size());
        g->rel_ref(fn);
    }
}

}  // namespace

bool ResMgrDaemon::isEnhancedS3() { return settings().cluster_power_policy > 0; }

// Broken down and put together again in local time both ways, so the day's
// boundary is local midnight.
int64_t ResMgrDaemon::localDayStart(time_t t) {
    struct tm lt;
    if (localtime_r(&t, &lt) == nullptr) return t;
    lt.tm_hour = 0;
    lt.tm_min = 0;
    lt.tm_sec = 0;
    // With -1, mktime works out for itself whether summer time holds at midnight. If the flag of t
    // were kept, a 15:00 on the day the clocks go forward would carry summer time to a midnight
    // still in standard time, and the result would be 23:00 of the day before.
    lt.tm_isdst = -1;
    const time_t start = mktime(&lt);
    // When either conversion fails the caller gets t itself back, not an error value.
    return start == static_cast<time_t>(-1) ? t : start;
}

// Each S3-capable member goes to at most one policy holder: policy_all_nodes for "all", a manager
// in power_policies for a timed text, and neither for "off". A member without a record, or one
// that S3Capable refuses, enters no list.
void ResMgrDaemon::loopMachineGroups() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "%s: Enter.\n", fn);
    const bool enhanced = isEnhancedS3();
    eachGroupMember(fn, [&](const string& node) {
        dprintfx(D_FULLDEBUG, "%s: node = %s\n", fn, node.data());
        QvMachine* m = findRecord(node);
        if (m != nullptr && S3Capable(node, nullptr)) {
            const string policy = m->get_power_management_policy();
            if (policy == "all") {
                policy_all_nodes.insert(node);
                dprintfx(D_FULLDEBUG, "%s: [EA]: %s with policy all.\n", fn, node.data());
            } else if (policy != "off") {
                // A text other than "all" and "off" is taken as a timed policy and handed on as it
                // stands. powerReconfig makes the same call with true and POWER_BY_RECONFIG while
                // it holds the write lock; no lock is taken here.
                const int rc = power_policies.addNode(node, policy, false, 0);
                dprintfx(D_FULLDEBUG, "%s: add %s into the list, return %d\n", fn, node.data(), rc);
            }
            // Every S3-capable member, whatever its own text.
            if (enhanced) all_compute_nodes.insert(node);
            dprintfx(D_FULLDEBUG, "%s: %s is a compute node\n", fn, node.data());
        } else {
            dprintfx(D_FULLDEBUG,
                     "%s: S3 can't be enabled when cm, resmgr, schedd or region daemon is set, disable S3 for %s\n", fn,
                     node.data());
        }
        if (m != nullptr) m->rel_ref(fn);
    });
    dprintfx(D_FULLDEBUG, "%s: Leave(%d).\n", fn, 0);
}

// Runs the start-up steps in a fixed order: node names, power states, S3 list, optional delay,
// first events, check timer. It ends at once when there is no daemon object.
void powerInitThread() {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (d == nullptr) return;
    const int minutes = envInt("POWERINIT", -1);
    // POWERINIT counts minutes, so 5 gives a delay of 300 seconds. Unset, unreadable or negative
    // values all end up as no delay.
    const int delay = minutes >= 0 ? minutes * 60 : 0;

    // Holds the nodes of the timed managers and those with policy "all". Whether it is empty
    // decides twice below: which nodes get their states set up, and whether events and timer are
    // started.
    SimpleVector<string> policy_nodes(0, 5);
    for (int i = 0; i < d->power_policies.size(false); ++i) {
        PowerPolicyManager* m = d->power_policies._power_policies[i];
        if (m == nullptr) continue;
        for (int j = 0; j < m->node_list.size(); ++j) policy_nodes.insert(m->node_list[j]);
    }
    for (int i = 0; i < d->policy_all_nodes.size(); ++i) policy_nodes.insert(d->policy_all_nodes[i]);

    if (policy_nodes.size() > 0) {
        initPowerStates(policy_nodes);
    } else if (d->isEnhancedS3() && d->all_compute_nodes.size() > 0) {
        SimpleVector<string> all(0, 5);
        for (int i = 0; i < d->all_compute_nodes.size(); ++i) all.insert(d->all_compute_nodes[i]);
        initPowerStates(all);
    }
    // gatherS3List picks nodes by the power state on their records, so it comes after the set-up
    // of those states.
    if (d->EnergyCappingOn()) d->gatherS3List();
    if (policy_nodes.size() > 0) {
        // The delay comes before init_power_management because that method reads the clock on
        // entry. Windows are thus judged by the time after the wait.
        PowerClock::sleep(delay);
        d->init_power_management();
        // The interval is set last, when the first events are already in the queue.
        d->_pm_chk_timer.update_interval(60000);
    }
}

// Gives each timed manager its first events. Outside a window that is one start event; inside a
// window with enough time left, it is the start and end of the running window plus the start of
// the next one.
int ResMgrDaemon::init_power_management() {
    const char* fn = __PRETTY_FUNCTION__;
    const time_t now = PowerClock::now();
    for (int i = 0; i < power_policies.size(false); ++i) {
        PowerPolicyManager* p = power_policies._power_policies[i];
        // A manager without a crontab time or without nodes gets no event at all.
        if (p == nullptr || p->power_mgmt_crontab_time == nullptr || p->node_list.size() == 0) continue;
        // The duration is kept in minutes, while all the times here are in seconds.
        const int dur = p->getPowerManagementDuration() * 60;
        const int s = check_curr_timerange(p->power_mgmt_crontab_time, dur, now);
        enum { Unset, Skip, CatchUp } mark = Unset;
        time_t end = 0;
        // A positive s is the start of the window that now lies in, so the window ends at s + dur.
        // Otherwise mark stays Unset and only the first scheduled start is queued.
        if (s > 0) {
            end = static_cast<time_t>(s) + dur;
            dprintfx(D_FULLDEBUG, "%s: gap_time = %d, remain_time = %d\n", fn, static_cast<int>(now - s),
                     static_cast<int>(end - now));
            dprintfx(D_FULLDEBUG, "%s: last_end_time = %u, %s", fn, static_cast<unsigned>(end), timeText(end).data());
            int check = envInt("POWER_LAST_CHECK", 600);
            // A value outside 1 to 3600 seconds is replaced by 600, not cut to the nearest limit.
            if (check < 1 || check > 3600) check = 600;
            const time_t first = p->getFirst();
            dprintfx(D_FULLDEBUG, "%s: remain_time=%u,chk_time=%u,last_end_time=%u,curr_first_time = %u\n", fn,
                     static_cast<unsigned>(end - now), static_cast<unsigned>(check), static_cast<unsigned>(end),
                     static_cast<unsigned>(first));
            // Catching up needs more than check seconds left, and a first start beyond the running
            // window. For a daily window from 10:00 to 12:00 with check at 600, a daemon starting
            // at 10:30 has 5400 seconds left and catches up; one starting at 11:55 has 300 left
            // and waits for the next day.
            if (static_cast<long long>(check) < static_cast<long long>(end - now) && end < first) {
                p->getRecurringSchedule().setFirstTime(static_cast<time_t>(s), 0);
                mark = CatchUp;
            } else {
                mark = Skip;
            }
        }
        // Read again on purpose, since the catch-up case has just moved the schedule's first time
        // back to s.
        const time_t first = p->getFirst();
        // The search begins a minute after first, so that it yields the following start and not
        // first itself.
        const time_t next = p->getRecurringSchedule().nextOccurrence(first + 60);
        p->setPowerManagementStartTime(first);
        PowerPolicyObject* start = nullptr;
        int rc = 0;
        if (mark == CatchUp) {
            // This event's time is already past when it is queued. In the 10:30 example the queue
            // gets a last start at 10:00, a last end at 12:00 and a normal start at 10:00 the next
            // day.
            auto* last_start = new PowerPolicyObject(p, static_cast<time_t>(s), POWER_POLICY_LAST_START);
            int r = policy_queue.enqueue(last_start);
            dprintfx(D_FULLDEBUG, "%s: [%d][%p] laststrpobj = %p, rc = %d, last st_time = %s\n", fn, i,
                     static_cast<void*>(p), static_cast<void*>(last_start), r, timeText(s).data());
            auto* last_end = new PowerPolicyObject(p, end, POWER_POLICY_LAST_END);
            r = policy_queue.enqueue(last_end);
            dprintfx(D_FULLDEBUG, "%s: [%d][%p] lastobj = %p, rc = %d, last st_time = %s\n", fn, i,
                     static_cast<void*>(p), static_cast<void*>(last_end), r, timeText(end).data());
            start = new PowerPolicyObject(p, next, POWER_POLICY_START);
        } else if (mark == Skip) {
            // The schedule's first start already lies after the running
            // window: the start after it would leave a whole window out.
            start = new PowerPolicyObject(p, first, POWER_POLICY_START);
        } else {
            start = new PowerPolicyObject(p, first, POWER_POLICY_START);
        }
        rc = policy_queue.enqueue(start);
        dprintfx(D_FULLDEBUG, "%s:[%d][%p] obj = %p, rc = %d, st_time = %s\n", fn, i, static_cast<void*>(p),
                 static_cast<void*>(start), rc, timeText(first).data());
    }
    dprintfx(D_FULLDEBUG, "%s: queue size = %d\n", fn, policy_queue.size());
    policy_queue.scan(printqueue, nullptr, nullptr);
    return 0;
}

// Works in two phases. The walk over the members only takes notes, so each lookup in it sees the
// old membership; the managers and policy_all_nodes change afterwards, in one go under the write
// lock.
int ResMgrDaemon::powerReconfig() {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "%s: Enter.\n", fn);
    const time_t now = PowerClock::now();
    Vector<string> wake(0, 5);
    Vector<string> new_all(0, 5);
    std::vector<std::pair<string, PowerPolicyManager*>> removals, joins;
    std::vector<std::pair<string, string>> join_new;

    eachGroupMember(fn, [&](const string& n) {
        QvMachine* m = findRecord(n);
        dprintfx(D_FULLDEBUG, "%s: node = %s, rk_mach = %p\n", fn, n.data(), static_cast<void*>(m));
        // A name without a record causes no move between managers. It is not entered in new_all
        // either, so it drops out of the "all" list.
        if (m == nullptr) {
            dprintfx(D_FULLDEBUG, "%s: Error: can't find the %s!\n", fn, n.data());
            return;
        }
        PowerPolicyManager* p = power_policies.findMachinePMO(n);
        dprintfx(D_FULLDEBUG, "%s: pmo = %p\n", fn, static_cast<void*>(p));
        const bool old_all = policy_all_nodes.find(n) != 0;
        if (!S3Capable(n, nullptr)) {
            if (p != nullptr) {
                removals.emplace_back(n, p);
                wake.insert(n);
            } else if (old_all) {
                wake.insert(n);
            }
            dprintfx(D_FULLDEBUG, "%s: %s can't use S3 function, pmo = %p\n", fn, n.data(), static_cast<void*>(p));
        } else {
            const string t = m->get_power_management_policy();
            const bool timed = t != "off" && t != "all";
            if (t == "all") {
                new_all.insert(n);
                dprintfx(D_FULLDEBUG, "%s(%d): add to all for %s\n", fn, 1, n.data());
            }
            if (p == nullptr) {
                if (old_all) {
                    dprintfx(D_FULLDEBUG, "%s: %s: original power policy is set '*****'\n", fn, n.data());
                    if (t == "off") wake.insert(n);
                } else {
                    dprintfx(D_FULLDEBUG, "%s: %s: original power policy is set off\n", fn, n.data());
                }
                if (timed) {
                    PowerPolicyManager* q = power_policies.getMatchedPolicyManager(t);
                    if (q != nullptr) {
                        joins.emplace_back(n, q);
                        dprintfx(D_FULLDEBUG, "%s(%d): add %s to %p\n", fn, 2, n.data(), static_cast<void*>(q));
                    } else {
                        // The walk creates no manager, so two nodes with the same new text both
                        // find none and each get their own entry.
                        join_new.emplace_back(n, t);
                        dprintfx(D_FULLDEBUG, "%s(%d): new power object for %s\n", fn, 3, n.data());
                    }
                }
            } else {
                dprintfx(D_FULLDEBUG, "%s: orignal policy = %s, now policy = %s\n", fn, p->getPolicy().data(),
                         t.data());
                // The texts are compared as written, so two spellings of the same schedule count
                // as a change.
                if (p->getPolicy() == t) {
                    dprintfx(D_FULLDEBUG, "%s(%d): %s policy is not changed!\n", fn, 4, n.data());
                } else {
                    removals.emplace_back(n, p);
                    if (timed) {
                        PowerPolicyManager* q = power_policies.getMatchedPolicyManager(t);
                        if (q == nullptr) {
                            join_new.emplace_back(n, t);
                            wake.insert(n);
                            dprintfx(D_FULLDEBUG, "%s(%d): new power object for %s, add it to wake up list.\n", fn, 5,
                                     n.data());
                        } else {
                            joins.emplace_back(n, q);
                            dprintfx(D_FULLDEBUG, "%s(%d): add %s to %p\n", fn, 6, n.data(), static_cast<void*>(q));
                            // Asks with no margin whether the new policy's window is open now.
                            // Inside it a sleeping node may stay asleep; both 0 (outside) and -1
                            // (cannot tell) lead to a wake.
                            if (check_in_time_range(q, now, 0) != 1) {
                                wake.insert(n);
                                dprintfx(D_FULLDEBUG, "%s(%d): add %s to wake up list as it's out of time range now.\n",
                                         fn, 7, n.data());
                            }
                        }
                    } else if (t == "all") {
                        // Nothing more to note: the node is already in new_all, and under "all" it
                        // has no need to be woken.
                        dprintfx(D_FULLDEBUG, "%s(%d): add to all for %s\n", fn, 8, n.data());
                    } else {
                        wake.insert(n);
                        dprintfx(D_FULLDEBUG, "%s(%d): The S3 function is set to off for %s\n", fn, 9, n.data());
                    }
                }
            }
        }
        m->rel_ref(fn);
    });

    dprintfx(D_FULLDEBUG, "%s: handle the reconfig result\n", fn);
    // Held until the timers, the wake and the new "all" list are done, so the wake command also
    // runs under this lock.
    power_policies.writeLock();
    dprintfx(D_FULLDEBUG, "%s: add the following nodes into the exist power objects.\n", fn);
    // Joins come before removals, so a node moving between two existing managers is briefly in
    // both and not in neither. The manager's own write lock waits for switchPowerState, which
    // reads a manager under its read lock.
    for (auto& [n, q] : joins) {
        q->writeLock();
        q->addNode(n);
        q->unLock();
        dprintfx(D_FULLDEBUG, "%s: add node %s to %p(%d)\n", fn, n.data(), static_cast<void*>(q), q->node_list.size());
    }
    dprintfx(D_FULLDEBUG, "%s: delete the following nodes from the exist power objects.\n", fn);
    for (auto& [n, p] : removals) {
        p->writeLock();
        p->removeNode(n);
        p->unLock();
        dprintfx(D_FULLDEBUG, "%s: del node %s from %p(%d)\n", fn, n.data(), static_cast<void*>(p), p->node_list.size());
    }
    dprintfx(D_FULLDEBUG, "%s: add the following nodes into the new power objects.\n", fn);
    for (auto& [n, t] : join_new) {
        power_policies.addNode(n, t, true, POWER_BY_RECONFIG);
        dprintfx(D_FULLDEBUG, "%s: add node %s, policy %s\n", fn, n.data(), t.data());
    }
    // Comes after the moves, so that the timers are set from the final managers.
    initTimerForReconfig();
    wakeUpNodesForReconfig(wake);
    // Replaced only now, because the walk needed the old list to tell "all" from "off" for nodes
    // without a manager.
    policy_all_nodes = new_all;
    power_policies.unLock();
    dprintfx(D_FULLDEBUG, "%s: Leave(%d).\n", fn, 0);
    return 0;
}
