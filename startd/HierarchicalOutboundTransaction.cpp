/*
 * Supplies the building blocks from which a derived transaction assembles its message about a
 * step: items to send, the acknowledgement to read, and the machine and status list to fill
 * beforehand. The order of the tx calls is the wire format, so it belongs to the derived
 * do_command and must match what the receiver reads. Each tx or rx call records its outcome in
 * status_, and callers chain them so that the first failure ends the exchange. The step in ss is
 * referenced from constructor to destructor, and its cumulative usages are touched only under
 * their own lock.
 */
#include "startd/HierarchicalOutboundTransaction.h"

#include <cstring>

#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/MachineQueue.h"
#include "job/DispatchUsage.h"
#include "job/HierJobCmd.h"
#include "job/HierarchicalCommunique.h"
#include "job/Job.h"
#include "sdo/stream/QvStream.h"
#include "startd/StartdStep.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {
}  // namespace

// Copies the step's id, dispatch time and schedd host, so messages and sends need not go back to
// the step for them. A null step leaves an empty id and time 0; a step without a job leaves
// schedd_node empty, which later means that no schedd can be looked up.
HierarchicalOutboundTransaction::HierarchicalOutboundTransaction(int command, StartdStep* step, int rc, int rmax)
    : OutboundTransAction(command, SockStream), retry_count(rc), retry_max(rmax), ss(step) {
    static const char* fn =
        "HierarchicalOutboundTransaction::HierarchicalOutboundTransaction(int, StartdStep*, int, int)";
    if (step != nullptr) {
        step_id = step->id();
        dispatch_time = step->dispatched();
        if (step->job() != nullptr) schedd_node = step->job()->scheddHost();
    }
    StartdStep::getRef(step, fn, __LINE__);
}

HierarchicalOutboundTransaction::~HierarchicalOutboundTransaction() {
    StartdStep::relRef(ss, "virtual HierarchicalOutboundTransaction::~HierarchicalOutboundTransaction()", __LINE__);
}

void HierarchicalOutboundTransaction::set_thread_control() { Thread::loseControl(); }

// Falls back to the schedd's name while no peer machine is set. The pointer refers to a string
// owned by the machine or by this object, so do not keep it longer than they live.
const char* HierarchicalOutboundTransaction::queueMachineName() const {
    return peerMachine() != nullptr ? peerMachine()->name().data() : schedd_node.data();
}

// Without a step the answer is -1, which is below 220 and so selects the tagged format in txStatus
// and txStatusList.
int HierarchicalOutboundTransaction::stepVersion() { return ss != nullptr ? ss->getOldestQVVersion() : -1; }

// Either of the two bits is enough; the result is reduced to 0 or 1 because txAcctOn puts it on
// the wire as it is.
int HierarchicalOutboundTransaction::stepAcctOn() {
    return ss != nullptr && (ss->getAcctingBits() & (Step::ACCTING_ON | Step::ACCTING_DETAIL)) != 0 ? 1 : 0;
}

int HierarchicalOutboundTransaction::txStepId() {
    if (!result(stream->route(step_id))) {
        dprintfx(D_ALWAYS, "%s: Error sending step id(%s)\n", msg_prefix, step_id.data());
        return 0;
    }
    dprintfx(D_HIERARCHY, "%s: Sent step id(%s)\n", msg_prefix, step_id.data());
    return status_;
}

int HierarchicalOutboundTransaction::txDispatchTime() {
    const xdr_op dir = stream->direction();
    // The remaining XDR operation, XDR_FREE, moves no data, so it counts as success without
    // touching the stream.
    if (dir != XDR_ENCODE && dir != XDR_DECODE) return result(1);
    // One XDR int on the wire: the stored time is narrowed, a read one widened.
    if (!result(stream->route32(dispatch_time))) {
        dprintfx(D_ALWAYS, "%s: Error sending dispatch time for step(%s)\n", msg_prefix, step_id.data());
        return 0;
    }
    dprintfx(D_HIERARCHY, "%s: Sent dispatch time for step(%s)\n", msg_prefix, step_id.data());
    return status_;
}

