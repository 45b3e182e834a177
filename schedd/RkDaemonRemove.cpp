// Removal of a step: its transactions stopped, remove orders to the machines
// that still run it, and its completion as removed once none does.
#include "fwork/AllCommands.h"
#include "job/Job.h"
#include "job/JobStateChangeRmEvent.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

// Removes a step, normally in a thread of its own. startJobRemoveThread pins the step and starts
// jobRemoveThread, which holds the step's lock while doJobRemoveCommand turns away steps already
// ending and removeStep marks the rest as pending and purges their transactions. sendRemoveOrders
// then sends the kill orders, or completes the step when sendCommandsResult returns nonzero. The
// state before the removal is passed along, since it decides whether the schedulers get an event.
RkDaemon* theDaemon() { return dynamic_cast<RkDaemon*>(NetProcess::theNetProcess); }

// Looks at the schedd step's first machine, or at the step's own machine list when the schedd step
// has none; null means there is no machine at all.
Status* firstStatus(ScheddStep* ss) {
    RkStep* step = ss->step();
    QvMachine* m = nullptr;
    if (ss->machineCount() > 0) {
        m = ss->getQvMachine(0);
    } else {
        UiLink<QvMachine>* link = nullptr;
        m = step->getFirstMachine(link);
    }
    return m != nullptr ? step->machineStatus(*m) : nullptr;
}

}  // namespace

void RkDaemon::doJobRemoveCommand(ScheddStep* ss, int* signal) {
    RkStep* step = ss->step();
    dprintfx(D_DAEMON, "REMOVE_STEP: Step %s starting remove.\n", ss->ssid().c_str());
    // A second remove of a step that is ending or has ended stops here, before anything is sent.
    switch (step->state()) {
        case Step::STATE_REMOVE_PENDING:
        case Step::STATE_COMPLETED:
        case Step::STATE_REMOVED:
        case Step::STATE_NOTRUN:
            dprintfx(D_DAEMON, "REMOVE_STEP: Cannot remove step %s, remove already in progress.\n",
                     ss->ssid().c_str());
            return;
        default: break;
    }
    Job* job = step->job();
    if (job != nullptr && job->isInteractive() && step->noAllocate()) tellISS(ss);
    // Only a running step's owner is mailed about the removal.
    if (step->state() != Step::STATE_RUNNING) ss->setFlags(DONT_SEND_MAIL);
    removeStep(ss, signal);
}

void RkDaemon::removeStep(ScheddStep* ss, int* signal) {
    RkStep* step = ss->step();
    // The state is read before requeueStep changes it, as both the switch and sendRemoveOrders
    // need the old one.
    const Step::state_code old = step->state();
    Status* first = firstStatus(ss);
    // A first machine that already reports the step as removed supplies the step's exit status.
    if (first != nullptr && first->state() == Status::STATE_REMOVED) step->rc(first->exitStatus());
    switch (old) {
        // Steps being rejected or vacated only change their goal to removal; their transactions
        // are not purged.
        case Step::STATE_REJECT_PENDING:
        case Step::STATE_VACATE_PENDING: requeueStep(ss, Step::STATE_REMOVE_PENDING); break;
        case Step::STATE_REMOVE_PENDING: break;
        case Step::STATE_REMOVED: return;
        // A step that did not run has nothing to kill, so it becomes removed without orders.
        case Step::STATE_NOTRUN: requeueStep(ss, Step::STATE_REMOVED); return;
        default: {
            requeueStep(ss, Step::STATE_REMOVE_PENDING);
            // A purge of this step further up the call chain.
            if ((ss->flags() & PURGING_TRANSACTIONS) != 0) return;
            const int n = ss->activeTransactionCount();
            if (n > 0) {
                dprintfx(D_DAEMON, "REMOVE_STEP: Step %s purging %d transactions before terminating.\n",
                         ss->ssid().c_str(), n);
                // The flag is up only during the purge. A nested call that meets it in this case
                // returns early and leaves the orders to this outer call, which sends them after
                // the purge.
                ss->setFlags(PURGING_TRANSACTIONS);
                ss->purgeTransActions();
                ss->clearFlags(PURGING_TRANSACTIONS);
            } else {
                dprintfx(D_DAEMON, "REMOVE_STEP: Step %s no transactions to be purged.\n", ss->ssid().c_str());
            }
            break;
        }
    }
    if (ss->hierarchicalPendingFlags() != HIERARCHICAL_STATE_IN) sendRemoveOrders(ss, old, signal);
}

void RkDaemon::sendRemoveOrders(ScheddStep* ss, Step::state_code old_state, int* signal) {
    RkStep* step = ss->step();
    // The purge's cancelled orders may have completed the step already.
    if (step->state() == Step::STATE_REMOVED) return;
    if (sendCommandsResult(ss, step, KillJobCmd, signal) == 0) return;
    completeStep(ss, Step::STATE_REMOVED);
    // Only a step that was idle before the removal is announced to the schedulers from here.
    if (old_state != Step::STATE_IDLE) return;
    dprintfx(D_FULLDEBUG, "Send QVR_JOB_STEP_STATE_CHANGE_EVENT for step %s, new state is REMOVED.\n",
             ss->ssid().c_str());
    JobStateChangeRmEvent* ev = new JobStateChangeRmEvent();
    ev->get_ref("sendRemoveOrders");
    ev->job_step_id = step->resmgrid();
    if (Job* j = step->job()) ev->schedulerId(j->schedulerId());
    ev->job_step_state = state_to_qvr_step_state(Step::STATE_REMOVED);
    queueSchedulerEvent(ev);
}

int RkDaemon::startJobRemoveThread(ScheddStep* ss, int* signal) {
    static const char* const fn = "RkDaemon::startJobRemoveThread";
    if (ss == nullptr) return -1;
    // Once started the thread may let the step go: the trace keeps its id.
    const string id = ss->ssid();
    // The thread inherits this reference and releases it under the same name when it is done.
    ss->get_stepRef(fn);
    // The caller's signal may go with its transaction before the thread runs.
    int* own = signal != nullptr ? new int(*signal) : nullptr;
    const int rc = Thread::start(Thread::default_attrs, &RkDaemon::jobRemoveThread, ss, own,
                                 Thread::UNCONTROLLED_THREAD, "jobRemoveThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start thread to remove step %s, rc = %d\n", fn, id.c_str(), rc);
        // No thread will run, so the signal's copy and the step's reference are released here
        // instead of in jobRemoveThread.
        delete own;
        ss->rel_stepRef(fn);
        return -1;
    }
    dprintfx(D_DAEMON, "%s: Thread TI-%d successfully started to remove step %s.\n", fn, rc, id.c_str());
    return 0;
}

void RkDaemon::jobRemoveThread(void* s, void* sig) {
    ScheddStep* ss = static_cast<ScheddStep*>(s);
    int* signal = static_cast<int*>(sig);
    ss->Lock("jobRemoveThread");
    if (RkDaemon* d = theDaemon()) d->doJobRemoveCommand(ss, signal);
    ss->UnLock("jobRemoveThread");
    // The reference goes after the unlock, because the step, and its lock with it, may not outlive
    // it.
    ss->rel_stepRef("RkDaemon::startJobRemoveThread");
    delete signal;
}


