// The step's part of the tree of startds: the status and accounting cycles
// that collect this machine's record and the lists of its direct children and
// send one set up, to the parent startd or to the schedd.
#include <ctime>

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "job/DispatchUsage.h"
#include "job/HierJobCmd.h"
#include "job/HierarchicalCommunique.h"
#include "job/Job.h"
#include "job/StatusFile.h"
#include "startd/HierarchicalAcctOutboundTransaction.h"
#include "startd/HierarchicalStatusOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/HostName.h"
#include "util/dprintf.h"

namespace {

// The local machine's record (machine records live as long as the process).
QvMachine* localMachine() {
    // The name is copied into a local string, so the pointer handed to get_machine stays valid for
    // the whole call. The result can be null, and both callers test for that before they touch a
    // set.
    const string local = HostResolver::localName();
    return QvMachine::get_machine(local.data());
}

// Names compare as machine names do.
template <class V>
int findName(V& v, const string& name) {
    // Linear scan that gives the index of the first match, or -1 when the name is absent or the
    // list is empty. Callers use the index to reach parallel lists, so it has to be a position and
    // not a yes or no.
    for (int i = 0; i < v.size(); ++i)
        if (nameCompare(v[i], name) == 0) return i;
    return -1;
}

// Walks the whole set for the log, so the debug flag is tested first and a normal run skips the
// walk. The cursor c starts null, and next() moves it on; attribute(c) then reads the record at
// the same position.
void dumpSet(Step::MachineStatusSet& set, const char* who) {
    if (!dprintf_flag_is_set(D_FULLDEBUG)) return;
    dprintfx(D_FULLDEBUG, "%s: AttributedSetX: Hashtable size=%d; UiListSize=%d\n", who, set.count(), set.count());
    UiLink<QvMachine>* c = nullptr;
    for (QvMachine* m = set.next(c); m != nullptr; m = set.next(c))
        dprintfx(D_FULLDEBUG, "\t\tKey(%s) Object(%p) Attribute(%p)\n", m->name().data(), static_cast<void*>(m),
                 static_cast<void*>(set.attribute(c)));
    dprintfx(D_FULLDEBUG, "%s: AttributedSetX: Done\n", who);
}

}  // namespace

// The wait is in seconds; startPendingTimer turns it into milliseconds. Before a Startd object
// exists the built-in default applies, so callers need no null test.
int StartdStep::pendingTxWait() {
    Startd* d = Startd::theStartd;
    return d != nullptr ? d->pending_tx_wait.load() : Startd::DefaultPendingTxWait;
}

bool StartdStep::childHasTerminated(const string& name) { return findName(terminated_children_names, name) >= 0; }

// Folds the index from findName into 1 or 0, since index 0 is a valid hit and would read as false
// if it were returned as it is.
int StartdStep::findFailedChild(const string& name) { return findName(failed_children_names, name) >= 0 ? 1 : 0; }

// Decides where a set goes. Level 0 and an explicit to_schedd go to the schedd in any case. A
// level 1 node goes there too when its own status is COMPLETED and the job step is of type BATCH;
// the rest report to their parent node.
bool StartdStep::hierToSchedd(int to_schedd) {
    if (_level == 0 || to_schedd) return true;
    return _level == 1 && _status != nullptr && _status->state() == Status::STATE_COMPLETED && job() != nullptr &&
           job()->stepType() == Job::BATCH;
}

// Writes the cycle's state to the status file under the step's lock, so a caller must not rely on
// the state staying locked afterwards. A step without a status file returns 0, which counts as no
// failure here. The failure text is a format string and must take exactly two strings: the method
// name and the step id.
int StartdStep::saveHierState(int value, const char* failure) {
    static const char* fn = "void StartdStep::saveHierState(int, const char*)";
    lock(fn, __LINE__);
    int rc = _status_file != nullptr ? _status_file->save(StatusFile::HIERARCHICAL_STATUS, value) : 0;
    unlock(fn, __LINE__);
    if (rc == StatusFile::STATUS_FILE_FAILURE) dprintfx(D_ALWAYS, failure, fn, id().data());
    return rc;
}

