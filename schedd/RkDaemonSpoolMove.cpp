// Spool moves: the startds of a moved job's active steps learn their new
// schedd, and the move command hears when a job is done. Every count of
// outstanding startd answers changes under the job's lock (job before step),
// so an early answer cannot bring a count to 0 while updates are still being
// queued.
#include <cstdarg>
#include <cstdio>

#include "config/QvMachine.h"
#include "fwork/Machine.h"
#include "schedd/MoveSpoolJobsAPIOutboundTransaction.h"
#include "schedd/MoveSpoolJobsStartdOutboundTransaction.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "util/Catalog.h"
#include "util/dprintf.h"

namespace {

bool activeForMove(Step::state_code s) {
    return (s >= Step::STATE_PENDING && s <= Step::STATE_VACATE_PENDING) || s == Step::STATE_PREEMPTED ||
           s == Step::STATE_PREEMPT_PENDING || s == Step::STATE_RESUME_PENDING;
}

}  // namespace

string RkDaemon::catalogMessage(int set, int number, const char* def, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, def);
    vsnprintf(buf, sizeof buf, Catalog::text(set, number, def), ap);
    va_end(ap);
    return string(buf);
}

void RkDaemon::moveSpoolReturn(Job* job, int rc, const string& message, int flag, int port, const string& host,
                               const char* fn) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: %s", fn, message.c_str());
    sendMoveSpoolReturnData(job != nullptr ? job->id() : string(), 1, rc, message, port, host, flag);
}

void RkDaemon::sendMoveSpoolStartdUpdates(RkJob* job, int last_job) {
    static const char* const fn = "RkDaemon::sendMoveSpoolStartdUpdates";
    JobStep::cursor_t c = nullptr;
    for (Step* st = job->getFirstJobStep(c); st != nullptr; st = job->getNextJobStep(c)) {
        dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Processing step %s.\n", fn, st->id().c_str());
        ScheddStep* ss = findStep(st->id(), fn);
        if (ss == nullptr) continue;
        ss->Lock(fn);
        RkStep* step = ss->step();
        const Step::state_code state = step->state();
        if (activeForMove(state)) {
            job->incrementMoveSpoolStepCount();
            // Never past the machines both the step and its wrapper know.
            const int n = step->machineCount() < ss->machineCount() ? step->machineCount() : ss->machineCount();
            dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Need to contact %d machines for step %s\n", fn,
                     step->machineCount(), st->id().c_str());
            for (int i = 0; i < n; ++i) {
                QvMachine* listed = ss->getQvMachine(i);
                QvMachine* m = listed != nullptr ? QvMachine::get_machine(listed->name().c_str()) : nullptr;
                if (m == nullptr) {
                    dprintfx(D_ALWAYS, "%s: Unable to queue MoveSpoolJobsStartdOutbound to %s.\n", fn,
                             listed != nullptr ? listed->name().c_str() : "");
                    continue;
                }
                step->incrementMoveSpoolMachineCount();
                dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Sending MoveSpoolJobsStartdOutbound to %s.\n", fn,
                         m->name().c_str());
                if (!queueStartd(new MoveSpoolJobsStartdOutboundTransaction(job, st->id(), step->dispatched(), last_job),
                                 m)) {
                    dprintfx(D_ALWAYS, "%s: Unable to queue MoveSpoolJobsStartdOutbound to %s.\n", fn, m->name().c_str());
                    step->decrementMoveSpoolMachineCount();
                }
            }
            // A step none of whose startds could be told waits for nobody.
            if (step->isMoveSpoolMachineCountZero()) job->decrementMoveSpoolStepCount();
        } else if (state == Step::STATE_IDLE || (state >= Step::STATE_COMPLETED && state <= Step::STATE_NOTQUEUED)) {
            dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: No need to contact machines for step %s.\n", fn,
                     st->id().c_str());
        }
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
    }
}

