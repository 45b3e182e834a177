#include "schedd/RkDaemon.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "config/QvMachine.h"

#include "schedd/JobHistoryFile.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddSpool.h"
#include "schedd/ScheddStep.h"
#include "schedd/ScheddSubmit.h"
#include "util/dprintf.h"

namespace {

// Accounting bits of a step: either asks for a history record.
constexpr int AcctingMask = 0x3;
// FLAG_MOVE_JOB_HOLD | FLAG_SYSTEM_HOLD | FLAG_USER_HOLD | FLAG_MODIFY_HOLD
constexpr unsigned int HeldMask = 0x801a;

}  // namespace

RkDaemon::RkDaemon() : spool_(new ScheddSpool(*this)) {}

RkDaemon::~RkDaemon() {
    // Steps first: each holds a reference on its job.
    for (auto& e : globalScheddStepTree) e.second->rel_stepRef(__PRETTY_FUNCTION__);
    globalScheddStepTree.clear();
    for (auto& e : globalScheddJobTree) e.second->rel_jobRef(__PRETTY_FUNCTION__);
    globalScheddJobTree.clear();
}

RkDaemon::Counts RkDaemon::counts() {
    std::shared_lock<std::shared_mutex> g(count_lock);
    return c;
}

int RkDaemon::holdType(Step* step) {
    const bool user = step->flagIsSet(Step::FLAG_USER_HOLD);
    const bool sys = step->flagIsSet(Step::FLAG_SYSTEM_HOLD);
    return (user ? 1 : 0) | (sys ? 2 : 0);
}

bool RkDaemon::holdCounted(Step::state_code s) {
    switch (s) {
        case Step::STATE_IDLE:
        case Step::STATE_PENDING:
        case Step::STATE_STARTING:
        case Step::STATE_RUNNING:
        case Step::STATE_REMOVE_PENDING:
        case Step::STATE_UNEXPANDED:
            return true;
        default:
            return false;
    }
}

void RkDaemon::setStepCounts(Step* step) {
    std::unique_lock<std::shared_mutex> g(count_lock);
    const Step::state_code s = step->state();
    switch (s) {
        case Step::STATE_IDLE: ++c.jobsIdle; break;
        case Step::STATE_PENDING: ++c.jobsPending; break;
        case Step::STATE_STARTING: ++c.jobsStarting; break;
        case Step::STATE_RUNNING: ++c.jobsRunning; break;
        case Step::STATE_REMOVE_PENDING: ++c.jobsRemovePending; break;
        case Step::STATE_COMPLETED: ++c.jobsCompleted; break;
        case Step::STATE_REMOVED: ++c.jobsRemoved; break;
        case Step::STATE_NOTRUN: ++c.jobsNotRun; break;
        case Step::STATE_UNEXPANDED: ++c.jobsUnexpanded; break;
        case Step::STATE_PREEMPTED: ++c.jobsPreempted; break;
        case Step::STATE_PREEMPT_PENDING: ++c.jobsPreemptPending; break;
        case Step::STATE_RESUME_PENDING: ++c.jobsResumePending; break;
        default: break;
    }
    const int hold = holdType(step);
    if (holdCounted(s) && (hold == 1 || hold == 2)) ++c.jobsHeld;
}

