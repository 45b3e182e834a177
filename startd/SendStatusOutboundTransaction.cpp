/*
 * Sends a step's status to the schedd and acts on the number that comes back. do_command writes
 * the fields in a fixed order, with the set of fields and the record ends depending on the peer's
 * version and the step's version, then reads the acknowledgement. reInit decides from the starter
 * table and the terminated directory whether a failed send is worth repeating. The destructor does
 * the follow-up of the status, such as cleaning up a terminated step, so it runs whether the send
 * succeeded or was given up.
 */
#include "startd/SendStatusOutboundTransaction.h"

#include <sys/stat.h>

#include <cstring>
#include <ctime>

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

// A time of 0 stands for a step without a dispatch time and is logged as a word, not as the start
// of the epoch.
string timeText(time_t t) {
    if (t == 0) return string("UNKNOWN");
    char buf[64];
    tm parts{};
    localtime_r(&t, &parts);
    strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &parts);
    return string(buf);
}

// The step's status changes under its status lock.
bool terminatedStep(StartdStep* ss, const char* fn) {
    ss->statusLockRead(fn);
    const bool terminated = ss->isTerminated() != 0;
    ss->statusUnLock(fn);
    return terminated;
}

}  // namespace

SendStatusOutboundTransaction::SendStatusOutboundTransaction(StartdStep* step)
    : HierarchicalOutboundTransaction(JobStatusCmd, step, 0, 0) {
    msg_prefix = "STATUS_SEND";
    origin(QV_XactStartd);
    destination(QV_XactSchedd);
}

SendStatusOutboundTransaction::~SendStatusOutboundTransaction() {
    static const char* fn = "virtual SendStatusOutboundTransaction::~SendStatusOutboundTransaction()";
    Startd* d = Startd::theStartd;
    // A running status means a prestarted starter may have been used up, so the starter table is
    // told to update its prestarters.
    if (status != nullptr && status->state() == Status::STATE_RUNNING && d != nullptr &&
        d->Starters.slots().prestartedStarters() > 0)
        d->Starters.postPrestarterEvent(StarterTable::POST_UPDATE);
    if (ss != nullptr && status != nullptr && status->state() == Status::STATE_READY) {
        StartdStep::stopReusingStreamsOnThread(ss, msg_prefix, fn);
    }
    // A transaction that was never queued goes on the thread that made it,
    // which may hold the status lock already.
    bool terminated = false;
    if (ss != nullptr) terminated = ss->statusLockedByThisThread() ? ss->isTerminated() != 0 : terminatedStep(ss, fn);
    // Cleanup belongs here and not in do_command: once the transaction goes, no further retry
    // needs the step's data.
    if (terminated) {
        StartdStep::cleanupOnThread(ss, msg_prefix, fn);
    }
    if (decrement_count_needed && d != nullptr) d->Starters.decrShutdownActiveCount();
    delete status;
    status = nullptr;
}

