/*
 * Takes one child's accounting for a step, merges it into the step's per-machine statuses and,
 * once the reported count equals the number of children, has the step send its own accounting. The
 * record is read to its end before the acknowledgement goes out, and the merge follows only an
 * acknowledgement of 1. locateStep leaves the step in ss until releaseStep; merging and counting
 * run under its HStatusLock.
 */
#include "startd/HierarchicalAcctUpdateInboundTransaction.h"

#include "fwork/Machine.h"
#include "job/DispatchUsage.h"
#include "sdo/stream/QvStream.h"
#include "startd/StartdStep.h"
#include "util/dprintf.h"

HierarchicalAcctUpdateInboundTransaction::HierarchicalAcctUpdateInboundTransaction(QvStream& stream,
                                                                                   Machine* machine)
    : HierarchicalInboundTransaction(stream, machine) {
    msg_prefix = "H_ACCT_RECEIVE";
}

// Covers any path that left ss set; after a finished do_command ss is already null and this does
// nothing.
HierarchicalAcctUpdateInboundTransaction::~HierarchicalAcctUpdateInboundTransaction() { releaseStep(); }

void HierarchicalAcctUpdateInboundTransaction::do_command() {
    static const char* fn = "virtual void HierarchicalAcctUpdateInboundTransaction::do_command()";
    stream->decode();
    if (!rxStepId()) return;
    const string sender = senderName();
    dprintfx(D_COMMAND, "@@@ HierarchicalAcctCmd stepid %s machine %s\n", step_id.data(), sender.data());
    if (remoteVersion() > 232 && !rxOldestVersion()) return;
    ack = -1;
    // The version decides how rxStatusList decodes, so it must be settled first. The step's own
    // value replaces the one read from the peer; without a step, the received one or the initial
    // -1 stands.
    if (locateStep()) oldest_qv_version = ss->getOldestQVVersion();
    if (!rxStatusList() || !rxSkipRecord()) {
        releaseStep();
        return;
    }
    if (ss != nullptr && !fromDirectChild()) {
        // Only the step's own children count towards its cycle.
        dprintfx(D_ALWAYS, "%s: Step %s: accounting from %s, which is not a child of this node, ignored.\n", prefix(),
                 step_id.data(), sender.data());
        ack = -1;
    }
    if (!send_ack(ack))
        dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for step %s.\n", prefix(), step_id.data());
    // ack is 1 only when locateStep found a step, so ss is not null below this point.
    if (ack < 1) {
        releaseStep();
        return;
    }
    dprintfx(D_DAEMON | D_HIERARCHY, "%s: Accounting update for step(%s) received from (%s).\n", prefix(),
             step_id.data(), sender.data());
    ss->HStatusLock(fn);
    Step::MachineStatusSet& set = ss->childrenAcctStatus();
    UiLink<QvMachine>* it = nullptr;
    for (QvMachine* m = statusList.next(it); m != nullptr; m = statusList.next(it)) {
        Status* st = statusList.attribute(it);
        if (st == nullptr) continue;
        dprintfx(D_HIERARCHY, "%s: Accounting for step(%s) from (%s) was found in status list\n", prefix(),
                 step_id.data(), m->name().data());
        UiLink<QvMachine>* at = nullptr;
        set.insert_first(*m, nullptr, at);
        if (Status* mine = set.attribute(*m, at)) {
            mine->update(*st);
            mine->dispatchUsage(st->dispatchUsage());
        }
    }
    // The statuses are merged by now, so a repeated update refreshes them but leaves the count
    // alone; otherwise one child could be counted twice.
    if (ss->findAcctChild(sender)) {
        dprintfx(D_ALWAYS, "%s: Duplicate accounting update for step(%s) was received for child(%s)\n", prefix(),
                 step_id.data(), sender.data());
    } else {
        if (ss->acctReportedChildren() == -1) ss->acctReportedChildren(ss->failedChildCount() - 1);
        ss->acctReportedChildren(ss->acctReportedChildren() + 1);
        ss->addAcctChild(sender);
        if (ss->acctReportedChildren() != ss->children()) {
            dprintfx(D_ALWAYS, "%s: Accounting update for step(%s) received from %d of %d children.\n", prefix(),
                     step_id.data(), ss->acctReportedChildren(), ss->children());
        } else {
            dprintfx(D_ALWAYS, "%s: Accounting update for step(%s) has been received from all children.\n", prefix(),
                     step_id.data());
            // Called with HStatusLock still held.
            ss->sendHierarchicalAcct();
        }
    }
    ss->HStatusUnLock(fn);
    releaseStep();
}
