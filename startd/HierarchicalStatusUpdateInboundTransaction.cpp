#include "startd/HierarchicalStatusUpdateInboundTransaction.h"

#include <cstdint>
#include <ctime>

#include "fwork/Machine.h"
#include "job/StatusFile.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/dprintf.h"

namespace {

string timeText(time_t t) {
    char buf[64];
    tm parts{};
    localtime_r(&t, &parts);
    strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &parts);
    return string(buf);
}

}  // namespace

HierarchicalStatusUpdateInboundTransaction::HierarchicalStatusUpdateInboundTransaction(QvStream& stream,
                                                                                       Machine* machine)
    : HierarchicalInboundTransaction(stream, machine) {
    msg_prefix = "H_STATUS_RECEIVE";
}

HierarchicalStatusUpdateInboundTransaction::~HierarchicalStatusUpdateInboundTransaction() { releaseStep(); }

void HierarchicalStatusUpdateInboundTransaction::do_command() {
    stream->decode();
    if (!rxStepId()) return;
    dprintfx(D_COMMAND, "@@@ HierarchicalStatusCmd stepid %s\n", step_id.data());
    const int sender_version = remoteVersion();
    if (!rxDispatchTime()) return;
    if (sender_version > 232 && !(rxOldestVersion() && rxAcctOn())) return;
    ack = -1;
    const bool found = locateStep();
    if (found) {
        oldest_qv_version = ss->getOldestQVVersion();
        acct_on = (ss->getAcctingBits() & (Step::ACCTING_ON | Step::ACCTING_DETAIL)) != 0;
    } else if (sender_version <= 232) {
        return;
    }
    ack = found ? 1 : -1;
    bool ok = true;
    int terminating = 0;
    if (oldest_qv_version > 232) {
        ok = result(stream->route(terminating)) != 0;
        if (ok)
            dprintfx(D_HIERARCHY, "%s: Received _terminating (%d) for step %s from %s\n", prefix(), terminating,
                     step_id.data(), senderName());
        else
            dprintfx(D_ALWAYS, "%s: Error(%d) receiving _terminating from Startd(%s)\n", prefix(), 0, senderName());
    }
    if (ok) ok = rxStatusList() != 0;
    Status* first = nullptr;
    if (ok) {
        UiLink<QvMachine>* c = nullptr;
        QvMachine* m = statusList.next(c);
        first = m != nullptr ? statusList.attribute(c) : nullptr;
        if (first != nullptr)
            dprintfx(D_HIERARCHY | D_FULLDEBUG,
                     "%s: Status list received from %s. First status in list is (%s) for machine(%s) and "
                     "step(%s).\n",
                     prefix(), senderName(), first->stateName(), m->name().data(), step_id.data());
    }
    if (ok && oldest_qv_version >= 220 && first != nullptr && first->isTerminated() && acct_on)
        ok = rxCumulativeUsages() != 0;
    if (ok) ok = rxSkipRecord() != 0;
    if (!ok) {
        ack = -1;
    } else if (found) {
        if (!fromDirectChild()) {
            // A list from anyone else would count as a child that never
            // reported, or mark a termination that did not happen.
            dprintfx(D_ALWAYS, "%s: Step %s: status list from %s, which is not a child of this node, ignored.\n",
                     prefix(), step_id.data(), senderName());
            ack = -1;
        } else if (dispatch_time != 0 && !ss->taskMigrationInProgress() &&
                   // Both went as 32-bit ints on the wire.
                   static_cast<int32_t>(dispatch_time) != static_cast<int32_t>(ss->dispatched())) {
            const string got = timeText(dispatch_time);
            const string mine = timeText(ss->dispatched());
            dprintfx(D_ALWAYS,
                     "%s: The transaction dispatch time (%s) does not match the step dispatch time (%s), for step "
                     "%s.\n",
                     prefix(), got.data(), mine.data(), step_id.data());
            ack = -1;
        } else {
            merge(terminating);
        }
    }
    if (!send_ack(ack))
        dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for step %s.\n", prefix(), step_id.data());
    releaseStep();
    dprintfx(D_COMMAND, "@@@ Completed HierarchicalStatusCmd for stepid %s\n", step_id.data());
}