// Opens a status cycle: any _hstate other than STATE_UNINITIALIZED means that one is open. The
// cycle holds one reference on the step, and the flag keeps a second opening from taking another.
// Failed children are counted at once because they will not report. With _children = 3, one failed
// child and the count at -1 after a reset, this gives 0; the local node makes it 1 and the two
// other children bring it to 3, which completes the set.
int StartdStep::openStatusCycle(Status::state_code first, const char* failure) {
    _hstate = first;
    if (!cycle_holds_ref_ && getRef(this, "void StartdStep::openStatusCycle(Status::state_code)", __LINE__) >= 0)
        cycle_holds_ref_ = true;
    const int rc = saveHierState(first, failure);
    reported_children += failed_children_names.size();
    return rc;
}

// Gives back the reference openStatusCycle took; without one it does nothing, so it can be called
// on every way out. The flag is cleared before relRef because the step may not be touched once its
// reference is gone.
void StartdStep::releaseCycleRef() {
    if (!cycle_holds_ref_) return;
    cycle_holds_ref_ = false;
    relRef(this, "void StartdStep::releaseCycleRef()", __LINE__);
}

// The interval is given in milliseconds, hence the factor of 1000. The wait type tells what the
// wake-up is for: an incomplete set (HIER_STATUS) or children that still have to terminate
// (TERMINATING).
void StartdStep::startPendingTimer(PendingTxTimer::waitType wait) {
    if (pending_tx_timer != nullptr) pending_tx_timer->update_interval(pendingTxWait() * 1000, wait);
}

// Records the local node's status, counts it once, and then chooses between sending the set now
// and waiting. It sends on shutdown, when everybody has reported, or when the step and its
// children have terminated; otherwise the pending timer is set for a later check.
void StartdStep::updateHierarchicalStatus(Status& s) {
    QvMachine* local = localMachine();
    if (local == nullptr) {
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Step %s cannot find the local machine.\n", id().data());
        return;
    }
    UiLink<QvMachine>* c = nullptr;
    // The set keeps a Status per machine. The new values are merged into the set's own record
    // through update(), so the caller's s is not kept.
    children_status.insert_first(*local, nullptr, c);
    if (Status* mine = children_status.attribute(*local, c)) mine->update(s);
    // The cycle must be open before the local node is counted, since opening it adds the failed
    // children to the same counter and writes the first state to the status file.
    if (_hstate == Status::STATE_UNINITIALIZED)
        openStatusCycle(s.state(), "%s: Failed to write Hierarchcial Status to Status file for step (%s).\n");
    // A repeated update from the local node still refreshes the stored record above, but must not
    // raise the counter again, or the set would look complete while a child is missing.
    if (newStatusUpdate(local->name())) {
        ++reported_children;
        addReportedChild(local->name());
    } else {
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: Received redundant status update from local.\n");
    }

    // Each barrier flag applies to a single state: READY or COMPLETED. The text in barrier_state
    // has a meaning only when one of the two flags below is true, and it is printed only then.
    const unsigned env = Startd::theStartd != nullptr ? Startd::theStartd->startd_environment_flags : 0;
    const bool ready_barrier = (env & Startd::ENV_READY_BARRIER) != 0 && s.state() == Status::STATE_READY;
    const bool complete_barrier = (env & Startd::ENV_COMPLETE_BARRIER) != 0 && s.state() == Status::STATE_COMPLETED;
    const char* barrier_state = ready_barrier ? "READY" : "COMPLETED";
    if (ready_barrier || complete_barrier) {
        // The barrier message goes to the schedd machine directly, outside the tree. With no job
        // or no such machine it is left out and the method carries on.
        if (QvMachine* schedd = job() != nullptr ? QvMachine::get_machine(job()->scheddHost().data()) : nullptr) {
            dprintfx(D_ALWAYS, "BARRIER: This node is ready to send %s status for Step %s.\n", barrier_state,
                     id().data());
            queueBarrier(schedd);
        }
    }

    Startd* d = Startd::theStartd;
    // During shutdown there is no waiting for children: the partial set goes out at once, with 1
    // to force the schedd as its destination.
    if (d != nullptr && d->shutting_down.load()) {
        dprintfx(D_ALWAYS,
                 "H_STATUS_UPDATE: Status update received from local node for step %s during shutdown.\n",
                 id().data());
        sendHierarchicalStatus(1);
    } else if (reported_children == _children) {
        // A node without children has a complete set as soon as it has counted itself, so the test
        // above holds immediately. Under a barrier it must hold back, and the return leaves the
        // cycle open with its record, count and reference in place.
        if (_children == 0 && (ready_barrier || complete_barrier)) {
            dprintfx(D_ALWAYS,
                     "BARRIER: This leaf node is waiting for all nodes to become ready to send %s status for Step "
                     "%s.\n",
                     barrier_state, id().data());
            return;
        }
        dprintfx(D_ALWAYS,
                 "H_STATUS_UPDATE: Status update received from local node and from all children for step %s.\n",
                 id().data());
        sendHierarchicalStatus(0);
    } else if (!s.isTerminated() || getOldestQVVersion() < 233) {
        // The set is incomplete and either the step is still running or an older machine takes
        // part, so termination counts cannot be used. A timer that already runs is left alone;
        // restarting it on each update would keep pushing the check back.
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: %d out of %d children reported. Not forwarding hierarchical status now\n",
                 reported_children, _children);
        if (pending_tx_timer != nullptr && !pending_tx_timer->running()) {
            dprintfx(D_ALWAYS, "Wakeup in %d seconds to check hierarchical status for step (%s)\n", pendingTxWait(),
                     id().data());
            startPendingTimer(PendingTxTimer::HIER_STATUS);
        }
    } else if (terminated_children_names.size() >= _children) {
        // The counter may be short of _children here and the set is sent all the same, because the
        // list of terminated children already covers everyone. For example, with _children = 2 and
        // two names in terminated_children_names, nobody is left to wait for.
        dprintfx(D_ALWAYS, "H_STATUS_UPDATE: All children have terminated step %s, reporting termination to parent.\n",
                 id().data());
        sendHierarchicalStatus(0);
    } else {
        dprintfx(D_ALWAYS,
                 "H_STATUS_UPDATE: Step %s is terminated, but only %d of %d children have completed terminating the "
                 "step. Enabling pending transaction timer to wakeup in %d seconds\n",
                 id().data(), terminated_children_names.size(), _children, pendingTxWait());
        // Unlike the branch for a running step, this sets the timer even if it is running, so that
        // its wait type becomes TERMINATING.
        startPendingTimer(PendingTxTimer::TERMINATING);
    }
}

