/*
 * Takes the states that many machines of one step report in one message and applies them to the
 * step as a single change. do_command reads the message, checks it against the step, reads any
 * rollup usages, acknowledges, and then calls applyList, which updates the machine records and
 * sends the follow-up orders once. A report for an unknown step or another dispatch, or from a
 * machine the step does not have, is met with a remove order. The methods share the members filled
 * while reading, such as sid, statusList, step and ss.
 */
#include "schedd/HierarchicalStatusUpdateInboundTransaction.h"

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "job/HierarchicalCommunique.h"
#include "job/StepVars.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace {
constexpr const char* Label = "HierarchicalStatusUpdateInboundTx";
constexpr const char* FindLabel = "StatusUpdateInboundTx";
RkDaemon* theDaemon() { return dynamic_cast<RkDaemon*>(NetProcess::theNetProcess); }
// Names are compared when the pointers differ, so two records of one host match. Null matches
// nothing, not even another null.
bool sameMachine(QvMachine* a, QvMachine* b) {
    return a != nullptr && b != nullptr && (a == b || Machine::nameCompare(a->name().c_str(), b->name().c_str()) == 0);
}
}  // namespace

// Tells the machines in the received list to remove the step. It serves both the missing step and
// the wrong dispatch, so it must not use step or ss; it works from sid, statusList and
// dispatch_time alone.
void HierarchicalStatusUpdateInboundTransaction::stepNotFound() {
    RkDaemon* d = theDaemon();
    if (d == nullptr) return;
    HierarchicalCommunique* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
    // This reference keeps the object alive over the send; after rel_ref below it must not be
    // used.
    hc->get_ref(Label);
    dprintfx(D_HIERARCHY, "%s: Instantiated Hierachical Communique to send RemoveStepCmd for step(%s)\n", msg_prefix,
             sid.c_str());
    Step::MachineStatusSet::cursor_t c = nullptr;
    for (QvMachine* m = statusList.next(c); m != nullptr; m = statusList.next(c)) {
        hc->addDestination(m->name());
        dprintfx(D_HIERARCHY, " %s: Added destination machine %s for step %s. Total destinations %d\n", msg_prefix,
                 m->name().c_str(), sid.c_str(), hc->destinations().size());
    }
    // The order carries the dispatch time from the message, so it names the run the machines
    // reported, not a newer one of the same step.
    d->sendHierJobCmd(hc, sid, HierarchicalRemoveStepCmd, nullptr, static_cast<time_t>(dispatch_time), false,
                      nullptr, nullptr, nullptr, 0, 0, nullptr);
    hc->rel_ref(Label);
}