int HierarchicalOutboundTransaction::txOldestVersion() {
    // route takes a variable it can read or fill, hence the local copy; the step's own version is
    // not exposed to it.
    int v = stepVersion();
    if (!result(stream->route(v))) {
        dprintfx(D_ALWAYS, "%s: Error sending oldest protocol version (%d)\n", msg_prefix, v);
        return 0;
    }
    dprintfx(D_HIERARCHY, "%s: Sent oldest protocol version (%d)\n", msg_prefix, v);
    return status_;
}

int HierarchicalOutboundTransaction::txAcctOn() {
    int on = stepAcctOn();
    if (!result(stream->route(on))) {
        dprintfx(D_ALWAYS, "%s: Error sending accounting flag(%d)\n", msg_prefix, on);
        return 0;
    }
    dprintfx(D_HIERARCHY, "%s: Sent accounting flag(%d)\n", msg_prefix, on);
    return status_;
}

int HierarchicalOutboundTransaction::txStatus() {
    const int v = stepVersion();
    // Stays 0 when status is null, so a caller that did not set status gets a failure and nothing
    // is sent.
    int ok = 0;
    if (status != nullptr) {
        if (v < 220) {
            dprintfx(D_HIERARCHY, "%s: Routing status in slowpath; version=%d\n", msg_prefix, v);
            ok = stream->route(static_cast<Element*>(status));
        } else {
            dprintfx(D_HIERARCHY, "%s: Routing status in fastpath; version=%d\n", msg_prefix, v);
            ok = status->routeFastPath(*stream);
        }
    }
    if (!result(ok)) {
        dprintfx(D_ALWAYS, "%s: Error sending status for step(%s).\n", msg_prefix, step_id.data());
        return 0;
    }
    return status_;
}

// The step's version picks the format here, not the version of the peer. The receiver decides by
// its oldest_qv_version with the same border, 219 tagged and 220 untagged; if the two sides
// disagree the list cannot be decoded, so change both together.
int HierarchicalOutboundTransaction::txStatusList() {
    const int v = stepVersion();
    int ok;
    if (v < 220) {
        dprintfx(D_HIERARCHY, "%s: Routing status list in slowpath; version=%d\n", msg_prefix, v);
        ok = stream->route(static_cast<Element*>(&statusList));
    } else {
        dprintfx(D_HIERARCHY, "%s: Routing status list in fastpath; version=%d\n", msg_prefix, v);
        ok = statusList.routeFastPath(*stream);
    }
    if (!result(ok)) {
        dprintfx(D_ALWAYS, "%s: Error sending statusList for step(%s).\n", msg_prefix, step_id.data());
        return 0;
    }
    return status_;
}

// Sends the step's usage and then the starter's, as rxCumulativeUsages expects. The read lock
// spans both so that accumulateUsages or clearCumulativeUsages cannot change one in between, which
// also means it is held while the stream is written. No step counts as a failure.
int HierarchicalOutboundTransaction::txCumulativeUsages() {
    if (ss == nullptr) return result(0);
    ss->cumulativeUsageLockRead(__PRETTY_FUNCTION__);
    int ok = ss->stepUsageCumulative().routeFastPath(*stream);
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: Error sending cumulative step usage for step (%s)\n", msg_prefix, step_id.data());
    } else {
        ok = ss->starterUsageCumulative().routeFastPath(*stream);
        if (!ok)
            dprintfx(D_ALWAYS, "%s: Error sending cumulative starter usage for step(%s)\n", msg_prefix,
                     step_id.data());
    }
    ss->cumulativeUsageUnLock(__PRETTY_FUNCTION__);
    if (ok) dprintfx(D_HIERARCHY, "%s: Sent cumulative usages for step(%s)\n", msg_prefix, step_id.data());
    return result(ok);
}