// Closes the open cycle and queues its set. It returns 0 when no cycle is open and 1 otherwise,
// also when no destination was found, so 1 does not prove that something was queued.
int StartdStep::sendHierarchicalStatus(int to_schedd) {
    static const char* fn = "virtual int StartdStep::sendHierarchicalStatus(int)";
    if (_hstate == Status::STATE_UNINITIALIZED) {
        dprintfx(D_ALWAYS, "H_STATUS_SEND: Step %s has no hierarchical status to update.\n", id().data());
        return 0;
    }
    const bool terminated = _status != nullptr && _status->isTerminated();
    const bool rebuilt = isFlagSet(STEP_FLAG_FROM_TERMINATED_DIR);
    const bool reconstruct = isFlagSet(STEP_FLAG_HIC_RECONSTRUCT);
    // An accounting cycle that is still open (its count is not -1) is flushed before the status,
    // even if children are missing from it. It applies to a step being reconstructed, or to a
    // terminated one not rebuilt from the terminated directory when an older machine or detailed
    // accounting is involved.
    if (acct_reported_children != -1 &&
        (reconstruct ||
         ((getOldestQVVersion() < 220 || (getAcctingBits() & ACCTING_DETAIL) != 0) && terminated && !rebuilt))) {
        sendHierarchicalAcct();
        dprintfx(D_ALWAYS, "%s: Accounting update for step(%s) has been received for at least one node.\n", fn,
                 id().data());
    }
    auto* t = new HierarchicalStatusOutboundTransaction(this);
    // This reference keeps the transaction alive until the end of the method: it is still read
    // after it has been queued, when the queue may already be done with it.
    t->get_ref(fn);
    // True when there is no reason to wait for more terminations. A forced send and older versions
    // skip the comparison of names with _children.
    const bool complete = to_schedd || getOldestQVVersion() < 233 || terminated_children_names.size() >= _children;
    // The last report of a terminated step takes it out of Starters and marks the transaction as
    // terminating. When children are still outstanding the step stays listed, and a later send
    // does this instead.
    if (!rebuilt && terminated && complete) {
        if (Startd* d = Startd::theStartd) d->Starters.removeEntry(this);
        t->setTerminating(true);
        t->decrement_count_needed = 1;
    }
    if (reconstruct && complete) {
        if (Startd* d = Startd::theStartd) d->Starters.removeHicEntry(this);
        t->setTerminating(true);
    }

    // The parent is tried first. An unassigned parent and one with no machine record both leave
    // dest null, which switches to the schedd below.
    QvMachine* dest = nullptr;
    bool to_the_schedd = hierToSchedd(to_schedd);
    if (!to_the_schedd) {
        if (_parent_node.empty()) {
            dprintfx(D_ALWAYS, "H_STATUS_SEND: The parent node is NOT assigned.\n");
        } else {
            dest = QvMachine::get_machine(_parent_node.data());
            if (dest == nullptr) {
                dprintfx(D_ALWAYS, "H_STATUS_SEND: Step %s unable to queue Hierarchical Status to %s.\n", id().data(),
                         _parent_node.data());
            } else {
                dprintfx(D_ALWAYS, "H_STATUS_SEND: Status update to parent Startd at (%s).\n", _parent_node.data());
            }
        }
        // A set with no parent to go to goes to the schedd: dropped, the
        // schedd would never learn how these nodes ended.
        if (dest == nullptr) to_the_schedd = true;
    }
    const char* schedd_host = job() != nullptr ? job()->scheddHost().data() : "";
    if (to_the_schedd) {
        dprintfx(D_ALWAYS, "H_STATUS_SEND: Status update to schedd (%s).\n", schedd_host);
        // An empty host name is not looked up. If dest stays null here there is nobody to send to,
        // and the set is dropped further down while the cycle is closed as usual.
        dest = *schedd_host != '\0' ? QvMachine::get_machine(schedd_host) : nullptr;
        if (dest == nullptr)
            dprintfx(D_ALWAYS, "H_STATUS_SEND: Step %s unable to queue Hierarchical Status to %s.\n", id().data(),
                     schedd_host);
    }
    if (dest != nullptr) {
        // The records are appended before the transaction is queued and before children_status is
        // cleared, because afterwards the set is empty. Origin, destination and the toStartd mark
        // must likewise be in place before the queue call hands it over.
        UiLink<QvMachine>* c = nullptr;
        for (QvMachine* m = children_status.next(c); m != nullptr; m = children_status.next(c))
            if (Status* st = children_status.attribute(c)) t->appendStatus(*m, *st);
        dumpSet(children_status, fn);
        t->origin(QV_XactStartd);
        if (to_the_schedd) {
            t->destination(QV_XactSchedd);
            t->toStartd(false);
            dest->queueSchedd(t);
        } else {
            t->destination(QV_XactStartd);
            t->toStartd(true);
            dest->queueStartd(t);
        }
    }
    const bool terminating = t->isTerminating();
    // Closes the cycle, so the next local update opens a fresh one. The reset leaves the records
    // in children_status alone, which is why the list is cleared separately.
    resetHierarchicalStatus();
    children_status.clearList();
    // A terminated step whose children are not done needs another wake-up. This must come after
    // the reset, which switches a running pending timer off.
    if (terminated && !terminating) {
        dprintfx(D_ALWAYS,
                 "H_STATUS_SEND: Step %s is terminated, but only %d of %d children have completed terminating the "
                 "step. Enabling pending transaction timer to wakeup in %d seconds\n",
                 id().data(), terminated_children_names.size(), _children, pendingTxWait());
        startPendingTimer(PendingTxTimer::TERMINATING);
    }
    // The queue holds its own reference from here; a set that went nowhere
    // ends with ours.
    t->rel_ref(fn);
    // Last use of the step in this method: the cycle's reference may be what keeps it alive.
    releaseCycleRef();
    return 1;
}

