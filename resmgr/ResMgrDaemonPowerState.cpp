// Node power state changes: which operation a node may take, the record of a
// change, the suspension of idle nodes after a job or on the policy check,
// the wait for woken nodes, the wake after a policy reconfiguration, and the
// policy check list. No machine lock is held while the command runs or while
// reports are queued.
#include <atomic>
#include <string>
#include <unordered_set>

#include "config/MachineLock.h"
#include "config/QvMachine.h"
#include "fwork/Machine.h"
#include "resmgr/PowerPolicyManager.h"
#include "resmgr/PowerPolicyManagerList.h"
#include "resmgr/PowerTransactions.h"
#include "resmgr/ResMgrDaemon.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/DebugFlags.h"
#include "util/PowerClock.h"
#include "util/dprintf.h"

namespace {

// Idle nodes are suspended on a thread of their own, and sleeping nodes are woken when a policy
// change calls for it. startPowerSwitch counts the switch and starts the thread; switchPowerState
// then marks the fitting nodes as pending, runs the command, and writes the outcome to the records
// and to the negotiator's queue. waitForPowerSwitches blocks on that count. Where both are needed,
// a policy manager's lock is taken before the machine lock, and new code has to keep that order.
QvMachine* findRecord(const string& node) { return dynamic_cast<QvMachine*>(Machine::find_machine(node.data(), 1)); }

}  // namespace

// When set, it is called with the node names at the start of each switchPowerState, even if there
// is no daemon object. It is atomic because switch threads may read it while another thread sets
// it.
std::atomic<void (*)(const Vector<string>&)> ResMgrDaemon::switch_power_state_seen{nullptr};

// Returns 0 when the node may take the operation, otherwise a code that getReason turns into text.
// A node in PowerAutoS3 gives 2 for a suspend and 0 for a wake; one in PowerWorking gives 0 and 7.
int ResMgrDaemon::checkNodeState(int operation, int power_state) {
    // Any other operation also yields 0, the same answer as "allowed", so callers must pass one of
    // these two.
    if (operation != POWER_SUSPEND && operation != POWER_WAKE) return 0;
    const bool suspend = operation == POWER_SUSPEND;
    switch (power_state) {
        case PowerWorking: return suspend ? 0 : 7;
        case PowerAutoS3: return suspend ? 2 : 0;
        case PowerManualS3: return suspend ? 3 : 0;
        case PowerStateW2S: return 4;
        case PowerStateS2W: return 5;
        case PowerError: return 8;
        case PowerOff: return 10;
        // getReason has no case for 6 and answers it with its default text, the unknown state.
        default: return 6;
    }
}

// Covers more than the codes of checkNodeState: 1, 9 and 11 do not come from there.
// switchPowerState passes 9 itself.
void ResMgrDaemon::getReason(int code, string& text) {
    switch (code) {
        case 1: text = "has running jobs"; break;
        case 2: text = "in the standby state (by policy)"; break;
        case 3: text = "in the standby state (by command)"; break;
        case 4: text = "in the pending state (working to standby)"; break;
        case 5: text = "in the pending state (standby to working)"; break;
        case 7: text = "in the working state"; break;
        case 8: text = "in the error state (need to reboot)"; break;
        case 9: text = "Quarv_startd is down"; break;
        case 10: text = "in the power off state"; break;
        case 11: text = "too many suspend times"; break;
        default: text = "in the unknown state"; break;
    }
}

// Records a state that has been reached and keeps the S3 list in step when energy capping is on.
// Names without a record are passed over.
void ResMgrDaemon::chg_power_state(const Vector<string>& nodes, PowerStates state) {
    const char* fn = __PRETTY_FUNCTION__;
    for (int i = 0; i < nodes.size(); ++i) {
        QvMachine* m = findRecord(nodes[i]);
        if (m == nullptr) continue;
        dprintfx(D_FULLDEBUG, "%s: succ nodes: [%d] %s, %p\n", fn, static_cast<int>(state), nodes[i].data(),
                 static_cast<void*>(m));
        lockMachine(m, fn);
        // Cleared for every state first; the two transitional states below set it again.
        m->PendingState(false);
        m->PowerFlags(state);
        switch (state) {
            case PowerWorking:
                if (EnergyCappingOn()) removeFromS3List(m->name());
                break;
            case PowerAutoS3:
            case PowerManualS3:
                // With false, addToS3List takes capping_lock itself. The order is therefore
                // machine lock, then capping_lock, and code holding capping_lock must not go on to
                // lock a machine.
                if (EnergyCappingOn()) addToS3List(m->name(), false);
                break;
            case PowerStateW2S:
            case PowerStateS2W: m->PendingState(true); break;
            // Other states, such as PowerError, leave the S3 list as it is.
            default: break;
        }
        unlockMachine(m, fn);
        m->rel_ref(fn);
    }
}

