#include "schedd/StatusUpdateInboundTransaction.h"

#include "config/QvMachine.h"
#include "job/StepVars.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace {
constexpr const char* Label = "StatusUpdateInboundTx";
RkDaemon* theDaemon() { return dynamic_cast<RkDaemon*>(NetProcess::theNetProcess); }
}  // namespace

int StatusUpdateInboundTransaction::checkStored(Status* s) {
    if (s == nullptr) {
        dprintfx(D_ALWAYS, "%s: %s Cannot find status object for machine %s.\n", msg_prefix, sid.c_str(), senderName());
        return -1;
    }
    if (s->isTerminated()) {
        dprintfx(D_ALWAYS, "%s: %s Status for machine %s is already terminated.\n", msg_prefix, sid.c_str(), senderName());
        return -1;
    }
    return 0;
}

void StatusUpdateInboundTransaction::do_command() {
    msg_prefix = "STATUS_UPDATE";
    stream->routeFlag(Route);
    stream->decode();
    if (!routeStepId()) return;
    dprintfx(D_COMMAND, "@@@ JobStatusCmd received for stepid %s\n", sid.c_str());
    if (!routeDispatchTime()) return;
    const string dispText = timeText(static_cast<time_t>(dispatch_time));
    findStep(Label);
    if (stream->getCommonVersion() > 232) {
        if (status_) routeOldestVersion();
        if (status_) routeAcctOn();
    } else {
        versionAndAcctFromStep();
    }
    Status received;
    if (status_) routeStatus(received);
    if (!status_) {
        releaseStep(Label);
        return;
    }
    dprintfx(D_DAEMON, "%s: Received step id %s (dispatched at %s) from Startd on %s.\n", msg_prefix, sid.c_str(),
             dispText.c_str(), senderName());

    QvMachine* sender = dynamic_cast<QvMachine*>(machine);
    int ack;
    if (step == nullptr) {
        dprintfx(D_ALWAYS, "%s: Could not find corresponding Step for %s (dispatched at %s).\n", msg_prefix, sid.c_str(),
                 dispText.c_str());
        ack = -1;
    } else {
        ss->ShareLock(Label);
        Status* found = sender != nullptr ? step->machineStatus(*sender) : nullptr;
        ack = checkStored(found);
        const time_t stepDispatched = step->dispatched();
        ss->UnLock(Label);
        if (ack == 0 && dispatch_time != 0 && dispatch_time != static_cast<int64_t>(stepDispatched)) {
            dprintfx(D_ALWAYS,
                     "%s: The transaction dispatch time (%s) does not match the step dispatch time (%s), for step "
                     "%s.\n",
                     msg_prefix, dispText.c_str(), timeText(stepDispatched).c_str(), sid.c_str());
            ack = -1;
        }
        if (ack == 0) {
            dprintfx(D_FULLDEBUG, "%s: Found corresponding ScheddStep for %s (dispatched at %s).\n", msg_prefix,
                     sid.c_str(), dispText.c_str());
            RkDaemon* d = theDaemon();
            ack = d != nullptr && d->numberOfNetworks() < 0 ? 99 : 1;
            dprintfx(D_NETWORKS, "NVX: %s: Step %s: send ack=%d to Startd %s%s\n", msg_prefix, sid.c_str(), ack,
                     senderName(), ack == 99 ? " asking for number_of_networks." : "");
        }
    }

    if (oldest_qv_version >= 220 && received.isTerminated() && acct_on) {
        if (!routeRollupUsages()) {
            ack = -1;
        } else {
            dprintfx(D_HISTORY | D_ACCOUNTING, "%s: Accumulating rollup usages received from %s\n", msg_prefix, senderName());
            if (ss != nullptr && ack > 0) accumulateRollupUsages();
        }
    } else if (oldest_qv_version < 220) {
        routeSkipRecord();
    }

    if (!send_ack(ack)) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for step %s.\n", msg_prefix, sid.c_str());
    // The answer was what the startd needed; a failure to send it or to read
    // the end of the record does not fail the report.
    status_ = 1;

    if (ack == 99 && !receiveNetworks()) {
        releaseStep(Label);
        return;
    }
    dprintfx(D_DAEMON | D_COMMAND, "@@@ JobStatusCmd received(%s) for step(%s) from startd(%s)\n", received.stateName(),
             sid.c_str(), senderName());
    if (ack <= 0) {
        releaseStep(Label);
        dprintfx(D_COMMAND, "@@@ JobStatusCmd Completed for stepid %s\n", sid.c_str());
        return;
    }

    ss->Lock(Label);
    status = step->machineStatus(*sender);
    if (checkStored(status) != 0) {
        ss->UnLock(Label);
        releaseStep(Label);
        return;
    }
    if (!RkDaemon::fsmCheck(step->state(), status->state(), received.state())) {
        dprintfx(D_ALWAYS,
                 "%s: Cannot update step status. Current step status is %s, the step machine status is %s, received "
                 "step machine status is %s. The received step machine status will be ignored.\n",
                 msg_prefix, step->stateName(), status->stateName(), received.stateName());
        ss->UnLock(Label);
        releaseStep(Label);
        return;
    }
    const bool energy = step->EnergyOn() != 0;
    if (energy && (received.isTerminated() || received.state() == Status::STATE_PREEMPTED)) applyEnergy(received);
    // The flag is the rollup routing's, not the report's.
    const int cached = status->rollupCached();
    status->update(received);
    status->rollupCached(cached);
    if (status->isTerminated()) step->updateSmtStatus(sender->name(), status->hostSmtState());
    if (status->isTerminated() && energy)
        dprintfx(D_DAEMON, "%s: power = %10.2f, gips = %10.2f, gbs = %10.2f, cpi = %10.2f, gflops = %10.2f\n",
                 msg_prefix, status->getPowerConsumption(), status->getHWGIPS(), status->getHWGBS(),
                 status->getHWCPI(), status->getHWGFLOPS());
    if (RkDaemon* d = theDaemon()) {
        d->jobStatusCommand(sender, ss);
        if (received.state() == Status::STATE_READY &&
            step->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_MPICHJOB))
            d->tryToSendMasterPort(ss);
    }
    ss->UnLock(Label);
    releaseStep(Label);
    dprintfx(D_COMMAND, "@@@ JobStatusCmd Completed for stepid %s\n", sid.c_str());
}