// Puts the cycle's fields back to closed. The count restarts at -1 so that the local node brings
// it to 0 and each child adds one, making _children the complete value. The set of records and the
// step reference are left to the caller. Names of failed and terminated children survive, because
// they hold for the following cycles as well.
void StartdStep::resetHierarchicalStatus() {
    reported_children_names.clear();
    reported_children = -1;
    _hstate = Status::STATE_UNINITIALIZED;
    _expt_state = Status::STATE_UNINITIALIZED;
    if (pending_tx_timer != nullptr && pending_tx_timer->running()) {
        // An interval of 0 with NONE turns the timer off; otherwise it would wake up for a cycle
        // that no longer exists.
        pending_tx_timer->update_interval(0, PendingTxTimer::NONE);
        dprintfx(D_ALWAYS, "Pending tx timer disabled for %s\n", id().data());
    }
    _send_status_hier = 0;
    saveHierState(Status::STATE_UNINITIALIZED,
                  "%s: Failed to write Hierarchical Status to Status file for step (%s).\n");
    dprintfx(D_ALWAYS, "%s: Hierarchical status has been reset for next transaction\n", id().data());
}

// Forgets failed children and discards an open cycle without sending it. It releases the records
// and the reference that sendHierarchicalStatus would otherwise have released. The accounting
// cycle is not touched.
void StartdStep::cleanHierarchicalStatus() {
    failed_children_names.clear();
    if (_hstate != Status::STATE_UNINITIALIZED) {
        resetHierarchicalStatus();
        children_status.clearList();
        releaseCycleRef();
    }
    dprintfx(D_ALWAYS, "%s: Cleared failed children\n", id().data());
}