namespace {

// Carries the arguments into the thread, which deletes this struct. The node list has a separate
// owner: switchPowerState frees it.
struct PowerSwitch {
    ResMgrDaemon* daemon;
    Vector<string>* nodes;
};

void powerSwitchThread(void* arg) {
    auto* p = static_cast<PowerSwitch*>(arg);
    // Copied out because p is gone by the time the end is reported. That report comes last, so a
    // waiter is not released while the switch still uses the daemon.
    ResMgrDaemon* d = p->daemon;
    switchPowerState(p->nodes);
    delete p;
    d->powerSwitchEnded();
}

}  // namespace

// Takes over the node list whether or not the thread starts; the caller must not touch it
// afterwards.
void ResMgrDaemon::startPowerSwitch(Vector<string>* nodes) {
    {
        std::lock_guard<std::mutex> g(power_switch_lock);
        // Counted before the thread exists. If the thread counted itself, waitForPowerSwitches
        // could see 0 and return with a switch about to begin.
        ++power_switches_running;
    }
    auto* p = new PowerSwitch{this, nodes};
    // A thread that never started leaves the list with us.
    if (Thread::start(Thread::default_attrs, powerSwitchThread, p, Thread::UNCONTROLLED_THREAD, "switchPowerState") <
        0) {
        delete nodes;
        delete p;
        powerSwitchEnded();
    }
}

void ResMgrDaemon::powerSwitchEnded() {
    std::lock_guard<std::mutex> g(power_switch_lock);
    --power_switches_running;
    // Signalled with the lock held, so a waiter cannot leave its wait before this method has let
    // go of the lock.
    power_switch_done.notify_all();
}

void ResMgrDaemon::waitForPowerSwitches() {
    std::unique_lock<std::mutex> g(power_switch_lock);
    // Returns at once when nothing is running. The condition is tested again after each wake-up,
    // so one switch ending does not release the waiter while another still runs.
    power_switch_done.wait(g, [this] { return power_switches_running == 0; });
}