void RkDaemon::dequeueStep(ScheddStep* ss) {
    RkStep* step = ss->step();
    bool disableTimer = false;
    {
        std::unique_lock<std::shared_mutex> g(count_lock);
        const Step::state_code s = step->state();
        switch (s) {
            case Step::STATE_IDLE: --c.jobsIdle; break;
            case Step::STATE_PENDING: --c.jobsPending; disableTimer = true; break;
            case Step::STATE_STARTING: --c.jobsStarting; disableTimer = true; break;
            case Step::STATE_RUNNING: --c.jobsRunning; disableTimer = true; break;
            case Step::STATE_COMPLETE_PENDING:
            case Step::STATE_REJECT_PENDING:
            case Step::STATE_VACATE_PENDING:
            case Step::STATE_MIGRATE_PENDING:
            case Step::STATE_MIGRATE_RUNNING:
            case Step::STATE_MIGRATE_PAUSED:
            case Step::STATE_MIGRATE_TERMINATING: disableTimer = true; break;
            case Step::STATE_REMOVE_PENDING: --c.jobsRemovePending; disableTimer = true; break;
            case Step::STATE_COMPLETED: --c.jobsCompleted; break;
            case Step::STATE_REMOVED: --c.jobsRemoved; break;
            case Step::STATE_NOTRUN: --c.jobsNotRun; break;
            case Step::STATE_UNEXPANDED: --c.jobsUnexpanded; break;
            case Step::STATE_PREEMPTED: --c.jobsPreempted; break;
            case Step::STATE_PREEMPT_PENDING: --c.jobsPreemptPending; disableTimer = true; break;
            case Step::STATE_RESUME_PENDING: --c.jobsResumePending; disableTimer = true; break;
            default: break;
        }
        // Only where entering the state counted the hold, or the held count
        // drifts below zero for a held step that completes.
        const int hold = holdType(step);
        if (holdCounted(s) && (hold == 1 || hold == 2)) --c.jobsHeld;
    }
    if (disableTimer) step->disablePendingStateTimer();
}

void RkDaemon::enqueueStep(ScheddStep* ss) {
    RkStep* step = ss->step();
    setStepCounts(step);
    const Step::state_code state = step->state();
    switch (state) {
        case Step::STATE_IDLE:
        case Step::STATE_UNEXPANDED: {
            step->started(0);
            step->removeDispatchData();
            step->clearFlag(Step::FLAG_DISPATCHING);
            step->cancelSATimer();
            ss->setRejectMach(-1);
            if ((static_cast<unsigned int>(step->flags()) & HeldMask) != 0 || schedd_state == scheddDrained ||
                schedd_state == scheddDraining)
                tellClusterCMs(ss, Step::STATE_REMOVED, 0);
            const int n = ss->activeTransactionCount();
            if (n > 0) {
                dprintfx(0x100000, "enqueueStep: Step %s being moved to IDLE state, purging %d transactions.\n",
                         ss->ssid().c_str(), n);
                ss->setFlags(PURGING_TRANSACTIONS);
                ss->purgeTransActions();
                ss->clearFlags(PURGING_TRANSACTIONS);
            }
            break;
        }
        case Step::STATE_REJECT_PENDING:
            ss->incrementRejectCount();
            step->enablePendingStateTimer();
            break;
        case Step::STATE_PENDING:
        case Step::STATE_STARTING:
        case Step::STATE_RUNNING:
        case Step::STATE_COMPLETE_PENDING:
        case Step::STATE_REMOVE_PENDING:
        case Step::STATE_VACATE_PENDING:
        case Step::STATE_PREEMPT_PENDING:
        case Step::STATE_RESUME_PENDING:
        case Step::STATE_MIGRATE_PENDING:
        case Step::STATE_MIGRATE_RUNNING:
        case Step::STATE_MIGRATE_PAUSED:
        case Step::STATE_MIGRATE_TERMINATING:
            step->enablePendingStateTimer();
            break;
        case Step::STATE_COMPLETED:
        case Step::STATE_REMOVED:
        case Step::STATE_NOTRUN: {
            if (acctOn() && (step->getAcctingBits() & AcctingMask) != 0 && step->acct_finished() == 0) {
                dprintfx(0x20000000, "%s: Writing step %s to History file.\n", "void RkDaemon::enqueueStep(ScheddStep*)",
                         ss->ssid().c_str());
                appendJobHistory(ss);
                storeCompleteStepStatus(step, state);
            }
            ScheddJob* sj = ss->scheddJob();
            Job* job = step->job();
            const bool batch = job == nullptr || !job->isInteractive();
            if (sj != nullptr && (batch || sj->receivedComplete()) && !ss->isInitializing()) {
                if (sj->incrementCompletedCount() == 0) startStepsTerminatedThread(sj);
            }
            break;
        }
        default:
            break;
    }
    writeGlobusLogFile(ss, state);
}