// Marks the direct children named in f_childs as failed and counts them as having answered, so
// that open cycles can finish without them. Names that are not direct children are ignored, and a
// child already marked is skipped, which keeps it from being counted twice.
void StartdStep::anyChildrenFailed(const Vector<string>* f_childs) {
    if (f_childs == nullptr || f_childs->size() == 0) {
        dprintfx(D_ALWAYS, "%s: Failure node list is empty.\n", id().data());
        return;
    }
    // Direct children are entries 1 to _children of all_children; entry 0 is passed over. The
    // second bound guards against a list shorter than _children says.
    for (int i = 1; i <= _children && i < all_children.size(); ++i) {
        const string& child = all_children[i];
        if (findName(*f_childs, child) < 0 || findFailedChild(child)) continue;
        // The name is stored whether or not a cycle is open. An open cycle is corrected by the
        // counters below, while one opened later picks the child up from the size of this list.
        failed_children_names.insert(child);
        dprintfx(D_ALWAYS, "H_Failed_Child: The child node (%s) would not update status.\n", child.data());
        // A child whose accounting has already arrived is in acct_children_names and was counted
        // then. A count of -1 means no accounting cycle is open, so there is nothing to raise.
        if (findName(acct_children_names, child) < 0 && acct_reported_children != -1) {
            ++acct_reported_children;
            if (acct_reported_children == _children) sendHierarchicalAcct();
        }
        if (newStatusUpdate(child) && _hstate != Status::STATE_UNINITIALIZED) {
            ++reported_children;
            if (reported_children == _children) sendHierarchicalStatus(0);
        }
        // A failed child will not report its end, so it is entered as terminated; otherwise the
        // parent's termination report would keep waiting for it.
        if (!childHasTerminated(child)) addTerminatedChild(child);
    }
}

// The accounting counterpart of updateHierarchicalStatus: stores the local record, counts the node
// once and sends when the set is complete. It sets no timer while children are missing.
void StartdStep::updateHierarchicalAcct(Status& s) {
    QvMachine* local = localMachine();
    if (local == nullptr) {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Step %s cannot find the local machine.\n", id().data());
        return;
    }
    UiLink<QvMachine>* c = nullptr;
    children_acct_status.insert_first(*local, nullptr, c);
    if (Status* mine = children_acct_status.attribute(*local, c)) {
        mine->update(s);
        // The stored record gets a DispatchUsage of its own instead of sharing the one that
        // belongs to s. When s has none, the newly made object is attached as it is.
        auto* du = new DispatchUsage;
        if (DispatchUsage* from = s.dispatchUsage()) from->assign(*du);
        mine->dispatchUsage(du);
    }
    const string name = local->name();
    if (findName(acct_children_names, name) < 0) {
        // -1 marks a closed accounting cycle, and the first update opens it. With _children = 3
        // and one failed child the start is 1 - 1 = 0; this node makes it 1 and two children bring
        // it to 3. A node without children or failures goes from -1 to 0 and sends at once.
        if (acct_reported_children == -1) acct_reported_children = failed_children_names.size() - 1;
        ++acct_reported_children;
        addAcctChild(name);
        if (acct_reported_children == _children) {
            dprintfx(D_ALWAYS,
                     "H_ACCT_UPDATE: Accounting update for step(%s) has been received from local node and all "
                     "children.\n",
                     id().data());
            sendHierarchicalAcct();
        } else {
            dprintfx(D_ALWAYS,
                     "H_ACCT_UPDATE: Accounting update for step(%s) from local node was received. But not yet from "
                     "all children.\n",
                     id().data());
        }
    } else {
        dprintfx(D_ALWAYS, "H_ACCT_UPDATE: Accounting update for step(%s) from %s was received, again.\n", id().data(),
                 name.data());
    }
}

