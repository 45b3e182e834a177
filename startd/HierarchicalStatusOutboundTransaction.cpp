/*
 * Sends a step's status list to a parent startd or to the schedd, as to_startd_ tells, and reads
 * the acknowledgement. When a startd cannot be reached or does not know the step, resend hands a
 * copy of the list to HierarchicalStatusFailOutboundTransaction, which goes to the schedd. The
 * destructor does the follow-up work for the step, chosen by the first machine's status, so that
 * work waits until the transaction is released, whether or not the list was delivered.
 */
#include "startd/HierarchicalStatusOutboundTransaction.h"

#include <ctime>

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "startd/HierarchicalStatusFailOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

string timeText(time_t t) {
    // A zero time, as left by a null step, is printed as unknown rather than as a date in 1970.
    if (t == 0) return string("UNKNOWN");
    char buf[64];
    tm parts{};
    localtime_r(&t, &parts);
    strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &parts);
    return string(buf);
}

}  // namespace

HierarchicalStatusOutboundTransaction::HierarchicalStatusOutboundTransaction(StartdStep* step)
    : HierarchicalOutboundTransaction(HierarchicalStatusCmd, step, 0, 0) {
    msg_prefix = "H_STATUS_SEND";
    origin(QV_XactStartd);
    destination(QV_XactSchedd);
}

// This body runs before the base destructor gives up the reference on the step, so ss can still be
// used. At most one of the running and ready cases applies, since both test the same state.
HierarchicalStatusOutboundTransaction::~HierarchicalStatusOutboundTransaction() {
    static const char* fn =
        "virtual HierarchicalStatusOutboundTransaction::~HierarchicalStatusOutboundTransaction()";
    Startd* d = Startd::theStartd;
    // Keyed by the first machine's status: the step's own may be locked by
    // the thread that drops an unsent list.
    Status* first = firstStatus();
    if (first != nullptr && first->state() == Status::STATE_RUNNING && d != nullptr &&
        d->Starters.slots().prestartedStarters() > 0)
        d->Starters.postPrestarterEvent(StarterTable::POST_UPDATE);
    if (ss != nullptr && first != nullptr && first->state() == Status::STATE_READY) {
        StartdStep::stopReusingStreamsOnThread(ss, msg_prefix, fn);
    }
    if (ss != nullptr && first != nullptr && first->isTerminated()) {
        StartdStep::cleanupOnThread(ss, msg_prefix, fn);
    }
    // The step's own flag makes sure its count is given back once.
    if (decrement_count_needed && ss != nullptr) ss->releaseShutdownCount();
}

void HierarchicalStatusOutboundTransaction::do_command() {
    static const char* fn = "virtual void HierarchicalStatusOutboundTransaction::do_command()";
    if (stream == nullptr) return;
    stream->routeFlag(routeFlag());
    stream->encode();
    const string when = timeText(dispatch_time);
    dprintfx(D_COMMAND | D_DAEMON, "%s: Routing status to %s for step(%s), dispatched(%s).\n", msg_prefix,
             queueMachineName(), step_id.data(), when.data());
    const int known = remoteVersion();
    const int peer_version = known == -1 ? CurrentVersion : known;
    const int step_version = stepVersion();
    bool ok = txStepId() && txDispatchTime();
    if (ok && peer_version > 232) ok = txOldestVersion() && txAcctOn();
    // Sent only between startds, and placed after the accounting flag and before the list; the
    // reader has to expect it at exactly this point. The test is on the step's version, not on the
    // peer's as in the line above.
    if (ok && step_version > 232 && to_startd_) {
        int t = _terminating;
        ok = result(stream->route(t)) != 0;
        if (ok)
            dprintfx(D_HIERARCHY, "%s: Send _terminating (%d) for step(%s)\n", msg_prefix, t, step_id.data());
        else
            dprintfx(D_ALWAYS, "%s: Error sending _terminating for step(%s)\n", msg_prefix, step_id.data());
    }
    if (ok) ok = txStatusList();
    if (ok) {
        // For a step at 219 or below, two end-of-record marks follow the list and no usages are
        // sent. From 220 on, there is one mark, with the usages before it when they apply.
        if (step_version <= 219) {
            ok = txEndOfRecord();
            if (!ok)
                dprintfx(D_ALWAYS, "%s: Could not send end-of-record for step(%s)\n", msg_prefix, step_id.data());
            else
                ok = txEndOfRecord();
        } else {
            bool usages = false;
            UiLink<QvMachine>* c = nullptr;
            QvMachine* m = statusList.next(c);
            // An empty list is logged but does not stop the message: it goes out without usages
            // and is still closed and acknowledged.
            if (m == nullptr) {
                dprintfx(D_ALWAYS, "%s: Machine not found in first entry of statusList for step(%s)\n", msg_prefix,
                         step_id.data());
            } else if (Status* first = statusList.attribute(c)) {
                // Taken from the first status in the list, not from the step, so the usages
                // accompany a list that reports the end even if the step has since changed.
                usages = first->isTerminated() && stepAcctOn();
            }
            if (usages) ok = txCumulativeUsages();
            if (ok) ok = txEndOfRecord();
        }
    }
    if (ok) ok = rxAck();
    printStatusList();
    if (!ok) return;
    dprintfx(D_COMMAND | D_DAEMON, "%s: Acknowledgement(%d) received from %s for step(%s)\n", msg_prefix, ack,
             queueMachineName(), step_id.data());
    // This answer asks for one more record, the number of networks, or 0 without a Startd object.
    // encode is needed because rxAck left the stream reading.
    if (ack == 99) {
        int n = Startd::theStartd != nullptr ? Startd::theStartd->getNumberOfNetworks() : 0;
        dprintfx(D_NETWORKS, "NVX: %s: sending number_of_network(%d) to schedd(%s)\n", msg_prefix, n,
                 queueMachineName());
        stream->encode();
        if (!stream->route(n) || !stream->endofrecord(TRUE))
            dprintfx(D_ALWAYS, "NVX: %s: Failed to send number_of_network=%d to schedd(%s), errorCode=%d\n", fn, n,
                     queueMachineName(), 0);
    } else if (ack < 0) {
        // A negative answer from the schedd means the step is unknown there and is removed from
        // this node. From a startd it only means that the parent does not know the step, so the
        // schedd is asked instead.
        if (!to_startd_) {
            removeUnknownStep();
        } else {
            dprintfx(D_ALWAYS, "%s: Startd(%s) does not recognize step(%s) Status will be sent to schedd(%s) instead\n",
                     msg_prefix, queueMachineName(), step_id.data(), schedd_node.data());
            resend();
        }
    }
}

// True once the copy is queued, which does not mean delivered. On false nothing was queued, and
// the step's cumulative usages are cleared.
bool HierarchicalStatusOutboundTransaction::resend() {
    if (HierarchicalStatusFailOutboundTransaction::resend(*this)) return true;
    dprintfx(D_ALWAYS, "%s: Failed because schedd(%s) could not be located.\n", msg_prefix, schedd_node.data());
    // Not sent twice later.
    clearCumulativeUsages();
    return false;
}

int HierarchicalStatusOutboundTransaction::reInit(int) {
    // Not retried here: the list goes to the schedd at once.
    dprintfx(D_ALWAYS, "%s: Could not connect to startd(%s) Status will be sent to schedd(%s)\n", msg_prefix,
             queueMachineName(), schedd_node.data());
    // The result does not matter here: the list has either been copied to a new transaction or has
    // no reachable schedd, so this one is removed in both cases.
    resend();
    return REMOVE;
}
