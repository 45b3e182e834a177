/*
 * Reads a step id, version data and a status from the stream, answers, and only then works on the
 * step under its lock. The sender's own record in the step is found through its machine object,
 * and after as many updates as the step has machines the usage total is recalculated. Once
 * findStep has run, each way out passes releaseStep.
 */
#include "schedd/AcctUpdateInboundTransaction.h"

#include "config/QvMachine.h"
#include "job/DispatchUsage.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace {
constexpr const char* Label = "AcctUpdateInboundTx";
}  // namespace

void AcctUpdateInboundTransaction::logEvents(const DispatchUsage* du, int line) {
    if (du == nullptr) return;
    for (int i = 0; i < du->eventCount(); ++i) {
        const char* ev = du->event(i)->name().c_str();
        dprintfx(D_HISTORY | D_ACCOUNTING, "%s:%d step %s, machine %s, event: %s.\n", msg_prefix, line, sid.c_str(),
                 senderName(), ev != nullptr ? ev : "NULL");
    }
}

void AcctUpdateInboundTransaction::do_command() {
    msg_prefix = "ACCT_UPDATE";
    stream->routeFlag(Route);
    stream->decode();
    Status received;
    DispatchUsage* du = new DispatchUsage();
    received.dispatchUsage(du);
    if (!routeStepId()) return;
    findStep(Label);
    // Newer senders put version data on the stream; for the others it is taken from the step, so
    // findStep must come first.
    if (stream->getCommonVersion() > 232) {
        if (status_) routeOldestVersion();
    } else {
        versionAndAcctFromStep();
    }
    if (status_) routeStatus(received);
    if (!status_) {
        releaseStep(Label);
        return;
    }
    if (step == nullptr) {
        send_ack(-1);
        dprintfx(D_ALWAYS, "%s: Step %s could not be located.\n", msg_prefix, sid.c_str());
        status_ = 1;
        releaseStep(Label);
        return;
    }
    // Answering before taking the step lock keeps the sender from waiting for it.
    send_ack(1);
    status_ = 1;
    dprintfx(D_COMMAND, "@@@ AcctUpdate stepid %s\n", sid.c_str());
    ss->Lock(Label);
    QvMachine* sender = dynamic_cast<QvMachine*>(machine);
    status = sender != nullptr ? step->machineStatus(*sender) : nullptr;
    if (status == nullptr) {
        dprintfx(D_ALWAYS, "%s: Step %s cannot find status object for %s.\n", msg_prefix, sid.c_str(), senderName());
    } else {
        // Both traces run before assign, so the log shows the record as it stood.
        logEvents(status->dispatchUsage(), 2728);
        logEvents(received.dispatchUsage(), 2735);
        if (received.dispatchUsage() != nullptr && status->dispatchUsage() != nullptr)
            received.dispatchUsage()->assign(*status->dispatchUsage());
        ss->incrAcctUpdateCount();
        // With 3 machines, the first two updates only count; the third recalculates the total and
        // resets the count.
        if (ss->acctUpdateCount() >= step->machineCount()) {
            step->recalcUsageTotal();
            ss->resetAcctUpdateCount();
        }
        dprintfx(D_DAEMON, "%s: Step %s received usage from Startd for %s.\n", msg_prefix, sid.c_str(),
                 senderName());
    }
    ss->UnLock(Label);
    releaseStep(Label);
}