void SendStatusOutboundTransaction::do_command() {
    static const char* fn = "virtual void SendStatusOutboundTransaction::do_command()";
    dprintfx(D_HIERARCHY, "%s: Entered\n", fn);
    if (status == nullptr || stream == nullptr) {
        dprintfx(D_HIERARCHY, "%s: Exiting at line %d\n", fn, __LINE__);
        return;
    }
    stream->routeFlag(routeFlag());
    stream->encode();
    const string when = timeText(dispatch_time);
    dprintfx(D_DAEMON, "%s: Routing status %s, to schedd at %s for job step %s, dispatched at (%s).\n", msg_prefix,
             status->stateName(), queueMachineName(), step_id.data(), when.data());

    // A schedd not heard from since this startd started (a restart) reads
    // the record by the version our header announces.
    const int known = remoteVersion();
    const int peer_version = known == -1 ? CurrentVersion : known;
    const int step_version = stepVersion();
    bool ok = txStepId() && txDispatchTime();
    // Fields added for peers above 232 go between the dispatch time and the status; an older peer
    // would read them as the status.
    if (ok && peer_version > 232) ok = txOldestVersion() && txAcctOn();
    if (ok) ok = txStatus();
    if (ok) {
        // A step version up to 219 gets two record ends and no usages. Later versions get one,
        // with the cumulative usages before it when the step is terminated and accounting is on.
        if (step_version <= 219) {
            ok = txEndOfRecord();
            if (ok && !txEndOfRecord()) {
                dprintfx(D_ALWAYS, "%s: Could not send second end-of-record for step(%s)\n", msg_prefix,
                         step_id.data());
                ok = false;
            }
        } else if (ss != nullptr && terminatedStep(ss, fn) && stepAcctOn()) {
            ok = txCumulativeUsages() && txEndOfRecord();
        } else {
            ok = txEndOfRecord();
        }
    }
    if (!ok || !rxAck()) {
        dprintfx(D_HIERARCHY, "%s: Exiting at line %d\n", fn, __LINE__);
        return;
    }
    dprintfx(D_DAEMON, "%s: Status %s routed successfully to schedd at %s for step %s, dispatched at (%s).\n",
             msg_prefix, status->stateName(), queueMachineName(), step_id.data(), when.data());
    // Counted after the acknowledgement, so a status that is retried adds to the totals once it
    // gets through and not at each attempt.
    if (status->isTerminated() && Startd::theStartd != nullptr) Startd::theStartd->incrJobCount(status->state());
    dprintfx(D_DAEMON, "%s: Acknowledgement, %d, received from Schedd on %s for job step %s.\n", msg_prefix, ack,
             queueMachineName(), step_id.data());
    // 99 asks for one more record, the number of networks. A failure to send it is only logged,
    // since the status itself has been acknowledged.
    if (ack == 99) {
        int n = Startd::theStartd != nullptr ? Startd::theStartd->getNumberOfNetworks() : 0;
        dprintfx(D_NETWORKS, "NVX: %s: Send number_of_network=%d to Schedd on %s\n", msg_prefix, n,
                 queueMachineName());
        stream->encode();
        if (!stream->route(n) || !stream->endofrecord(TRUE))
            dprintfx(D_ALWAYS, "NVX: %s: Failed to send number_of_network=%d to Schedd on %s, errorCode=%d\n", fn, n,
                     queueMachineName(), 0);
    } else if (ack < 0) {
        // A negative answer means the schedd does not want the step. A step with a parent node and
        // children passes a remove order on before it is removed here, while its children can
        // still be found through it.
        if (ss != nullptr && !ss->parentNode().empty() && ss->children() > 0) sendHierRemoveOrder();
        removeUnknownStep();
    }
    dprintfx(D_HIERARCHY, "%s: Exiting at line %d\n", fn, __LINE__);
}

int SendStatusOutboundTransaction::reInit(int) {
    static const char* fn = "virtual int SendStatusOutboundTransaction::reInit(int)";
    dprintfx(D_ALWAYS, "%s: SendStatusOutboundTransaction failed.\n", msg_prefix);
    Startd* d = Startd::theStartd;
    // During shutdown nothing is retried, so the queue can empty.
    if (d != nullptr && d->shutting_down.load()) return DEQUEUE;
    StartdStep* found = d != nullptr ? d->Starters.getEntry(step_id) : nullptr;
    if (found != nullptr) {
        // The lookup serves only to see that the step is still in the table; its reference goes
        // back at once.
        StartdStep::relRef(found, fn, __LINE__);
        return RETRY;
    }
    const string dir = StartdStep::terminatedDir();
    const string file = dir + "/job_status." + step_id;
    struct stat st {};
    if (dir.empty() || lstat(file.data(), &st) != 0) {
        dprintfx(D_ALWAYS, "%s: Unable to locate job data for step %s. Will not retry.\n", msg_prefix,
                 step_id.data());
        return DEQUEUE;
    }
    // The step has left the table but its status file is there: it has ended. A terminating status
    // is still worth sending, any earlier one is out of date.
    if (status == nullptr || !status->isTerminated()) {
        dprintfx(D_ALWAYS, "%s: Step %s has already terminated. Will not retry sending of non-terminating status %s.\n",
                 msg_prefix, step_id.data(), status != nullptr ? status->stateName() : "NONE");
        return DEQUEUE;
    }
    return RETRY;
}