// Sends the accounting set with the same choice of destination as the status, then closes the
// cycle. It does not test whether one is open; the callers do that through the count.
void StartdStep::sendHierarchicalAcct() {
    static const char* fn = "virtual void StartdStep::sendHierarchicalAcct()";
    bool to_the_schedd = hierToSchedd(0);
    QvMachine* dest = nullptr;
    if (!to_the_schedd) {
        if (_parent_node.empty()) {
            dprintfx(D_ALWAYS, "H_ACCT_SEND: The parent node is NOT assigned.\n");
        } else {
            dest = QvMachine::get_machine(_parent_node.data());
            if (dest == nullptr)
                dprintfx(D_ALWAYS, "H_ACCT_SEND: Step %s unable to queue Hierarchical accounting to %s.\n",
                         id().data(), _parent_node.data());
        }
        // As for status: without a parent the set goes to the schedd.
        if (dest == nullptr) to_the_schedd = true;
    }
    const char* schedd_host = job() != nullptr ? job()->scheddHost().data() : "";
    if (to_the_schedd) {
        dest = *schedd_host != '\0' ? QvMachine::get_machine(schedd_host) : nullptr;
        if (dest == nullptr)
            dprintfx(D_ALWAYS, "H_ACCT_SEND: Step %s unable to queue Hierarchical Accounting to %s.\n", id().data(),
                     schedd_host);
    }
    // The transaction is created only when there is a destination. Without one the set is still
    // cleared below, so those records are not kept for another try.
    if (dest != nullptr) {
        auto* t = new HierarchicalAcctOutboundTransaction(this);
        t->get_ref(fn);
        if (to_the_schedd)
            dprintfx(D_ALWAYS, "H_ACCT_SEND: Accounting update for step(%s) being sent to to schedd (%s) .\n",
                     id().data(), schedd_host);
        else
            dprintfx(D_ALWAYS, "H_ACCT_SEND: Sending accounting update to parent startd at (%s).\n",
                     _parent_node.data());
        UiLink<QvMachine>* c = nullptr;
        for (QvMachine* m = children_acct_status.next(c); m != nullptr; m = children_acct_status.next(c))
            if (Status* st = children_acct_status.attribute(c)) t->appendStatus(*m, *st);
        dumpSet(children_acct_status, "sendHierarchicalAcct");
        t->origin(QV_XactStartd);
        t->destination(to_the_schedd ? QV_XactSchedd : QV_XactStartd);
        if (to_the_schedd)
            dest->queueSchedd(t);
        else
            dest->queueStartd(t);
        // Drops this method's own reference after queueing; it was taken so the transaction could
        // not end while it was being filled and handed over.
        t->rel_ref(fn);
    }
    clearHierarchicalAcct();
}

// The count of -1 is what the other methods read as no accounting cycle. Names and records go with
// it, so that the next update from any node is counted afresh.
void StartdStep::clearHierarchicalAcct() {
    acct_reported_children = -1;
    children_acct_status.clearList();
    acct_children_names.clear();
}

// Adds a final event to the step's usage, named after its state. Four end states have words; any
// other is written as its number, and a step without a status gives "-1". The time is taken at the
// start, before the logging.
void StartdStep::last_acct_event() {
    const time_t now = time(nullptr);
    string name;
    switch (_status != nullptr ? _status->state() : Status::STATE_UNINITIALIZED) {
    case Status::STATE_COMPLETED: name = "completed"; break;
    case Status::STATE_REJECTED: name = "rejected"; break;
    case Status::STATE_REMOVED: name = "removed"; break;
    case Status::STATE_VACATED: name = "vacated"; break;
    default: {
        char buf[16];
        snprintf(buf, sizeof buf, "%d", _status != nullptr ? static_cast<int>(_status->state()) : -1);
        name = buf;
    }
    }
    dprintfx(D_ALWAYS, "LAST_EVENT: Job %s Process %d Status = %s\n", id().data(), StarterPid.load(), name.data());
    if (DispatchUsage* du = dispatchUsage()) du->addEvent(1, name, now);
}