int HierarchicalOutboundTransaction::txEndOfRecord() {
    // TRUE asks for the record to go out now rather than wait in the buffer; rxAck would otherwise
    // wait for an answer to a message not yet sent.
    if (!result(stream->endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "%s: Error sending endofrecord for step (%s)\n", msg_prefix, step_id.data());
        return 0;
    }
    dprintfx(D_HIERARCHY, "%s: Sent endofrecord for step (%s)\n", msg_prefix, step_id.data());
    return status_;
}

// Turns the stream round to read the answer and leaves it decoding, so a caller with more to send
// must call encode first. ack changes as soon as the number is read, even if skipping the rest of
// the record then fails; rely on it only when the result is 1.
int HierarchicalOutboundTransaction::rxAck() {
    stream->decode();
    int a = 0;
    int ok = stream->route(a);
    if (ok) {
        ack = a;
        ok = stream->skiprecord();
    }
    if (!result(ok)) {
        dprintfx(D_ALWAYS, "%s: Error receiving ack for step(%s)\n", msg_prefix, step_id.data());
        return 0;
    }
    dprintfx(D_HIERARCHY, "%s: Received ack(%d) for step(%s)\n", msg_prefix, ack, step_id.data());
    return status_;
}

// Empties both usages in one hold of the write lock, so a reader sees the pair either whole or
// cleared.
void HierarchicalOutboundTransaction::clearCumulativeUsages() {
    if (ss == nullptr) return;
    ss->cumulativeUsageLock(__PRETTY_FUNCTION__);
    ss->stepUsageCumulative().clear();
    ss->starterUsageCumulative().clear();
    ss->cumulativeUsageUnLock(__PRETTY_FUNCTION__);
}

void HierarchicalOutboundTransaction::appendStatus(QvMachine& m, Status& s) {
    dprintfx(D_HIERARCHY, "%s: Status (%s) appended for the machine (%s).\n", msg_prefix, s.stateName(),
             m.name().data());
    UiLink<QvMachine>* cursor = nullptr;
    // Looking first keeps one entry per machine: a second status for the same machine updates the
    // existing entry. If the insertion fails, the status is dropped without a message.
    if (!statusList.find(m, cursor) && !statusList.insert_last(m, cursor)) return;
    Status* mine = statusList.attribute(m, cursor);
    if (mine == nullptr) return;
    mine->update(s);
    // Accounting carries a copy of each machine's dispatch usage.
    if (getCommand() == HierarchicalAcctCmd) {
        auto* du = new DispatchUsage;
        if (DispatchUsage* from = s.dispatchUsage()) from->assign(*du);
        mine->dispatchUsage(du);
    }
}

void HierarchicalOutboundTransaction::printStatusList() {
    if (!dprintf_flag_is_set(D_HIERARCHY)) return;
    UiLink<QvMachine>* cursor = nullptr;
    for (QvMachine* m = statusList.next(cursor); m != nullptr; m = statusList.next(cursor)) {
        Status* s = statusList.attribute(cursor);
        dprintfx(D_HIERARCHY, "%s:The Status of machine (%s) is (%s).\n", msg_prefix, m->name().data(),
                 s != nullptr ? s->stateName() : "NONE");
    }
}

// Unlike the version without a label, this one has no early exit on the debug flag and logs at the
// daemon level.
void HierarchicalOutboundTransaction::printStatusList(const char* label) {
    UiLink<QvMachine>* cursor = nullptr;
    for (QvMachine* m = statusList.next(cursor); m != nullptr; m = statusList.next(cursor)) {
        Status* s = statusList.attribute(cursor);
        dprintfx(D_DAEMON, "%s: %s: step %s machine %s status %s\n", msg_prefix, label, step_id.data(),
                 m->name().data(), s != nullptr ? s->stateName() : "NONE");
    }
}