void RkDaemon::requeueStep(ScheddStep* ss, Step::state_code state) {
    RkStep* step = ss->step();
    dequeueStep(ss);
    if (state != step->state()) {
        dprintfx(0x20000, "QV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", ss->ssid().c_str(),
                 Step::stateName(step->lastState()), Step::stateName(step->state()), Step::stateName(state));
        step->state(state);
    }
    enqueueStep(ss);
}

ScheddStep* RkDaemon::doFindStep(const string& id, const char*) {
    auto it = globalScheddStepTree.find(std::string(id.c_str()));
    if (it == globalScheddStepTree.end()) return nullptr;
    it->second->get_stepRef("ScheddStep* RkDaemon::doFindStep(const string&, const char*)");
    return it->second;
}

ScheddStep* RkDaemon::doFindStep(RkStep* step, const char* label) { return doFindStep(step->id(), label); }

ScheddStep* RkDaemon::findStep(const string& id, const char* label) {
    std::shared_lock<std::shared_mutex> g(globalScheddTreeLock);
    return doFindStep(id, label);
}

ScheddStep* RkDaemon::findStep(RkStep* step, const char* label) { return findStep(step->id(), label); }

ScheddStep* RkDaemon::doGetStep(RkStep* step, const char* label) {
    const std::string key(step->id().c_str());
    auto it = globalScheddStepTree.find(key);
    if (it != globalScheddStepTree.end()) return it->second;
    ScheddStep* ss = new ScheddStep(step);
    globalScheddStepTree.emplace(key, ss);
    if (step->job() != nullptr) ss->scheddJob(doFindJob(step->job()->id()));
    ss->get_stepRef(label);
    return ss;
}

ScheddStep* RkDaemon::getStep(RkStep* step, const char* label) {
    std::unique_lock<std::shared_mutex> g(globalScheddTreeLock);
    return doGetStep(step, label);
}

ScheddJob* RkDaemon::doFindJob(const string& id) {
    auto it = globalScheddJobTree.find(std::string(id.c_str()));
    if (it == globalScheddJobTree.end()) return nullptr;
    it->second->get_jobRef("ScheddJob* RkDaemon::doFindJob(const string&)");
    return it->second;
}

ScheddJob* RkDaemon::findJob(const string& id) {
    std::unique_lock<std::shared_mutex> g(globalScheddTreeLock);
    return doFindJob(id);
}

ScheddJob* RkDaemon::doGetJob(RkJob* job) {
    const std::string key(job->id().c_str());
    auto it = globalScheddJobTree.find(key);
    if (it != globalScheddJobTree.end()) return it->second;
    ScheddJob* sj = new ScheddJob(job);
    globalScheddJobTree.emplace(key, sj);
    sj->get_jobRef("ScheddJob* RkDaemon::doGetJob(RkJob*)");
    return sj;
}

ScheddJob* RkDaemon::getJob(RkJob* job) {
    std::unique_lock<std::shared_mutex> g(globalScheddTreeLock);
    return doGetJob(job);
}

int RkDaemon::insertJob(RkJob* job, int initializing) {
    if (job == nullptr) return 1;
    {
        std::unique_lock<std::shared_mutex> g(globalScheddTreeLock);
        if (ScheddJob* dup = doFindJob(job->id())) {
            dprintfx(1, "insertJob: ATTENTION Job %s is a duplicate.\n", job->id().c_str());
            dup->rel_jobRef("int RkDaemon::insertJob(RkJob*, int)");
            return 1;
        }
        doGetJob(job);
    }
    if (job->schedulerId().length() == 0) job->schedulerId(OwnSchedulerId);
    JobStep::cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s != nullptr; s = job->getNextJobStep(cur)) {
        RkStep* rs = dynamic_cast<RkStep*>(s);
        if (rs == nullptr || insertStep(rs, initializing) == nullptr) {
            dprintfx(1, "insertJob: Cannot insert Step %s into ScheddStep tree.\n", s->id().c_str());
            dprintfx(1, "insertJob: ATTENTION Unable to recover from this error. Aborting.\n");
            std::abort();
        }
    }
    return 0;
}