// Sorts a rollup by the sender's place in the step's tree. The first machine and those directly
// below it are the expected senders, and their usages are added up at once. Another machine the
// step knows has its usages put aside as a failure entry, and those of an unknown one are
// discarded. The caller must have found the step, read the usages and hold no step lock.
void HierarchicalStatusUpdateInboundTransaction::routeRollup(QvMachine* sender) {
    Step::MachineStatusSet::cursor_t c = nullptr;
    Status* first = nullptr;
    if (statusList.next(c) != nullptr) first = statusList.attribute(c);
    // A shared lock is enough to walk the machines. It is released on each path before the usages
    // are accumulated or cached.
    ss->ShareLock(Label);
    UiLink<QvMachine>* link = nullptr;
    QvMachine* firstMachine = step->getFirstMachine(link);
    if (sameMachine(firstMachine, sender)) {
        ss->UnLock(Label);
        dprintfx((D_HISTORY | D_ACCOUNTING), "%s: Accumulating rollup usages received from %s\n", msg_prefix, senderName());
        accumulateRollupUsages();
        return;
    }
    // The level below the first machine has at most fanout members. With 10 machines and a fanout
    // of 4 the next 4 are compared; with 3 machines only the 2 that exist.
    int n = step->machineCount() - 1;
    if (step->fanout() < n) n = step->fanout();
    bool matched = false;
    for (int i = 0; i < n; ++i) {
        // link still stands at the first machine, so the walk begins with the second.
        QvMachine* m = step->getNextMachine(link);
        if (m == nullptr) break;
        dprintfx(D_DAEMON, "%s: Comparing level-1 machine %s with sender %s\n", msg_prefix, m->name().c_str(),
                 senderName());
        if (sameMachine(m, sender)) {
            matched = true;
            break;
        }
    }
    Status* stored = sender != nullptr ? step->machineStatus(*sender) : nullptr;
    if (matched) {
        if (stored != nullptr) {
            // Marks the usages as added up directly rather than waiting in the cache.
            stored->rollupCached(0);
            ss->UnLock(Label);
            dprintfx((D_HISTORY | D_ACCOUNTING), "%s: Accumulating rollup usages received from %s\n", msg_prefix, senderName());
            accumulateRollupUsages();
            return;
        }
        dprintfx((D_HISTORY | D_ACCOUNTING),
                 "%s: Machine status for %s was not found in step(%s); Discarding rollup from expected status "
                 "transaction\n",
                 msg_prefix, senderName(), sid.c_str());
    }
    // A sender outside the expected level ends here if it has a record. An expected one without a
    // record has stored null and goes on to the discard below.
    if (stored != nullptr) {
        stored->rollupCached(1);
        ss->UnLock(Label);
        dprintfx((D_HISTORY | D_ACCOUNTING), "%s: Caching rollup usages received from %s\n", msg_prefix, senderName());
        ss->addFailureRollupEntry(sender, first, &stepUsage, &starterUsage);
        return;
    }
    ss->UnLock(Label);
    dprintfx((D_HISTORY | D_ACCOUNTING),
             "%s: Machine status for %s was not found in step(%s); Discarding rollup from failure status "
             "transaction\n",
             msg_prefix, senderName(), sid.c_str());
}