// Goes through appendStatus, so machines already listed are updated rather than doubled. Machines
// without a status are left out.
void HierarchicalOutboundTransaction::copyStatusList(AttributedSetX<QvMachine, Status>& from) {
    UiLink<QvMachine>* cursor = nullptr;
    for (QvMachine* m = from.next(cursor); m != nullptr; m = from.next(cursor))
        if (Status* s = from.attribute(cursor)) appendStatus(*m, *s);
}

void HierarchicalOutboundTransaction::copyStatusList(HierarchicalOutboundTransaction* target) {
    if (target == nullptr) return;
    UiLink<QvMachine>* cursor = nullptr;
    for (QvMachine* m = statusList.next(cursor); m != nullptr; m = statusList.next(cursor)) {
        if (Status* s = statusList.attribute(cursor)) {
            dprintfx(D_HIERARCHY, "%s: Copying status(%p) for machine (%s) to new Outbound command.\n", msg_prefix,
                     static_cast<void*>(s), m->name().data());
            // The target's own command, not this one's, decides in appendStatus whether dispatch
            // usage goes along.
            target->appendStatus(*m, *s);
        } else {
            dprintfx(D_HIERARCHY, "%s: Found status==NULL for machine (%s) when copying to new Outbound command.\n",
                     msg_prefix, m->name().data());
        }
    }
}

// Null for an empty list, and also when the first machine has no status, so callers must test it.
// They use it to judge the list as a whole.
Status* HierarchicalOutboundTransaction::firstStatus() {
    UiLink<QvMachine>* cursor = nullptr;
    if (statusList.next(cursor) == nullptr) return nullptr;
    return statusList.attribute(cursor);
}

void HierarchicalOutboundTransaction::removeUnknownStep() {
    dprintfx(D_ALWAYS, "%s: Schedd(%s) does not recognize step(%s).  The job step will be removed from this node.\n",
             msg_prefix, queueMachineName(), step_id.data());
    if (ss != nullptr) ss->removeUnknownStep();
}

void HierarchicalOutboundTransaction::sendHierRemoveOrder() {
    if (ss == nullptr) return;
    auto* hc = new HierarchicalCommunique(QV_XactStartd, QV_XactStartd, 0);
    hc->get_ref(nullptr);
    Vector<string>& all = ss->allChildren();
    // Entry 0 is skipped, but unlike fromDirectChild the loop is not limited by children(): the
    // order is addressed to every later entry.
    for (int i = 1; i < all.size(); ++i) {
        hc->addDestination(all[i]);
        dprintfx(D_HIERARCHY, " %s: Added destination machine %s for step %s. Total destinations %d\n", msg_prefix,
                 all[i].data(), step_id.data(), hc->destinations().size());
    }
    HierJobCmd* jc = HierJobCmd::allocate();
    if (jc == nullptr) {
        dprintfx(D_ALWAYS, "H_JOBCMD: Step %s unable to create HierJobCmd object with transaction %s.\n",
                 step_id.data(), "HierarchicalRemoveStepCmd");
        // No thread will take over the communique on this path, so its reference is given back
        // here.
        hc->rel_ref(nullptr);
        return;
    }
    jc->get_ref(nullptr);
    jc->stepId(step_id);
    jc->command(HierarchicalRemoveStepCmd);
    jc->dispatchTime(dispatch_time);
    hc->data(jc);
    hc->originator(HostResolver::localName());
    // The thread holds the communique's first reference.
    const int rc = Thread::start(Thread::default_attrs, &HierarchicalCommunique::rootSendThread, hc,
                                 Thread::UNCONTROLLED_THREAD, "HierarchicalCommunique::rootSend");
    // A started thread owns the communique's reference; only when the start fails must it be
    // dropped here. The command's reference is released below in both cases.
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Step %s unable to start the remove order thread. rc = %d\n", msg_prefix,
                 step_id.data(), rc);
        hc->rel_ref(nullptr);
    }
    jc->rel_ref(nullptr);
}