// The argument must be a Vector<string> made with new: it is copied and deleted right away. Works
// in two parts, first choosing and marking nodes under their locks, then running one command for
// all of them with those locks released.
void switchPowerState(void* nodes) {
    const char* fn = __PRETTY_FUNCTION__;
    auto* given = static_cast<Vector<string>*>(nodes);
    const Vector<string> names(*given);
    delete given;
    if (auto seen = ResMgrDaemon::switch_power_state_seen.load()) seen(names);
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (d == nullptr) return;
    dprintfx(D_FULLDEBUG, "%s: [EA]: begins.\n", fn);
    // Read once, so that all nodes of this run are judged against the same moment.
    const time_t now = PowerClock::now();
    Vector<string> suspend(0, 5);
    Vector<int> previous(0, 5);
    // One walk of the step tree answers every node while the tree has not
    // changed since; a node checked after a change walks it again. With
    // full debugging each node walks it itself, with its traces.
    const bool traced = dprintf_flag_is_set(D_FULLDEBUG) != 0;
    std::unordered_set<std::string> busy;
    uint64_t busy_seen = 0;
    bool busy_known = false;
    for (int i = 0; i < names.size(); ++i) {
        QvMachine* m = findRecord(names[i]);
        dprintfx(D_FULLDEBUG, "%s: [%d] name = %s, %p.\n", fn, i, names[i].data(), static_cast<void*>(m));
        if (m == nullptr) continue;
        PowerPolicyManager* pm = d->power_policies.findMachinePMO(m->name());
        if (pm == nullptr)
            dprintfx(D_FULLDEBUG, "%s: Energy: No policy manager found for %s\n", fn, m->name().data());
        else
            pm->readLock();
        lockMachine(m, fn);
        int running;
        if (traced) {
            running = d->hasRunningJob(m);
        } else {
            // busy_seen is the change count that belongs to the names in busy. Any later change to
            // the tree makes the two counts differ and forces a new walk, so a job that has just
            // started is not missed.
            if (!busy_known || d->global_steppath.changes() != busy_seen) {
                busy_seen = d->runningMachineNames(busy);
                busy_known = true;
            }
            running = busy.count(std::string(m->name().data(), static_cast<size_t>(m->name().length()))) != 0 ? 1 : 0;
        }
        if (running == 1) {
            dprintfx(D_FULLDEBUG, "%s: %d jobs are running on node %s.\n", fn, 1, m->name().data());
            // This early exit has to give back the same three things as the normal end of the
            // loop: machine lock, record reference and manager lock.
            unlockMachine(m, fn);
            m->rel_ref(fn);
            if (pm != nullptr) pm->unLock();
            continue;
        }
        const PowerStates state = m->PowerFlags();
        const string startd = m->startd_state();
        const string policy = m->get_power_management_policy();
        // A timed node needs at least 600 seconds left in its window, so that it is not put to
        // sleep just before the end. With a window from 22:00 to 23:00 the last moment is 22:50. A
        // timed node without a manager gets -1 and is left running.
        int in_range;
        if (policy == "off")
            in_range = 0;
        else if (policy == "all")
            in_range = 1;
        else
            in_range = d->check_in_time_range(pm, now, 600);
        dprintfx(D_FULLDEBUG, "%s: job count = %d, in_range = %d\n", fn, 0, in_range);
        if (in_range < 1) {
            dprintfx(D_FULLDEBUG, "%s: node %s is out of the time range.\n", fn, m->name().data());
        } else {
            dprintfx(D_FULLDEBUG, "%s: node %s with %d state is in the time range.\n", fn, m->name().data(),
                     static_cast<int>(state));
            string reason;
            // A working node whose startd is down is not suspended. In any other state the state
            // itself decides and supplies the reason.
            if (startd == "Down" && state == PowerWorking) {
                d->getReason(9, reason);
            } else {
                const int code = d->checkNodeState(POWER_SUSPEND, state);
                if (code == 0) {
                    // suspend and previous grow together, so previous[i] belongs to suspend[i];
                    // the way back after a failed command relies on it.
                    suspend.insert(m->name());
                    previous.insert(static_cast<int>(state));
                    m->PendingState(true);
                    // Set under the same machine lock as the checks above. A second switch that
                    // meets the node then gets code 4 and leaves it alone.
                    m->PowerFlags(PowerStateW2S);
                } else {
                    d->getReason(code, reason);
                }
            }
            if (!reason.empty())
                dprintfx(D_FULLDEBUG, "%s: node %s can not be suspended due to %s.\n", fn, m->name().data(),
                         reason.data());
        }
        unlockMachine(m, fn);
        m->rel_ref(fn);
        if (pm != nullptr) pm->unLock();
    }

    if (suspend.size() > 0) {
        dprintfx(D_FULLDEBUG, "%s: Update CM with the nodes' latest power state pending(PowerStateW2S).\n", fn);
        // The pending state is queued before the command starts, so this report goes ahead of the
        // one with the outcome.
        d->queueNegotiator(new ChgPowerStateRetCodeOutboundTransaction(suspend, PowerStateW2S, string()));
        string list, cmd;
        d->stripNodeName(suspend, list);
        d->composeCmdStr(POWER_SUSPEND, list, cmd);
        std::map<string, string> failures;
        // 0 means that the command as a whole worked, though single nodes may still be listed in
        // failures. Any other value makes the run a failure for all the nodes.
        if (d->ChangePowerState(cmd, POWER_SUSPEND, failures) == 0) {
            Vector<string> succeeded(suspend);
            Vector<int> states(0, 5);
            // Every node is first taken as asleep, and the loop below overwrites the failed ones.
            // With three nodes and the second failing, the report carries PowerAutoS3, PowerError,
            // PowerAutoS3 in the order of suspend.
            for (int i = 0; i < suspend.size(); ++i) states.insert(static_cast<int>(PowerAutoS3));
            for (const auto& [node, text] : failures) {
                dprintfx(D_FULLDEBUG, "%s: can't change power state due to %s\n", node.data(), text.data());
                const int at = succeeded.locate(node, 0);
                // Taken out so that chg_power_state does not overwrite the error state or enter
                // the node in the S3 list.
                if (at >= 0) succeeded.remove(at);
                if (QvMachine* m = findRecord(node)) {
                    lockMachine(m, fn);
                    m->PendingState(false);
                    m->PowerFlags(PowerError);
                    unlockMachine(m, fn);
                    m->rel_ref(fn);
                }
                const int idx = suspend.locate(node, 0);
                if (idx >= 0) states[idx] = static_cast<int>(PowerError);
            }
            d->chg_power_state(succeeded, PowerAutoS3);
            dprintfx(D_FULLDEBUG, "%s: Update CM with the nodes' latest power states suspend/error.\n", fn);
            d->queueNegotiator(new ChgPowerStateRetCodeOutboundTransaction(suspend, states, string()));
        } else {
            auto it = failures.find(string("voltnode_failed"));
            const string why = it != failures.end() ? it->second : string();
            dprintfx(D_FULLDEBUG, "%s: voltnode failed due to %s\n", fn, why.data());
            for (int i = 0; i < suspend.size(); ++i) {
                QvMachine* m = findRecord(suspend[i]);
                if (m == nullptr) continue;
                lockMachine(m, fn);
                m->PendingState(false);
                // Puts back what the node had before it was marked. checkNodeState allows a
                // suspend only from PowerWorking, so that is the state restored.
                m->PowerFlags(static_cast<PowerStates>(previous[i]));
                unlockMachine(m, fn);
                m->rel_ref(fn);
            }
            dprintfx(D_FULLDEBUG, "%s: Update CM with the nodes' previous state as calling voltnode failed.\n", fn);
            // Takes back the pending state that was queued before the command.
            d->queueNegotiator(new ChgPowerStateRetCodeOutboundTransaction(suspend, previous, string()));
        }
    }
    dprintfx(D_FULLDEBUG, "%s: [EA]: ends.\n", fn);
}