void RkDaemon::checkMoveSpoolStartdCompletion(RkJob* job, int last_job) {
    static const char* const fn = "RkDaemon::checkMoveSpoolStartdCompletion";
    if (job->id().length() == 0) job->id(job->scheddHost() + "." + string(job->number()));
    const string rmid = job->resmgrjobid();
    const int port = job->getMoveSpoolPort();
    const string host = job->getMoveSpoolHost();
    if (!job->isMoveSpoolStepCountZero()) return;
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Step Count is zero.\n", fn);
    if (last_job == 1) {
        if (doISendResetCM()) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Processed last job now calling resetCM.\n", fn);
            resetCM();
            resetSendResetCM();
        }
        if (doISendResetResmgr()) {
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Processed last job now calling resetResmgr.\n", fn);
            resetResMgr();
            resetSendResetResmgr();
        }
    }
    if (job->isInteractive()) {
        if (Machine::get_machine(job->submitHost().c_str()) != nullptr && job->submitHost().length() > 0) {
            dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS)%s: Sending transaction to NVX on port %d on machine %s \n", fn,
                     job->apiPort(), job->submitHost().c_str());
            queueAPI(new MoveSpoolJobsAPIOutboundTransaction(job), job->submitHost(), job->apiPort());
        } else {
            dprintfx(D_ALWAYS,
                     "(MOVE_SPOOL_JOBS)%s: Could not find machine object for job's submitHost in order to contact "
                     "NVX process.\n",
                     fn);
        }
    }
    const string msg = catalogMessage(60, 2, "The records for job %1$s were successfully transferred.\n", rmid.c_str());
    moveSpoolReturn(job, 0, msg, 1, port, host, fn);
}

void RkDaemon::moveSpoolMachineDone(ScheddStep* ss) {
    static const char* const fn = "RkDaemon::moveSpoolMachineDone";
    ss->Lock(fn);
    RkStep* step = ss->step();
    // A second word from the same startd counts nothing.
    if (!step->isMoveSpoolMachineCountZero()) {
        step->decrementMoveSpoolMachineCount();
        if (step->isMoveSpoolMachineCountZero()) {
            dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: step machine count is 0.\n", fn);
            if (RkJob* job = dynamic_cast<RkJob*>(step->job()))
                if (!job->isMoveSpoolStepCountZero()) job->decrementMoveSpoolStepCount();
        }
    }
    ss->UnLock(fn);
}

void RkDaemon::moveSpoolStartdRecovery(const string& stepId, QvMachine* startd) {
    static const char* const fn = "RkDaemon::moveSpoolStartdRecovery";
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Performing recovery on step %s.\n", fn, stepId.c_str());
    ScheddStep* ss = findStep(stepId, fn);
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "%s: Could not obtain step in order to change it's state.\n", fn);
        return;
    }
    RkStep* step = ss->step();
    int index = 0;
    while (index < ss->machineCount() && ss->getQvMachine(index) != startd) ++index;
    // A startd the step does not list has nothing to force.
    if (index < ss->machineCount()) {
        switch (step->state()) {
        case Step::STATE_RUNNING:
        case Step::STATE_COMPLETE_PENDING:
        case Step::STATE_REJECT_PENDING:
        case Step::STATE_VACATE_PENDING:
        case Step::STATE_PREEMPTED:
        case Step::STATE_PREEMPT_PENDING:
        case Step::STATE_RESUME_PENDING:
            forceIdle(ss, index);
            break;
        case Step::STATE_REMOVE_PENDING:
            forceRemove(ss, index);
            break;
        case Step::STATE_PENDING:
        case Step::STATE_STARTING: {
            char text[1024];
            snprintf(text, sizeof text, "The update of schedd_host for step %s on %s failed.", stepId.c_str(),
                     startd != nullptr ? startd->name().c_str() : "");
            string message(text);
            forceReject(ss, startd, message);
            break;
        }
        default:
            break;
        }
    }
    Job* job = step->job();
    if (job != nullptr) job->lock();
    moveSpoolMachineDone(ss);
    if (job != nullptr) job->unlock();
    ss->rel_stepRef(fn);
}