// Abandons an open cycle and asks the children to verify the step again, through a message
// forwarded on its own thread. With no cycle open there is nothing to repeat and it returns 0. The
// cycle's reference and its flag remain, so openStatusCycle will not take a second reference for
// the new cycle.
int StartdStep::reCollectHierStatus() {
    static const char* fn = "virtual int StartdStep::reCollectHierStatus()";
    if (_hstate == Status::STATE_UNINITIALIZED) {
        dprintfx(D_DAEMON | D_HIERARCHY, "%s: No need to recollect status from children.\n", fn);
        return 0;
    }
    // The open cycle is abandoned; the answers open a new one.
    _hstate = Status::STATE_UNINITIALIZED;
    auto* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
    hc->get_ref(fn);
    dprintfx(D_HIERARCHY, "%s:HierarchicalCommunique object is created.\n", fn);
    // Unlike anyChildrenFailed, this takes the list from entry 0 and is not limited by _children,
    // so every name in all_children becomes a destination.
    for (int i = 0; i < all_children.size(); ++i) {
        hc->addDestination(all_children[i]);
        dprintfx(D_HIERARCHY, "%s: The child (%s) is added to destination list.\n", fn, all_children[i].data());
    }
    HierJobCmd* jc = HierJobCmd::allocate();
    if (jc == nullptr) {
        dprintfx(D_ALWAYS, "%s:Unable to create HierarchicalCommunique object.\n", fn);
        hc->rel_ref(fn);
        return 0;
    }
    // The local reference covers the time until the communique has been given the command; it is
    // dropped right after hc->data().
    jc->get_ref(fn);
    jc->stepId(id());
    jc->command(VerifyJobCmd);
    jc->dispatchTime(dispatched());
    hc->data(jc);
    jc->rel_ref(fn);
    if (job() != nullptr) hc->scheddHost(job()->scheddHost());
    hc->originator(HostResolver::localName());
    // The thread holds the communique's reference.
    if (Thread::start(Thread::default_attrs, &HierarchicalCommunique::forwardThread, hc, Thread::UNCONTROLLED_THREAD,
                      "Send Hierarchical Message") < 0)
        hc->rel_ref(fn);
    return 1;
}

// Renames machines in the step's tree: the name at position j of d_node_list is replaced by the
// one at position j of a_node_list. Each stored name is looked up once, so renames do not chain:
// with {A, B} and {B, C}, A becomes B and not C.
void StartdStep::update_hierarchical_information(Vector<string>* d_node_list, Vector<string>* a_node_list) {
    if (d_node_list == nullptr || a_node_list == nullptr) return;
    // Covers both a name that was not found (-1) and an arrival list that is shorter than the
    // departure list. In either case it gives null and the old name stays.
    auto arrival = [&](int j) -> const string* { return j >= 0 && j < a_node_list->size() ? &(*a_node_list)[j] : nullptr; };
    if (const string* a = arrival(findName(*d_node_list, _parent_node))) _parent_node = *a;
    for (int i = 0; i < all_children.size(); ++i)
        if (const string* a = arrival(findName(*d_node_list, all_children[i]))) all_children[i] = *a;
    const char* name = "sequence lock";
    WRITE_LOCK(sequence_lock, name);
    // Packages received from a departing neighbour are thrown away, even when no replacement is
    // given. The index k is shared by hierarchy_neighbors, neighbor_locks and received_packages.
    // The sequence lock is taken before the neighbour's own lock, and code that needs both has to
    // keep that order to avoid a deadlock.
    for (int j = 0; j < d_node_list->size(); ++j) {
        const int k = findName(hierarchy_neighbors, (*d_node_list)[j]);
        if (k < 0) continue;
        Semaphore* nl = k < neighbor_locks.size() ? neighbor_locks[k] : nullptr;
        if (nl != nullptr) WRITE_LOCK(*nl, "machine sequence lock");
        if (k < received_packages.size()) received_packages[k].resize(0);
        if (nl != nullptr) RELEASE_LOCK(*nl, "machine sequence lock");
    }
    RELEASE_LOCK(sequence_lock, name);
    // The neighbours are renamed last because the loop above looks them up by their old names.
    for (int i = 0; i < hierarchy_neighbors.size(); ++i)
        if (const string* a = arrival(findName(*d_node_list, hierarchy_neighbors[i]))) hierarchy_neighbors[i] = *a;
}