// Applies the received states under the exclusive lock, held from start to end; the caller must
// hold no step lock. removeOrder is created at the first machine the step does not have and comes
// back with one reference, which the caller drops after sending.
void HierarchicalStatusUpdateInboundTransaction::applyList(HierarchicalCommunique*& removeOrder) {
    RkDaemon* d = theDaemon();
    ss->Lock(Label);
    // Marks a list as being applied. The flag is tested after the loop to decide whether the
    // follow-up orders are sent here.
    ss->hierarchicalPendingFlags(HIERARCHICAL_STATE_IN);
    // Cleared first, so that a true value after the loop can only stem from this list.
    ss->completionDeferred(false);
    // Kept from before the first update, because the remove orders and the follow-up need the
    // state the step came from.
    const Step::state_code before = step->state();
    bool masterPort = false;
    Step::MachineStatusSet::cursor_t c = nullptr;
    for (QvMachine* m = statusList.next(c); m != nullptr; m = statusList.next(c)) {
        const char* name = m->name().c_str();
        Status* stored = step->machineStatus(*m);
        if (stored == nullptr) {
            dprintfx(D_ALWAYS, "%s: ERROR: %s Cannot find status object for machine %s.\n", msg_prefix, sid.c_str(), name);
            if (removeOrder == nullptr) {
                removeOrder = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
                removeOrder->get_ref(Label);
            }
            removeOrder->addDestination(m->name());
            dprintfx(D_HIERARCHY, "%s: Added destination machine %s for step %s. Total destinations %d\n", msg_prefix,
                     name, sid.c_str(), removeOrder->destinations().size());
            continue;
        }
        // Termination is final: a late or repeated report must not overwrite the record or have
        // its energy applied a second time.
        if (stored->isTerminated()) {
            dprintfx(D_ALWAYS, "%s: %s Status for machine %s is already terminated.\n", msg_prefix, sid.c_str(), name);
            continue;
        }
        Status* received = statusList.attribute(c);
        if (received == nullptr) {
            dprintfx(D_ALWAYS, "%s:%s Null Status is received for machine %s .\n", msg_prefix, sid.c_str(), name);
            continue;
        }
        dprintfx(D_DAEMON, "%s: Step %s receiving status %s from Startd on machine %s.\n", msg_prefix, sid.c_str(),
                 received->stateName(), senderName());
        // The step's state and both machine states decide whether the change is allowed. A refused
        // report skips this machine only.
        if (!RkDaemon::fsmCheck(step->state(), stored->state(), received->state())) {
            dprintfx(D_ALWAYS,
                     "%s: Cannot update step status. Current step status is %s, the step machine status is %s, "
                     "received step machine status is %s.\n",
                     msg_prefix, step->stateName(), stored->stateName(), received->stateName());
            dprintfx(D_ALWAYS, "%s: The received step status will be ignored.\n", msg_prefix);
            continue;
        }
        status = stored;
        // Comes before update, while the stored record still holds its earlier values.
        if (received->isTerminated() || received->state() == Status::STATE_PREEMPTED) applyEnergy(*received);
        // The flag is the rollup routing's, not the report's.
        const int cached = stored->rollupCached();
        stored->update(*received);
        stored->rollupCached(cached);
        if (received->isTerminated()) {
            step->updateSmtStatus(m->name(), received->hostSmtState());
            dprintfx(D_DAEMON, "%s: power = %10.2f, gips = %10.2f, gbs = %10.2f, cpi = %10.2f, gflops = %10.2f\n",
                     msg_prefix, stored->getPowerConsumption(), stored->getHWGIPS(), stored->getHWGBS(),
                     stored->getHWCPI(), stored->getHWGFLOPS());
        }
        // Follows update, so the daemon sees the machine's new state.
        if (d != nullptr) d->jobStatusCommand(m, ss);
        // Only noted here: several machines may become ready in one list, and the port is sent
        // once after the loop.
        if (received->state() == Status::STATE_READY &&
            step->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_MPICHJOB))
            masterPort = true;
    }
    // The flag still has the value set above, so the orders held back during the list are due now.
    // If it was changed in the loop, this block is left out.
    if (ss->hierarchicalPendingFlags() == HIERARCHICAL_STATE_IN) {
        // Reset before the orders go out, so the calls below no longer find a list in progress.
        ss->hierarchicalPendingFlags(NONE_STATE);
        const bool completion = ss->completionDeferred();
        ss->completionDeferred(false);
        if (d != nullptr) {
            // Chosen by the state after the whole list: if 5 machines finish in one message and
            // the step becomes complete pending, the complete orders are sent once, not 5 times.
            switch (step->state()) {
                case Step::STATE_COMPLETE_PENDING: d->sendCompleteOrders(ss); break;
                case Step::STATE_REJECT_PENDING: d->sendRejectOrders(ss); break;
                case Step::STATE_REMOVE_PENDING: d->sendRemoveOrders(ss, before, nullptr); break;
                case Step::STATE_VACATE_PENDING: d->sendVacateOrders(ss, nullptr); break;
                default:
                    // The complete orders are what moves a completing step on;
                    // as one 63 per machine would have, once.
                    if (completion) d->sendCompleteOrders(ss);
                    break;
            }
            d->stepStateChangeFollowUp(ss, before);
        }
    }
    if (masterPort && d != nullptr) d->tryToSendMasterPort(ss);
    // Needed for the path that skipped the block above; a flag left set would outlast this list.
    ss->hierarchicalPendingFlags(NONE_STATE);
    ss->UnLock(Label);
}