void HierarchicalStatusUpdateInboundTransaction::merge(int terminating) {
    static const char* fn = "void HierarchicalStatusUpdateInboundTransaction::merge(int)";
    const string sender = senderName();
    UiLink<QvMachine>* c = nullptr;
    QvMachine* first_machine = statusList.next(c);
    Status* first = first_machine != nullptr ? statusList.attribute(c) : nullptr;
    ss->HStatusLock(fn);
    bool report_termination = false;
    if (terminating == 0) {
        const bool valid = first != nullptr && (ss->sendStatusHier() == 1 ||
                                                ss->exptState() == Status::STATE_UNINITIALIZED ||
                                                first->isTerminated() || first->state() == ss->exptState());
        if (valid) {
            dprintfx(D_HIERARCHY | D_FULLDEBUG, "%s: Valid status(%s) was received from machine(%s) for step(%s).\n",
                     prefix(), first->stateName(), sender.data(), step_id.data());
            ack = 1;
        } else {
            dprintfx(D_ALWAYS, "%s: Received invalid status for step %s from machine %s.\n", prefix(),
                     step_id.data(), sender.data());
            ack = -1;
        }
    } else {
        if (!ss->childHasTerminated(sender)) {
            ss->addTerminatedChild(sender);
            if (ss->isTerminated() && ss->terminatedChildrenCount() == ss->children()) {
                dprintfx(D_DAEMON | D_HIERARCHY,
                         "%s: All children have terminated step %s, reporting termination to parent.\n", prefix(),
                         step_id.data());
                report_termination = true;
            }
        }
        ack = 1;
    }
    if (ack == 1) {
        Status* last = nullptr;
        Step::MachineStatusSet& set = ss->childrenStatus();
        UiLink<QvMachine>* it = nullptr;
        for (QvMachine* m = statusList.next(it); m != nullptr; m = statusList.next(it)) {
            Status* st = statusList.attribute(it);
            if (st == nullptr) continue;
            dprintfx(D_HIERARCHY | D_FULLDEBUG, "%s: The status received from the machine (%s) is (%s).\n", prefix(),
                     m->name().data(), st->stateName());
            UiLink<QvMachine>* at = nullptr;
            if (!set.find(*m, at)) set.insert_last(*m, at);
            if (Status* mine = set.attribute(*m, at)) mine->update(*st);
            last = st;
            if (ss->hstate() == Status::STATE_UNINITIALIZED &&
                ss->openStatusCycle(st->state(),
                                    "%s: Failed to write hierarchical status to status file for step (%s).\n") ==
                    StatusFile::STATUS_FILE_FAILURE)
                ack = -1;
        }
        if (ss->newStatusUpdate(sender)) {
            ss->reportedChildren(ss->reportedChildren() + 1);
            ss->addReportedChild(sender);
            if (oldest_qv_version >= 220 && acct_on && last != nullptr && last->isTerminated()) accumulateUsages();
            PendingTxTimer* timer = ss->pendingTxTimer();
            if (report_termination) {
                ss->sendHierarchicalStatus(0);
            } else if (ss->reportedChildren() != ss->children()) {
                dprintfx(D_ALWAYS, "%s: Status updates received from %d of %d children for step %s.\n", prefix(),
                         ss->reportedChildren(), ss->children(), step_id.data());
                if (timer != nullptr && !timer->running()) {
                    dprintfx(D_ALWAYS, "%s: Wakeup in %d seconds to check hierarchical status for step (%s)\n",
                             prefix(), StartdStep::pendingTxWait(), step_id.data());
                    timer->update_interval(StartdStep::pendingTxWait() * 1000, PendingTxTimer::HIER_STATUS);
                }
            } else {
                dprintfx(D_ALWAYS,
                         "%s: Received status updates from all children. Disabling pending transaction timer.\n",
                         prefix());
                if (timer != nullptr && timer->running()) timer->update_interval(0, PendingTxTimer::NONE);
                ss->sendHierarchicalStatus(0);
            }
        } else {
            dprintfx(D_ALWAYS, "%s: Status update is received from a child (%s) again.\n", prefix(), sender.data());
            if (report_termination) ss->sendHierarchicalStatus(0);
        }
    }
    ss->HStatusUnLock(fn);
}