ScheddStep* RkDaemon::insertStep(RkStep* step, int initializing) {
    if (ScheddStep* dup = findStep(step, "RkDaemon::insertStep")) {
        dprintfx(1, "insertStep: ATTENTION Step %s is a duplicate.\n", step->id().c_str());
        dup->rel_stepRef("RkDaemon::insertStep");
        return nullptr;
    }
    ScheddStep* ss = getStep(step, "RkDaemon::insertStep");
    if (initializing) ss->setInitializing();
    ss->Lock("RkDaemon::insertStep");
    enqueueStep(ss);
    syncNewStep(ss);
    ss->UnLock("RkDaemon::insertStep");
    dprintfx(0x200000000ULL, "insertStep: Step %s reference count incremented to %d.\n", ss->ssid().c_str(),
             ss->display_ref());
    return ss;
}

void RkDaemon::syncNewStep(ScheddStep* ss) {
    RkStep* step = ss->step();
    const Step::state_code s = step->state();
    if (s != Step::STATE_REJECT_PENDING && s != Step::STATE_REMOVE_PENDING && s != Step::STATE_VACATE_PENDING) return;
    for (int i = 0; i < ss->machineCount(); ++i) {
        QvMachine* m = ss->getQvMachine(i);
        Status* st = m != nullptr ? step->machineStatus(*m) : nullptr;
        if (st == nullptr) continue;
        if (st->state() == Status::STATE_COMPLETE_PENDING || st->state() == Status::STATE_REJECT_PENDING)
            ss->requeueStep(i, Status::STATE_RUNNING);
    }
}

void RkDaemon::deleteJob(Job* job) {
    if (ScheddJob* sj = findJob(job->id())) {
        sj->resetHeartBeatTimer();
        sj->rel_jobRef("void RkDaemon::deleteJob(Job*)");
    }
    std::unique_lock<std::shared_mutex> g(globalScheddTreeLock);
    doDeleteJob(job);
}

void RkDaemon::doDeleteJob(Job* job) {
    auto jit = globalScheddJobTree.find(std::string(job->id().c_str()));
    if (jit == globalScheddJobTree.end()) return;
    JobStep::cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s != nullptr; s = job->getNextJobStep(cur)) {
        auto sit = globalScheddStepTree.find(std::string(s->id().c_str()));
        if (sit == globalScheddStepTree.end()) continue;
        ScheddStep* ss = sit->second;
        globalScheddStepTree.erase(sit);
        ss->rel_stepRef("virtual void RkDaemon::doDeleteJob(Job*)");
    }
    ScheddJob* sj = jit->second;
    globalScheddJobTree.erase(jit);
    sj->rel_jobRef("virtual void RkDaemon::doDeleteJob(Job*)");
    dprintfx(0x20000, "Send QVR_JOB_DELETE_EVENT for job %s.\n", job->id().c_str());
}

// The lifecycle's work; each is filled in where that work is built.
void RkDaemon::storeCompleteStepStatus(Step* step, Step::state_code state) {
    spool().storeCompleteStepStatus(step, state);
}
void RkDaemon::startStepsTerminatedThread(ScheddJob* sj) {
    // During the recovery the job ends once every job is back.
    if (spool_->recovering() && sj->job() != nullptr) spool_->deferTermination(sj->job());
}
void RkDaemon::writeGlobusLogFile(ScheddStep*, Step::state_code) {}
void RkDaemon::tellClusterCMs(ScheddStep*, Step::state_code, int) {}
void RkDaemon::handleCompletion(ScheddStep*) {}
void RkDaemon::removeStep(ScheddStep*, int*) {}
void RkDaemon::vacateStep(ScheddStep*, int*) {}
void RkDaemon::rejectStep(ScheddStep*, int) {}
void RkDaemon::sendCompleteOrders(ScheddStep*) {}
void RkDaemon::completeJobCommand(string&, long) {}
void RkDaemon::sendCommands(ScheddStep*, RkStep*, int, int*) {}
int RkDaemon::appendJobHistory(ScheddStep* ss) {
    return job_history != nullptr ? job_history->append(ss->step()) : 0;
}

