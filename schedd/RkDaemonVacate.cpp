// Vacating a step: off its machines and back to idle, or removed when it may
// not be started again; the vacate on a thread and the purge's direct orders.
#include "FairShare/FairShare.h"
#include "FairShare/FairShareHashtable.h"
#include "fwork/AllCommands.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "schedd/StartdVacateOutboundTransaction.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

RkDaemon* theDaemon() { return dynamic_cast<RkDaemon*>(NetProcess::theNetProcess); }

// Parallel mode of steps whose fair share a vacate keeps.
constexpr int Wendrel = 4;

// A step that ended, or is being removed, is never brought back by a vacate
// that was asked for before (threads of commands race with the removal).
bool endedOrRemoving(Step::state_code s) {
    return s == Step::STATE_COMPLETED || s == Step::STATE_REMOVED || s == Step::STATE_NOTRUN ||
           s == Step::STATE_CANCELED || s == Step::STATE_TERMINATED || s == Step::STATE_REMOVE_PENDING;
}

}  // namespace

void RkDaemon::vacateStep(ScheddStep* ss, int* signal) {
    RkStep* step = ss->step();
    if (endedOrRemoving(step->state())) {
        dprintfx(D_DAEMON, "%s: Step %s is %s and is not vacated.\n", "vacateStep", ss->ssid().c_str(),
                 step->stateName());
        return;
    }
    if (step->state() != Step::STATE_VACATE_PENDING) requeueStep(ss, Step::STATE_VACATE_PENDING);
    if (ss->hierarchicalPendingFlags() == HIERARCHICAL_STATE_IN) return;
    sendVacateOrders(ss, signal);
}

int RkDaemon::sendVacateOrders(ScheddStep* ss, int* signal) {
    RkStep* step = ss->step();
    if (sendCommandsResult(ss, step, VacateJobCmd, signal) == 0) return 0;
    if (!step->getStepVars().restart()) {
        completeNonRestartableJob(ss);
        return 0;
    }
    if (step->started() > 0 && static_cast<int>(step->mode()) == Wendrel && FairShare::isOn) {
        if (FairShareHashtable* t = step->getFairShareData("vacateStep", 1)) {
            globalScheddFairShareHashtable()->add(t, "vacateStep");
            delete t;
        }
    }
    // The 17 names the dispatch that ended: going idle drops its time.
    Vector<Vector<string>> nodes;
    step->getStartdNodes(nodes);
    const time_t dispatched = step->dispatched();
    if (step->ckptCmdPort() >= 0) tellCkptAPI(ss);
    step->flushPending(false);
    step->vacatePending(false);
    step->restoreStepToIdle(false);
    notifyUser(ss, MailJobTerminated, Step::STATE_VACATED);
    requeueStep(ss, Step::STATE_IDLE);
    if (step->userHold()) {
        step->setHoldAndVacateFlag(true);
        dprintfx(D_ALWAYS, "Setting step %s to vacate and hold\n", ss->ssid().c_str());
    }
    tellCM(ss, Step::STATE_VACATED, static_cast<QvMCluster*>(nullptr));
    if ((step->getAcctingBits() & (1 | Step::ACCTING_DETAIL)) != 0)
        step->getStepVars().setFlag(StepVars::STEPVARS_FLAG_ONCE_VACATED);
    updateJobQueue(step);
    string id = step->id();
    for (int i = 0; i < nodes.size(); ++i)
        if (nodes[i].size() > 0) sendHierJobCmd(id, RmStartdFilesTx, nodes[i], nullptr, dispatched, nullptr);
    return 0;
}

void RkDaemon::startVacateStepThread(ScheddStep* ss, int* signal) {
    static const char* const fn = "RkDaemon::startVacateStepThread";
    if (ss == nullptr) return;
    // Once started the thread may let the step go: the trace keeps its id.
    const string id = ss->ssid();
    ss->get_stepRef(fn);
    // The caller's signal may go with its transaction before the thread runs.
    int* own = signal != nullptr ? new int(*signal) : nullptr;
    const int rc = Thread::start(Thread::default_attrs, &RkDaemon::vacateStepThread, ss, own,
                                 Thread::UNCONTROLLED_THREAD, "RkDaemon::vacateStepThread");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot start thread to vacate step %s, rc = %d\n", fn, id.c_str(), rc);
        delete own;
        ss->rel_stepRef(fn);
        return;
    }
    dprintfx(D_DAEMON, "%s: Thread TI-%d successfully started to vacate step %s.\n", fn, rc, id.c_str());
}

void RkDaemon::vacateStepThread(void* s, void* sig) {
    static const char* const fn = "RkDaemon::vacateStepThread";
    ScheddStep* ss = static_cast<ScheddStep*>(s);
    int* signal = static_cast<int*>(sig);
    ss->Lock(fn);
    if (RkDaemon* d = theDaemon()) d->vacateStep(ss, signal);
    ss->UnLock(fn);
    ss->rel_stepRef("RkDaemon::startVacateStepThread");
    delete signal;
}

void RkDaemon::queueVacateOrder(ScheddStep* ss) {
    static const char* const fn = "RkDaemon::queueVacateOrder";
    ss->ShareLock(fn);
    const int n = ss->step()->machineCount() < ss->machineCount() ? ss->step()->machineCount() : ss->machineCount();
    for (int i = 0; i < n; ++i) {
        QvMachine* m = ss->getQvMachine(i);
        if (m == nullptr) continue;
        queueStartd(new StartdVacateOutboundTransaction(ss, i, this, OutboundStepTransAction::DO_NOT_REQUEUE), m);
    }
    ss->UnLock(fn);
}