// Splits the nodes in two: those not working in time are returned in a new list, which the caller
// must delete, and are taken out of nodes, which keeps the rest.
Vector<string>* ResMgrDaemon::chk_wakeup_timeout(Vector<string>& nodes) {
    const char* fn = __PRETTY_FUNCTION__;
    const int wait = settings().resume_wait_time;
    dprintfx(D_FULLDEBUG, "voltnode wait time is set to %d\n", wait);
    auto* missing = new Vector<string>(0, 5);
    // One poll per second, at most wait of them. If the last node is found working at the fourth
    // poll, the method has slept three times.
    for (int left = wait; left > 0; --left) {
        // Emptied at each poll, so the result reflects the latest look and not nodes that were
        // late earlier.
        missing->clear();
        if (nodes.size() == 0) break;
        int back = 0;
        for (int i = 0; i < nodes.size(); ++i) {
            QvMachine* m = findRecord(nodes[i]);
            if (m == nullptr) continue;
            lockMachineShared(m, fn);
            const PowerStates ps = m->PowerFlags();
            unlockMachine(m, fn);
            m->rel_ref(fn);
            if (ps == PowerWorking)
                ++back;
            else
                missing->insert(nodes[i]);
        }
        if (back == nodes.size()) break;
        PowerClock::sleep(1);
    }
    if (missing->size() == 0) {
        dprintfx(D_FULLDEBUG, "[EA]: All node were recovered.\n");
    } else {
        for (int i = 0; i < missing->size(); ++i) {
            dprintfx(D_FULLDEBUG, "[EA]: node %s was not recovered after %d s.\n", (*missing)[i].data(), wait);
            const int at = nodes.locate((*missing)[i], 0);
            if (at >= 0) nodes.remove(at);
        }
    }
    return missing;
}