void RkDaemon::jobHistoryFile(const string& path) {
    job_history.reset();
    if (path.length() > 0) job_history.reset(new JobHistoryFile(path, *this));
}
int RkDaemon::sendRemoteJob(ClusterInfo*, ScheddJob*, string&) { return 1; }
int RkDaemon::processClusterMetric(ScheddJob*, string&) { return 1; }
void RkDaemon::startClusterUpThread(QvMCluster*) {}
void RkDaemon::startClusterDownThread(QvMCluster*) {}

// The spool.
ScheddSpool& RkDaemon::spool() { return *spool_; }
int RkDaemon::createJobQueue() { return spool().createJobQueue(); }
int RkDaemon::createReservationQueue() { return spool().createReservationQueue(); }
int RkDaemon::createFairShareQueue() { return spool().createFairShareQueue(); }
int RkDaemon::readReservationQueue() { return spool().readReservationQueue(); }
int RkDaemon::readJobQueue() { return spool().readJobQueue(); }
int RkDaemon::readFairShareQueue() { return spool().readFairShareQueue(); }
void RkDaemon::clearSpoolDirectory(Job* job, int to_be_removed) { spool().clearSpoolDirectory(job, to_be_removed); }

void RkDaemon::setSpoolError(const char* function) {
    if (RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess)) d->spool().setSpoolError(function);
}

void RkDaemon::checkSpool() {
    if (RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess)) d->spool().checkSpool();
}

void RkDaemon::requeueAllSteps() {
    static const char* const fn = "void RkDaemon::requeueAllSteps()";
    std::vector<ScheddStep*> steps;
    {
        std::shared_lock<std::shared_mutex> g(globalScheddTreeLock);
        for (auto& e : globalScheddStepTree) {
            e.second->get_stepRef(fn);
            steps.push_back(e.second);
        }
    }
    spool().recovering(true);
    for (ScheddStep* ss : steps) {
        ss->Lock(fn);
        ss->resetInitializing();
        RkStep* step = ss->step();
        requeueStep(ss, step->state());
        for (int i = 0; i < ss->machineCount(); ++i) {
            QvMachine* m = ss->getQvMachine(i);
            Status* st = m != nullptr ? step->machineStatus(*m) : nullptr;
            if (st == nullptr) continue;
            dprintfx(0x100000, "%s: DB file data power = %10.2f, gips = %10.2f, gbs = %10.2f, cpi = %10.2f, gflops = %10.2f\n",
                     fn, st->getPowerConsumption(), st->getHWGIPS(), st->getHWGBS(), st->getHWCPI(), st->getHWGFLOPS());
            // Each setter keeps the value it replaces as the second set.
            st->setPowerConsumption(st->getPowerConsumption());
            st->setHWGIPS(st->getHWGIPS());
            st->setHWGBS(st->getHWGBS());
            st->setHWCPI(st->getHWCPI());
            st->setHWGFLOPS(st->getHWGFLOPS());
        }
        ss->UnLock(fn);
        ss->rel_stepRef(fn);
    }
    spool().recovering(false);
}

void RkDaemon::verifyJobStatus(ScheddStep*) {}
void RkDaemon::sendHierJobCmd(string&, int, Vector<string>&, Vector<string>*, long, int*) {}
void RkDaemon::startJobStatusCommand(void* wrapper, void*) {
    ScheddStep* ss = static_cast<ScheddStep*>(wrapper);
    ss->Lock("startJobStatusCommand");
    ss->UnLock("startJobStatusCommand");
    ss->rel_stepRef("startJobStatusCommand");
}
void RkDaemon::drainCommand(bool) {}
void RkDaemon::resumeCommand() {}
