/*
 * Sends a copy of another transaction's status list straight to the step's schedd and acts on the
 * answer. resend builds and queues it, do_command writes the message and reads the
 * acknowledgement, and reInit decides whether a failed try is repeated. The peer's version governs
 * the items before the list, while the step's version governs the form of the list and what
 * follows it.
 */
#include "startd/HierarchicalStatusFailOutboundTransaction.h"

#include <ctime>

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/dprintf.h"

namespace {

string timeText(time_t t) {
    // Time 0 is what a transaction without a step carries, so it is shown as unknown instead of as
    // a date in 1970.
    if (t == 0) return string("UNKNOWN");
    char buf[64];
    tm parts{};
    localtime_r(&t, &parts);
    strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &parts);
    return string(buf);
}

}  // namespace

HierarchicalStatusFailOutboundTransaction::HierarchicalStatusFailOutboundTransaction(StartdStep* step)
    : HierarchicalOutboundTransaction(HierarchicalStatusCmd, step, 0, 3) {
    msg_prefix = "H_STATUS_FAIL";
    origin(QV_XactStartd);
    destination(QV_XactSchedd);
}

HierarchicalStatusFailOutboundTransaction::~HierarchicalStatusFailOutboundTransaction() = default;

bool HierarchicalStatusFailOutboundTransaction::resend(HierarchicalOutboundTransaction& from) {
    static const char* fn = "static bool HierarchicalStatusFailOutboundTransaction::resend(...)";
    QvMachine* schedd = from.schedd_node.empty() ? nullptr : QvMachine::get_machine(from.schedd_node.data());
    if (schedd == nullptr) return false;
    auto* t = new HierarchicalStatusFailOutboundTransaction(from.ss);
    t->get_ref(fn);
    // The list must be complete before queueing, since the queue may send it at once. The
    // reference taken above keeps the transaction alive until this function is done with it.
    from.copyStatusList(t);
    schedd->queueSchedd(t);
    t->rel_ref(fn);
    return true;
}

void HierarchicalStatusFailOutboundTransaction::do_command() {
    static const char* fn = "virtual void HierarchicalStatusFailOutboundTransaction::do_command()";
    if (stream == nullptr) return;
    stream->routeFlag(routeFlag());
    stream->encode();
    const string when = timeText(dispatch_time);
    dprintfx(D_DAEMON, "%s: Routing status to parent at %s for job step %s, dispatched at (%s).\n", msg_prefix,
             queueMachineName(), step_id.data(), when.data());
    const int known = remoteVersion();
    // A peer version of -1 is treated as the current one, so such a peer is sent the newer items.
    // The border is 232: a peer at 233 gets the oldest version and the accounting flag, one at 232
    // does not.
    const int peer_version = known == -1 ? CurrentVersion : known;
    const int step_version = stepVersion();
    bool ok = txStepId() && txDispatchTime();
    if (ok && peer_version > 232) ok = txOldestVersion() && txAcctOn();
    if (ok) ok = txStatusList();
    if (ok) {
        if (step_version <= 219) {
            ok = txEndOfRecord();
            if (!ok)
                dprintfx(D_ALWAYS, "%s: Could not send end-of-record for step(%s)\n", msg_prefix, step_id.data());
            else
                ok = txEndOfRecord();
        } else {
            bool terminated = false;
            if (ss != nullptr) {
                // The state is read under the status lock, which is released before the usages go
                // out, so it is not held during stream writes.
                ss->statusLockRead(fn);
                terminated = ss->isTerminated() != 0;
                ss->statusUnLock(fn);
            }
            if (terminated && stepAcctOn()) ok = txCumulativeUsages();
            if (ok) ok = txEndOfRecord();
        }
    }
    if (ok) ok = rxAck();
    printStatusList();
    if (!ok) return;
    dprintfx(D_ALWAYS, "%s: Acknowledgement(%d) received from schedd(%s) for step(%s)\n", msg_prefix, ack,
             queueMachineName(), step_id.data());
    if (ack == 99) {
        int n = Startd::theStartd != nullptr ? Startd::theStartd->getNumberOfNetworks() : 0;
        dprintfx(D_NETWORKS, "NVX: %s: sending number_of_network(%d) to schedd(%s)\n", msg_prefix, n,
                 queueMachineName());
        // rxAck left the stream decoding, so it must be turned back before the number of networks
        // is sent. No answer to this record is read.
        stream->encode();
        if (!stream->route(n) || !stream->endofrecord(TRUE))
            dprintfx(D_ALWAYS, "NVX: %s: Failed to send number_of_network=%d to schedd(%s), errorCode=%d\n", fn, n,
                     queueMachineName(), 0);
    } else if (ack < 0) {
        removeUnknownStep();
    }
}

// Shutdown ends the retries whatever the list says. A list whose first status is terminated is
// retried without counting. For others, with a limit of 3, the first and second calls raise the
// count to 1 and 2 and retry; the third reaches 3, clears the cumulative usages and dequeues.
int HierarchicalStatusFailOutboundTransaction::reInit(int) {
    dprintfx(D_ALWAYS, "%s: HierarchicalStatusFailOutboundTransaction failed.\n", msg_prefix);
    Startd* d = Startd::theStartd;
    if (d != nullptr && d->shutting_down.load()) return DEQUEUE;
    Status* first = firstStatus();
    // The step's last word on these machines is not given up.
    if (first != nullptr && first->isTerminated()) return RETRY;
    if (++retry_count < retry_max) return RETRY;
    dprintfx(D_ALWAYS, "%s: Giving up sending status %s of step %s to schedd(%s) after %d tries.\n", msg_prefix,
             first != nullptr ? first->stateName() : "NONE", step_id.data(), schedd_node.data(), retry_count);
    clearCumulativeUsages();
    return DEQUEUE;
}