void HierarchicalStatusUpdateInboundTransaction::do_command() {
    msg_prefix = "H_STATUS_UPDATE";
    stream->routeFlag(Route);
    stream->decode();
    // Up to findStep a return has nothing to release; from there on releaseStep must be called
    // before leaving.
    if (!routeStepId()) return;
    dprintfx(D_COMMAND, "@@@ HierarchicalStatusCmd stepid %s\n", sid.c_str());
    if (!routeDispatchTime()) return;
    const string dispText = timeText(static_cast<time_t>(dispatch_time));
    dprintfx(D_DAEMON, "%s: Received step id %s (dispatched at %s) from Startd on %s.\n", msg_prefix, sid.c_str(),
             dispText.c_str(), senderName());
    findStep(FindLabel);
    // From version 233 on the oldest version and the accounting flag are fields of the message.
    // For older peers both come from the step, and reading them here would take bytes of the next
    // field.
    if (stream->getCommonVersion() > 232) {
        if (status_) routeOldestVersion();
        if (status_) routeAcctOn();
    } else {
        versionAndAcctFromStep();
    }
    if (status_) routeStatusList();
    if (!status_) {
        releaseStep(FindLabel);
        return;
    }

    // Null if the sender's record is not a QvMachine; routeRollup allows for that.
    QvMachine* sender = dynamic_cast<QvMachine*>(machine);
    int ack;
    if (step == nullptr) {
        dprintfx(D_ALWAYS, "%s: Could not find corresponding Step for %s (dispatched at %s).\n", msg_prefix, sid.c_str(),
                 dispText.c_str());
        stepNotFound();
        ack = -1;
    } else {
        // Held just long enough to copy the dispatch time; the comparison then works on the copy.
        ss->ShareLock(Label);
        const time_t stepDispatched = step->dispatched();
        ss->UnLock(Label);
        // A dispatch time of 0 is accepted without comparison. Otherwise it must be equal: a
        // report from a run dispatched at 1000 for a step now dispatched at 2000 gets -1 and a
        // remove order.
        if (dispatch_time != 0 && dispatch_time != static_cast<int64_t>(stepDispatched)) {
            dprintfx(D_ALWAYS,
                     "%s: The transaction dispatch time (%s) does not match the step dispatch time (%s), for step "
                     "%s.\n",
                     msg_prefix, dispText.c_str(), timeText(stepDispatched).c_str(), sid.c_str());
            stepNotFound();
            ack = -1;
        } else {
            dprintfx(D_FULLDEBUG, "%s: Found corresponding ScheddStep for %s (dispatched at %s).\n", msg_prefix,
                     sid.c_str(), dispText.c_str());
            RkDaemon* d = theDaemon();
            // 99 accepts the report like 1 and also asks the sender for its number of networks,
            // which a negative count shows to be still unknown. Both are positive, so the later
            // tests on the sign treat them alike.
            ack = d != nullptr && d->numberOfNetworks() < 0 ? 99 : 1;
            dprintfx(D_NETWORKS, "NVX: %s: Step %s: send ack=%d to Startd %s%s\n", msg_prefix, sid.c_str(),
                     ack, senderName(), ack == 99 ? " asking for number_of_networks." : "");
        }
    }

    // What remains of the message has to be read before the acknowledgement, even if the step was
    // refused. From version 220 on it may hold rollup usages; for older ones the rest of the
    // record is skipped.
    if (oldest_qv_version >= 220) {
        Step::MachineStatusSet::cursor_t c = nullptr;
        Status* first = nullptr;
        if (statusList.next(c) != nullptr) first = statusList.attribute(c);
        // The first status in the list stands for the message: rollup usages are read only if it
        // is terminated and accounting is on.
        if (acct_on && first != nullptr && first->isTerminated()) {
            // A failed read turns 1 or 99 into -1, so the states are not applied either.
            if (!routeRollupUsages()) ack = -1;
            else if (step != nullptr && ack > 0) routeRollup(sender);
        }
    } else {
        routeSkipRecord();
    }

    if (!send_ack(ack)) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for step %s.\n", msg_prefix, sid.c_str());
    // Set even when the acknowledgement was lost: the states have been received and are still
    // applied.
    status_ = 1;
    // The sender's answer to 99 comes next on the stream and must be taken in before the list is
    // applied; without it the list is given up.
    if (ack == 99 && !receiveNetworks()) {
        releaseStep(FindLabel);
        return;
    }
    if (ack <= 0) {
        releaseStep(FindLabel);
        dprintfx(D_COMMAND, "@@@ HierarchicalStatusCmd Completed for stepid %s\n", sid.c_str());
        return;
    }
    HierarchicalCommunique* removeOrder = nullptr;
    applyList(removeOrder);
    if (removeOrder != nullptr) {
        // Sent after applyList has released the step's lock, and as one order for the machines it
        // collected.
        if (RkDaemon* d = theDaemon())
            d->sendHierJobCmd(removeOrder, sid, HierarchicalRemoveStepCmd, nullptr,
                              static_cast<time_t>(dispatch_time), false, nullptr, nullptr, nullptr, 0, 0, nullptr);
        // Drops the reference taken in applyList, also when there was no daemon to send the order.
        removeOrder->rel_ref(Label);
    }
    releaseStep(FindLabel);
    dprintfx(D_COMMAND, "@@@ HierarchicalStatusCmd Completed for stepid %s\n", sid.c_str());
}