// Wakes only the nodes that are asleep by their record; working, pending and failed ones are
// passed over. powerReconfig calls it with the write lock of power_policies held.
void ResMgrDaemon::wakeUpNodesForReconfig(Vector<string>& nodes) {
    const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_FULLDEBUG, "%s: Enter(%d).\n", fn, nodes.size());
    Vector<string> wake(0, 5);
    for (int i = 0; i < nodes.size(); ++i) {
        QvMachine* m = findRecord(nodes[i]);
        if (m == nullptr) continue;
        lockMachine(m, fn);
        const PowerStates had = m->PowerFlags();
        if (had == PowerAutoS3 || had == PowerManualS3) {
            wake.insert(m->name());
            // Set before the command runs. The state stays unknown until something newer is
            // recorded, and checkNodeState refuses a suspend from it with code 6.
            m->PowerFlags(PowerUnknown);
            m->PendingState(false);
        }
        unlockMachine(m, fn);
        m->rel_ref(fn);
        dprintfx(D_FULLDEBUG, "%s: [%d] node = %s, state = %d\n", fn, i, nodes[i].data(), static_cast<int>(had));
    }
    if (wake.size() > 0) {
        string list, cmd;
        stripNodeName(wake, list);
        composeCmdStr(POWER_WAKE, list, cmd);
        std::map<string, string> failures;
        ChangePowerState(cmd, POWER_WAKE, failures);
        dprintfx(D_FULLDEBUG, "%s: Update CM with the nodes' latest power states PowerUnknown.\n", fn);
        queueNegotiator(new ChgPowerStateRetCodeOutboundTransaction(wake, PowerUnknown, string()));
    }
    dprintfx(D_FULLDEBUG, "%s: Leave.\n", fn);
}

void ResMgrDaemon::addNodePolicyChkList(const string& node) {
    const char* name = "void ResMgrDaemon::addNodePolicyChkList(const String&)";
    WRITE_LOCK(power_lock, name);
    // Test and insert share one hold of power_lock, so two threads adding the same node cannot
    // both find it absent.
    if (!policy_chk_nodes.find(node)) policy_chk_nodes.insert(node);
    RELEASE_LOCK(power_lock, name);
}

// Returns 1 when in_time lies in a window with at least dec_time seconds left, 0 when it does not,
// and -1 when this cannot be told. Callers treat 0 and -1 alike.
int ResMgrDaemon::check_in_time_range(PowerPolicyManager* pm, time_t in_time, int dec_time) {
    const char* fn = __PRETTY_FUNCTION__;
    if (pm == nullptr) return -1;
    RecurringSchedule& rs = pm->getRecurringSchedule();
    const int id = rs.getLastInterruptID(in_time, 2147483647, 0);
    dprintfx(D_FULLDEBUG, "%s: id = %d, in_time = %d\n", fn, id, static_cast<int>(in_time));
    if (id == -1) {
        // No start found is normal up to the schedule's first time and gives 0. After that time a
        // start should exist, so it counts as an error.
        if (in_time > rs.getFirst()) {
            dprintfx(D_ALWAYS, "S3: ERROR: Check time range error! %s: %u\n", fn, static_cast<unsigned>(in_time));
            return -1;
        }
        return 0;
    }
    const time_t st = rs.timeAtIndex(id);
    dprintfx(D_FULLDEBUG, "S3: %s: id_st_time = %u\n", fn, static_cast<unsigned>(st));
    if (st <= 0) return -1;
    const int duration = pm->getPowerManagementDuration() * 60;
    dprintfx(D_FULLDEBUG, "S3: %s: in_time=%d, id_st_time=%d, duration=%d, dec_time=%d.\n", fn,
             static_cast<int>(in_time), static_cast<int>(st), duration, dec_time);
    // The limit itself still counts. With a start at 36000, a duration of 60 minutes and dec_time
    // 600, the limit is 39000: 39000 gives 1 and 39001 gives 0. A window shorter than dec_time has
    // its limit before its own start and so does not give 1 at all.
    return in_time <= st + duration - dec_time ? 1 : 0;
}
