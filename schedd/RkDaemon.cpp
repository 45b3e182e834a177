/*
 * Runs the schedd: it keeps jobs and steps in two trees keyed by id, counts steps by state, and
 * handles start-up, timers, signals and shutdown. Jobs enter through insertJob(), their steps
 * change state through requeueStep(), which pairs dequeueStep() with enqueueStep() so that the
 * counts follow, and both leave through deleteJob(). The trees and the queue key index share
 * globalScheddTreeLock, which the doFind, doGet and doDeleteJob forms expect the caller to hold;
 * the counts have count_lock. At start-up config() creates the spool queues, and startThreads()
 * reads them before it opens the listeners. The context timer then reports the counts and checks
 * the spool until shutdown() stops it.
 */
#include "schedd/RkDaemon.h"
#include "schedd/EnergyPerfThreshold.h"
#include "security/CommandPermission.h"
#include "fwork/AllCommands.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>
#include <set>

#include "config/QvMachine.h"

#include "FairShare/FairShareHashtable.h"
#include "job/Job.h"
#include "job/RmEvent.h"
#include "schedd/JobHistoryFile.h"
#include "schedd/ReservationHistoryFile.h"
#include "schedd/QvConfigSchedd.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddSpool.h"
#include "schedd/ScheddStep.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "config/ConnectionSettings.h"
#include "config/QvConfigReadKeywords.h"
#include "config/QvConfigReadLock.h"
#include "config/QvConfigReader.h"
#include "config/QvConfigSource.h"
#include "config/QvCluster.h"
#include "config/QvMCluster.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "fwork/CommandTable.h"
#include "fwork/HostResolver.h"
#include "fwork/InetListenInfo.h"
#include "fwork/LocalMailer.h"
#include "fwork/Machine.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/RouteDaemon.h"
#include "job/DeleteJobRmEvent.h"
#include "job/HierarchicalCommunique.h"
#include "schedd/ResetCMOutboundTransaction.h"
#include "schedd/ResetResMgrOutboundTransaction.h"
#include "schedd/ScheddCommandTable.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddShutdownOutboundTransaction.h"
#include "schedd/SendQvMachineOutboundTransaction.h"
#include "schedd/SendQvMachineResMgrOutboundTransaction.h"
#include "job/StepVars.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"
#include "schedd/ScheddSubmit.h"
#include "util/dprintf.h"

namespace {

// Accounting bits of a step: either asks for a history record.
constexpr int AcctingMask = 0x3;
// FLAG_MOVE_JOB_HOLD | FLAG_SYSTEM_HOLD | FLAG_USER_HOLD | FLAG_MODIFY_HOLD
constexpr unsigned int HeldMask = 0x801a;

// The traced name of a machine's lock, which covers the machine's reported
// values while they change and while they are encoded.
struct MachineLockName {
    char text[QV_LOCK_NAME_SIZE];
    explicit MachineLockName(QvMachine* m) { snprintf(text, sizeof text, "lock for machine %s", m->name().data()); }
};

}  // namespace

RkDaemon* RkDaemon::theRkDaemon = nullptr;
string RkDaemon::dumpDirectory;

RkDaemon::RkDaemon() : spool_(new ScheddSpool(*this)) { theRkDaemon = this; }

void RkDaemon::stopBackgroundWork() {
    // A tick may start a worker and a worker may wake the timer: the timers
    // stop once more after the workers are done.
    for (int round = 0; round < 2; ++round) {
        context_timer.update_interval(0);
        context_timer.wait_till_inactive();
        ckpt_cleanup_timer.update_interval(0);
        ckpt_cleanup_timer.wait_till_inactive();
        // The wait belongs to the first round and is bounded: 6000 sleeps of 10 ms, about 60
        // seconds. The second round then stops the timers again without waiting for workers.
        for (int i = 0; round == 0 && i < 6000 && end_workers.load() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

RkDaemon::~RkDaemon() {
    // The timers and the workers that end steps and jobs use this object to
    // their end.
    stopBackgroundWork();
    stopEnergyHandler();
    coefficients(nullptr);
    delete engThreshold;
    engThreshold = nullptr;
    {
        std::lock_guard<std::mutex> g(shutdown_thread_lock);
        // The thread runs shutdown() on this object, so it must be finished before the members go.
        // Destroying a std::thread that is still joinable would also end the process through
        // std::terminate.
        if (shutdown_thread.joinable()) shutdown_thread.join();
    }
    // Pretended runs hold their steps: give them back before the trees go.
    simulator_time_delay_queue.clear();
    context_timer.update_interval(0);
    context_timer.wait_till_inactive();
    ckpt_cleanup_timer.update_interval(0);
    ckpt_cleanup_timer.wait_till_inactive();
    // Transactions on the central managers' queues use this object until
    // they are released: the queues and their senders go while it is whole.
    dropPeerQueues();
    if (config_) config_->rel_ref(nullptr);
    // The constructor sets this pointer, so a daemon made later may have taken it over; in that
    // case it is left alone.
    if (theRkDaemon == this) theRkDaemon = nullptr;
    // The spool stores into the fair-share table, a later member.
    spool_.reset();
    // Steps first: each holds a reference on its job.
    for (auto& e : globalScheddStepTree) {
        if (e.second->step() != nullptr) e.second->step()->destroyMigrateTimer();
        e.second->rel_stepRef(__PRETTY_FUNCTION__);
    }
    globalScheddStepTree.clear();
    for (auto& e : globalScheddJobTree) e.second->rel_jobRef(__PRETTY_FUNCTION__);
    globalScheddJobTree.clear();
    tree_job_keys.clear();
    tree_key_uses.clear();
}

// Keeps two maps in step: the key of each job id, and how many ids use a key. With two jobs on key
// 7 the use count is 2; removing one leaves 1, and removing the other erases the entry. An id
// already present keeps its key and is not counted twice. The caller holds globalScheddTreeLock
// for writing.
void RkDaemon::indexKey(const std::string& id, int key) {
    auto [it, added] = tree_job_keys.emplace(id, key);
    if (!added) return;
    ++tree_key_uses[key];
}

// Takes the key from the index and not from the job, so it works even after the job's own key has
// changed. An unknown id is ignored.
void RkDaemon::unindexKey(const std::string& id) {
    auto it = tree_job_keys.find(id);
    if (it == tree_job_keys.end()) return;
    auto use = tree_key_uses.find(it->second);
    if (use != tree_key_uses.end() && --use->second <= 0) tree_key_uses.erase(use);
    tree_job_keys.erase(it);
}

void RkDaemon::setQueueKey(Job* job, int key) {
    std::unique_lock<std::shared_mutex> g(globalScheddTreeLock);
    const std::string id(job->id().c_str());
    // A job outside the tree just gets its new key, and doGetJob() indexes it when it enters. For
    // a job in the tree the old entry has to go first, because indexKey() leaves an existing id as
    // it is.
    const bool inTree = tree_job_keys.count(id) != 0;
    if (inTree) unindexKey(id);
    job->queueKey(key);
    if (inTree) indexKey(id, key);
}

RkDaemon::Counts RkDaemon::counts() {
    // The whole set is copied under the lock, so the caller gets numbers that belong to one
    // moment.
    std::shared_lock<std::shared_mutex> g(count_lock);
    return c;
}

int RkDaemon::holdType(Step* step) {
    const bool user = step->flagIsSet(Step::FLAG_USER_HOLD);
    const bool sys = step->flagIsSet(Step::FLAG_SYSTEM_HOLD);
    // Gives 1 for a user hold, 2 for a system hold, 3 for both and 0 for none. setStepCounts() and
    // dequeueStep() must put the same test to this value, or the held count goes up and down by
    // different rules.
    return (user ? 1 : 0) | (sys ? 2 : 0);
}

// Names the states in which a hold adds to jobsHeld. Counting in and counting out both ask here,
// so a state added to this list takes effect on both sides at once.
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

// Enters the step in the count of its present state. States without a counter, such as
// COMPLETE_PENDING, fall to the default. A counter added here needs its decrement in
// dequeueStep(), or the number grows with every step that passes through the state.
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

// Takes the step out of the count of the state it is still in, so it has to run before the state
// changes. The hold flags are read again here as well: they must be the ones in force when the
// step was counted, or jobsHeld no longer balances.
void RkDaemon::dequeueStep(ScheddStep* ss) {
    RkStep* step = ss->step();
    // The choice is made under count_lock and carried out after it is released, so the timer is
    // not touched while the counts are locked.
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

// Enters the step in its present state: counts it first, then does the work which that state calls
// for. The pending and running states start the pending state timer, a return to idle wipes the
// traces of a dispatch, and a final state writes accounting and may end the job. Calling it
// without a dequeueStep() before it is right just for a step not counted yet, as in insertStep().
void RkDaemon::enqueueStep(ScheddStep* ss) {
    static const char* const fn = "void RkDaemon::enqueueStep(ScheddStep*)";
    // The job's end starts a thread that may let the step go before the
    // grid log below is written.
    ss->get_stepRef(fn);
    RkStep* step = ss->step();
    setStepCounts(step);
    const Step::state_code state = step->state();
    // A pretended run ends with its step.
    if (state == Step::STATE_COMPLETED || state == Step::STATE_REMOVED || state == Step::STATE_NOTRUN)
        simulator_time_delay_queue.dequeueStep(step);
    switch (state) {
        case Step::STATE_IDLE:
        case Step::STATE_UNEXPANDED: {
            simulator_time_delay_queue.dequeueStep(step);
            // A step that returns to idle or unexpanded must look as if it had not been
            // dispatched: its start time, dispatch data, dispatching flag and rejecting machine
            // are all reset here, so that a later dispatch doesn't meet values of the earlier one.
            step->started(0);
            step->removeDispatchData();
            if (holdsOutsideJobKey(step)) returnJobKey(step);
            step->clearFlag(Step::FLAG_DISPATCHING);
            step->cancelSATimer();
            ss->setRejectMach(-1);
            // A held step, or any step while the schedd is draining or drained, is withdrawn from
            // the clusters. The central managers are told first, while the step still has its
            // cluster list, which withdrawStepClusters() then empties. The flushing states are not
            // part of this test.
            if ((static_cast<unsigned int>(step->flags()) & HeldMask) != 0 || schedd_state == scheddDrained ||
                schedd_state == scheddDraining) {
                tellClusterCMs(ss, Step::STATE_REMOVED, 0);
                withdrawStepClusters(ss);
            }
            const int n = ss->activeTransactionCount();
            if (n > 0) {
                dprintfx(D_DAEMON, "enqueueStep: Step %s being moved to IDLE state, purging %d transactions.\n",
                         ss->ssid().c_str(), n);
                // The flag is up just while the transactions are purged, so code reached from the
                // purge can tell that it runs inside one.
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
            // Either accounting bit is enough: bits of 2 give 2 & 3 = 2, which is not zero. The
            // test of acct_finished() keeps a step already accounted for from getting a second
            // record, which matters because requeueAllSteps() sends finished steps through here
            // again.
            if (acctOn() && (step->getAcctingBits() & AcctingMask) != 0 && step->acct_finished() == 0) {
                dprintfx(D_HISTORY, "%s: Writing step %s to History file.\n", "void RkDaemon::enqueueStep(ScheddStep*)",
                         ss->ssid().c_str());
                appendJobHistory(ss);
                storeCompleteStepStatus(step, state);
            }
            if (holdsOutsideJobKey(step)) returnJobKey(step);
            ScheddJob* sj = ss->scheddJob();
            Job* job = step->job();
            // A step without a job is treated as batch. A step of an interactive job counts
            // towards the job's end once receivedComplete() holds.
            const bool batch = job == nullptr || !job->isInteractive();
            if (sj != nullptr && (batch || sj->receivedComplete()) && !ss->isInitializing()) {
                // The finished step is counted once here, and the thread that ends the job is
                // started by the call that gets 0 back. Steps still marked as initializing are
                // left out; requeueAllSteps() clears the mark and brings them here again.
                if (sj->incrementCompletedCount() == 0) startStepsTerminatedThread(sj);
            }
            break;
        }
        default:
            break;
    }
    writeGlobusLogFile(ss, state);
    ss->rel_stepRef(fn);
}

// Moves a step to a state in a fixed order: count out the old state, change it, count in the new
// one. From RUNNING to COMPLETED, jobsRunning drops by one, the pending timer stops, and
// jobsCompleted rises by one. With an unchanged state the counts end where they began, but the
// entry work of that state runs again, which requeueAllSteps() relies on.
void RkDaemon::requeueStep(ScheddStep* ss, Step::state_code state) {
    RkStep* step = ss->step();
    dequeueStep(ss);
    if (state != step->state()) {
        dprintfx(D_FULLDEBUG, "QV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", ss->ssid().c_str(),
                 Step::stateName(step->lastState()), Step::stateName(step->state()), Step::stateName(state));
        step->state(state);
    }
    enqueueStep(ss);
    if (step->scaleAcross()) step->markClusterStates(state);
}

void RkDaemon::withdrawStepClusters(ScheddStep* ss) {
    RkStep* step = ss->step();
    if (RkStep::ClusterSet* set = step->stepClusters()) set->clearList();
    step->removeAllStepClusters();
}

// Looks a step up for a caller that holds globalScheddTreeLock. The record comes back with a
// reference that the caller must give back with rel_stepRef(). It is taken under the lock because
// doDeleteJob() could otherwise drop the tree's reference between the lookup and the use.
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

// Returns the record of the step, making it if needed. The reference taken for a new record
// belongs to the tree and is released when the entry goes. Unlike doFindStep(), this gives the
// caller no reference, so a caller that uses the record outside the lock must take its own, as
// insertStep() does.
ScheddStep* RkDaemon::doGetStep(RkStep* step, const char* label) {
    const std::string key(step->id().c_str());
    auto it = globalScheddStepTree.find(key);
    if (it != globalScheddStepTree.end()) return it->second;
    ScheddStep* ss = new ScheddStep(step);
    globalScheddStepTree.emplace(key, ss);
    // The link is found by id, so the job has to be in the tree before its steps; insertJob()
    // keeps that order. Otherwise the lookup gives null and the step has no ScheddJob to count its
    // end on.
    if (step->job() != nullptr) ss->scheddJob(doFindJob(step->job()->id()));
    ss->get_stepRef(label);
    return ss;
}

ScheddStep* RkDaemon::getStep(RkStep* step, const char* label) {
    std::unique_lock<std::shared_mutex> g(globalScheddTreeLock);
    return doGetStep(step, label);
}

// Follows the rule of doFindStep(): the caller holds the tree lock and releases the returned
// reference with rel_jobRef(). An unknown id gives null.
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

// Makes the record when the id is new and indexes its queue key in the same lock hold, so that
// tree and index agree for whoever takes the lock next. The reference taken is the tree's; a
// record that was already there is returned without one.
ScheddJob* RkDaemon::doGetJob(RkJob* job) {
    const std::string key(job->id().c_str());
    auto it = globalScheddJobTree.find(key);
    if (it != globalScheddJobTree.end()) return it->second;
    ScheddJob* sj = new ScheddJob(job);
    globalScheddJobTree.emplace(key, sj);
    indexKey(key, job->queueKey());
    sj->get_jobRef("ScheddJob* RkDaemon::doGetJob(RkJob*)");
    return sj;
}

ScheddJob* RkDaemon::getJob(RkJob* job) {
    std::unique_lock<std::shared_mutex> g(globalScheddTreeLock);
    return doGetJob(job);
}

// Takes a job with all its steps, or refuses it with 1 and leaves the trees unchanged. The checks
// and the job's own entry share one hold of the tree lock. The steps follow after its release,
// because insertStep() takes the same lock itself and a std::shared_mutex can't be locked twice by
// one thread.
int RkDaemon::insertJob(RkJob* job, int initializing) {
    if (job == nullptr) return 1;
    {
        std::unique_lock<std::shared_mutex> g(globalScheddTreeLock);
        // The lookup has taken a reference, which is given back before the refusal.
        if (ScheddJob* dup = doFindJob(job->id())) {
            dprintfx(D_ALWAYS, "insertJob: ATTENTION Job %s is a duplicate.\n", job->id().c_str());
            dup->rel_jobRef("int RkDaemon::insertJob(RkJob*, int)");
            return 1;
        }
        // Every step id is checked before anything goes in: a step that could
        // not be inserted afterwards would leave the trees out of step with
        // the job.
        std::set<std::string> ids;
        JobStep::cursor_t cur = nullptr;
        for (Step* s = job->getFirstJobStep(cur); s != nullptr; s = job->getNextJobStep(cur)) {
            const std::string id(s->id().c_str());
            // The set finds an id that occurs twice within the job, the tree finds one that
            // belongs to a job already here. With two steps of the same id the second insert
            // reports false and the whole job is refused.
            if (dynamic_cast<RkStep*>(s) == nullptr || !ids.insert(id).second ||
                globalScheddStepTree.count(id) != 0) {
                dprintfx(D_ALWAYS, "insertJob: ATTENTION Job %s has a duplicate step %s. The job is refused.\n",
                         job->id().c_str(), id.c_str());
                return 1;
            }
        }
        doGetJob(job);
    }
    // This has to come before the steps go in: enqueueStep() asks holdsOutsideJobKey(), which
    // would take an empty scheduler id for a foreign one.
    if (job->schedulerId().length() == 0) job->schedulerId(OwnSchedulerId);
    JobStep::cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s != nullptr; s = job->getNextJobStep(cur)) {
        // The id the step's events name to registered schedulers.
        s->createResMgrId();
        RkStep* rs = dynamic_cast<RkStep*>(s);
        if (rs == nullptr || insertStep(rs, initializing) == nullptr) {
            dprintfx(D_ALWAYS, "insertJob: Cannot insert Step %s into ScheddStep tree.\n", s->id().c_str());
            dprintfx(D_ALWAYS, "insertJob: ATTENTION Unable to recover from this error. Aborting.\n");
            // The job is already in the tree, perhaps with some of its steps. The checks above
            // ruled out duplicates, so a failure here means the trees no longer match, and the
            // process ends instead of running with half a job.
            std::abort();
        }
    }
    return 0;
}

// Adds one step and returns its record, or null for a duplicate. The returned pointer carries no
// reference for the caller: the one taken for the work here is released before the return.
ScheddStep* RkDaemon::insertStep(RkStep* step, int initializing) {
    if (ScheddStep* dup = findStep(step, "RkDaemon::insertStep")) {
        dprintfx(D_ALWAYS, "insertStep: ATTENTION Step %s is a duplicate.\n", step->id().c_str());
        dup->rel_stepRef("RkDaemon::insertStep");
        return nullptr;
    }
    ScheddStep* ss = getStep(step, "RkDaemon::insertStep");
    // A step that arrives in a final state may end its job on another
    // thread, which takes the step out of the tree: it stays ours meanwhile.
    ss->get_stepRef("RkDaemon::insertStep");
    // The mark has to be set before enqueueStep(), which then leaves a finished step out of its
    // job's completed count.
    if (initializing) ss->setInitializing();
    ss->Lock("RkDaemon::insertStep");
    enqueueStep(ss);
    syncNewStep(ss);
    ss->UnLock("RkDaemon::insertStep");
    // One is subtracted for the reference this method still holds, so the log shows the count that
    // remains after the release below.
    dprintfx(D_REFCOUNT, "insertStep: Step %s reference count incremented to %d.\n", ss->ssid().c_str(),
             ss->display_ref() - 1);
    ss->rel_stepRef("RkDaemon::insertStep");
    return ss;
}

// Adjusts the machines of a step that arrives while being rejected, removed or vacated: a machine
// in COMPLETE_PENDING or REJECT_PENDING is put back to RUNNING, and the others keep their state.
// Empty machine slots and machines without a status for this step are skipped. insertStep() calls
// it with the step's lock held.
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
    // The heartbeat timer is reset before the tree lock is taken below. findJob() locks the same
    // mutex, so calling it after that point would block this thread on itself.
    if (ScheddJob* sj = findJob(job->id())) {
        sj->resetHeartBeatTimer();
        sj->rel_jobRef("void RkDaemon::deleteJob(Job*)");
    }
    std::unique_lock<std::shared_mutex> g(globalScheddTreeLock);
    doDeleteJob(job);
}

// Takes a job and its steps out of the trees; the caller holds globalScheddTreeLock for writing.
// It goes through the job's own step list and skips steps the tree doesn't have. A job not in the
// tree is ignored, so a second call does nothing and sends no second event.
void RkDaemon::doDeleteJob(Job* job) {
    auto jit = globalScheddJobTree.find(std::string(job->id().c_str()));
    if (jit == globalScheddJobTree.end()) return;
    JobStep::cursor_t cur = nullptr;
    for (Step* s = job->getFirstJobStep(cur); s != nullptr; s = job->getNextJobStep(cur)) {
        auto sit = globalScheddStepTree.find(std::string(s->id().c_str()));
        if (sit == globalScheddStepTree.end()) continue;
        ScheddStep* ss = sit->second;
        globalScheddStepTree.erase(sit);
        // The migration timer holds the record, which holds the job: let
        // it go with the tree's entry, or the three keep each other.
        if (ss->step() != nullptr) ss->step()->destroyMigrateTimer();
        ss->rel_stepRef("virtual void RkDaemon::doDeleteJob(Job*)");
    }
    ScheddJob* sj = jit->second;
    // The index needs the id stored in the tree's entry, so this comes before the erase, which
    // makes jit and its key invalid. The record itself was saved in sj above.
    unindexKey(jit->first);
    globalScheddJobTree.erase(jit);
    dprintfx(D_FULLDEBUG, "Send QVR_JOB_DELETE_EVENT for job %s.\n", job->id().c_str());
    DeleteJobRmEvent* ev = new DeleteJobRmEvent();
    ev->get_ref("virtual void RkDaemon::doDeleteJob(Job*)");
    ev->schedulerId(job->schedulerId());
    string id = job->id();
    id += "@";
    // The event names the job with the host of its schedd: job j.5 with schedd host n1 becomes
    // j.5@n1. A job that carries no host gets this schedd's name.
    id += job->scheddHost().length() > 0 ? job->scheddHost() : scheddHostName();
    ev->jobId(id);
    // The lock on the scheduler registrations is taken here while the tree lock is held. Code that
    // holds the registrations lock must therefore not go on to wait for the tree lock, or the two
    // threads block each other.
    queueSchedulerEvent(ev);
    // The tree's reference goes last, because the lines above still read the job and this record
    // may be what keeps it alive.
    sj->rel_jobRef("virtual void RkDaemon::doDeleteJob(Job*)");
}

// The lifecycle's work; each is filled in where that work is built.
void RkDaemon::storeCompleteStepStatus(Step* step, Step::state_code state) {
    spool().storeCompleteStepStatus(step, state);
}

int RkDaemon::appendJobHistory(ScheddStep* ss) {
    // Without an open history file the answer is 0, as for a record that was not written.
    return job_history != nullptr ? job_history->append(ss->step()) : 0;
}

// Replaces the job history file. The old one is destroyed before the new one is made, so the two
// are not open together even when the path is the same. An empty path leaves no file:
// init_params() uses that when accounting is off, and shutdown() to close the file.
void RkDaemon::jobHistoryFile(const string& path) {
    job_history.reset();
    if (path.length() > 0) job_history.reset(new JobHistoryFile(path, *this));
}

void RkDaemon::reservationHistoryFile(const string& path) {
    reservation_history.reset();
    if (path.length() > 0) reservation_history.reset(new ReservationHistoryFile(path, *this));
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

void RkDaemon::doClearSpoolDirectory(Job* job, int to_be_removed) {
    spool().clearSpoolDirectory(job, to_be_removed, true);
}

void RkDaemon::setSpoolError(const char* function) {
    // Static, so it can be called without a daemon at hand. It does nothing when the process's
    // NetProcess is missing or of another kind.
    if (RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess)) d->spool().setSpoolError(function);
}

void RkDaemon::checkSpool() { spool().checkSpool(); }

// Runs the entry work of the present state again for every step in the tree, after insertion has
// left finished steps out of their job's count. The steps are collected with a reference each and
// handled after the tree lock is released, so that work which needs this lock for writing, such as
// a job's deletion, isn't blocked by the loop.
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
        // Cleared before the requeue: from now on enqueueStep() lets a finished step count towards
        // the end of its job.
        ss->resetInitializing();
        RkStep* step = ss->step();
        // The step keeps its state, so it is counted out and in again and the totals stay as they
        // were.
        requeueStep(ss, step->state());
        for (int i = 0; i < ss->machineCount(); ++i) {
            QvMachine* m = ss->getQvMachine(i);
            Status* st = m != nullptr ? step->machineStatus(*m) : nullptr;
            if (st == nullptr) continue;
            dprintfx(D_DAEMON, "%s: DB file data power = %10.2f, gips = %10.2f, gbs = %10.2f, cpi = %10.2f, gflops = %10.2f\n",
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


namespace {
struct VacateWork {
    RkDaemon* daemon;
    Vector<string>* ids;
};

void forceVacatesThread(void* arg) {
    VacateWork* w = static_cast<VacateWork*>(arg);
    for (int i = 0; i < w->ids->size(); ++i) {
        static const char* const fn = "RkDaemon::forceVacatesThread";
        // The thread is given ids and not records, so a step that has gone since the list was made
        // is logged and passed over. The reference from findStep() keeps the record in place until
        // after the unlock.
        ScheddStep* ss = w->daemon->findStep((*w->ids)[i], fn);
        if (ss == nullptr) {
            dprintfx(D_ALWAYS, "%s: Could not find corresponding ScheddStep for %s.\n", fn, (*w->ids)[i].c_str());
            continue;
        }
        dprintfx(D_DAEMON, "%s: Found corresponding ScheddStep for %s.\n", fn, (*w->ids)[i].c_str());
        ss->Lock("RkDaemon::forceVacatesThread");
        w->daemon->vacateStep(ss, nullptr);
        ss->UnLock("RkDaemon::forceVacatesThread");
        ss->rel_stepRef("RkDaemon::forceVacatesThread");
    }
    delete w->ids;
    delete w;
}
}  // namespace

// Hands the list of step ids to a new thread, which deletes it when done. If the thread can't be
// started, a negative value comes back and just the wrapper is freed: the list still belongs to
// the caller.
int RkDaemon::startForceVacatesThread(Vector<string>* ids) {
    VacateWork* w = new VacateWork{this, ids};
    const int rc =
        Thread::start(Thread::default_attrs, forceVacatesThread, w, Thread::UNCONTROLLED_THREAD, "RkDaemon::forceVacatesThread");
    if (rc < 0) delete w;
    return rc;
}

void RkDaemon::queueSchedulerEvent(RmEvent* e) {
    WRITE_LOCK(scheduler_registrations, "scheduler_registrations");
    doQueueSchedulerEvent(e);
    RELEASE_LOCK(scheduler_registrations, "scheduler_registrations");
}

// The registrations the resource manager sent by 210 get the event; the
// caller holds "scheduler_registrations".
void RkDaemon::doQueueSchedulerEvent(RmEvent* e) {
    if (e == nullptr) return;
    _scheduler_registrations.queueEvent(e);
}

// True for a parallel step whose job names a scheduler other than this schedd's own. A null step,
// a step of another mode and a step without a job give false.
bool RkDaemon::holdsOutsideJobKey(Step* step) {
    if (step == nullptr || step->mode() != Step::PARALLEL) return false;
    Job* job = step->job();
    return job != nullptr && job->schedulerId() != OwnSchedulerId;
}

void RkDaemon::returnJobKey(Step*) {}
// ---- The daemon core: start-up, parameters, signals, shutdown.

RkDaemon::RkDaemon(int) : RkDaemon() {
    // The machines this daemon makes are its own kind: they hold the queue of
    // the steps that have business on them (dispatch, verification).
    ScheddMachine::installCreator();
    _scheduler_registrations.eventOrigin(QV_XactSchedd);
    // The schedd's own keywords, known before the first reading.
    // (The central roles, the daemons' ports and logs are the framework's.)
    QvConfigReadKeywords::add({{"SCHEDD_DEBUG", CV_STRING},
                               {"SCHEDD_LOG_BUFFER", CV_INT},
                               {"MAX_SCHEDD_LOG", CV_INT},
                               {"SCHEDD_INTERVAL", CV_INT},
                               {"CKPT_CLEANUP_INTERVAL", CV_INT},
                               {"CKPT_CLEANUP_PROGRAM", CV_STRING},
                               {"SPOOL", CV_STRING},
                               {"HISTORY", CV_STRING},
                               {"ACCT", CV_STRING},
                               {"STEP_REJECT_LIMIT", CV_INT},
                               {"SCHEDULER_EVENT_QUEUE_LIMIT", CV_INT},
                               {"STEP_REJECT_LIMIT_ACTION", CV_STRING}});
    // The end of a step: the plausible energy readings and the mail.
    QvConfigReadKeywords::add(
        {{"ENERGY_MAX_NODE_POWER", CV_INT}, {"ENERGY_MIN_EXEC_TIME", CV_INT}, {"MAIL_DELIVERY_TIMEOUT", CV_INT}});
    // The wake-up of a step's suspended machines.
    QvConfigReadKeywords::add({{"POWER_RESUME_WAIT_TIME", CV_INT}});
    addEnergyKeywords();
}

void RkDaemon::addEnergyKeywords() {
    // The energy functions: thresholds, frequency selection, counters.
    QvConfigReadKeywords::add({{"ENERGY_PERF_THRESHOLDS_FILE", CV_STRING},
                               {"ENERGY_FREQ_SELECT_PROGRAM", CV_STRING},
                               {"ENERGY_FREQ_SELECT_PROGRAM_TIMEOUT", CV_INT},
                               {"ENERGY_HW_COUNTERS", CV_STRING},
                               {"ENERGY_FREQUENCY_PROGRAM", CV_STRING}});
}

QvConfig* RkDaemon::allocateConfig() { return new QvConfigSchedd; }

int RkDaemon::initialize(int argc, char** argv) {
    int rc = QvNetProcess::initialize(argc, argv);
    if (rc != 0) return rc;
    // The commands are filled in after the frame's own start has succeeded; on failure its code is
    // passed on and the table stays as it was.
    ScheddCommandTable::fill(command_table);
    // The requests of a step's own processes and of the job control and
    // resource manager interfaces come from users; each handler checks who.
    CommandPermission& p = CommandPermission::process();
    for (int c : {CompleteJobCmd, MpichReadyCmd, MpichTerminateStepCmd, DeleteJobCmd, JobIdleCmd, JobControlSigCmd,
                  JobControlResumeCmd, JobControlPreemptCmd})
        p.allowUsers(c, true);
    return 0;
}

int RkDaemon::netprocessStreamPort() {
    // Before a configuration has been read there is no cluster to ask for the port, so the
    // built-in default is used. The status port follows the same rule.
    if (QvConfig::this_cluster == nullptr) return DefaultStreamPort;
    return centralRoles().schedd_stream_port;
}

int RkDaemon::netprocessStatusPort() {
    if (QvConfig::this_cluster == nullptr) return DefaultStatusPort;
    return centralRoles().schedd_status_port;
}

int RkDaemon::config() {
    // Several simulated nodes share one machine: each names itself.
    if (const char* node = std::getenv("QV_NODE_NAME"); node && *node) HostResolver::setLocalName(node);
    QvConfigReader::install();
    // The configuration object is made once and holds one reference, which the destructor gives
    // back. A later reading by handleSighup() fills the same object.
    if (config_ == nullptr) {
        config_ = allocateConfig();
        config_->get_ref(nullptr);
    }
    CONFIG_WRITE_LOCK(QvConfigReadLock::processLock());
    int read = QvConfigReader::read(*config_);
    CONFIG_RELEASE_LOCK(QvConfigReadLock::processLock());
    if (!read) {
        dprintfx(D_ALWAYS, "%s: The configuration could not be read.\n", myName());
        return 1;
    }
    ConnectionSettings::apply();
    if (init_params() != 0) return 1;
    // Jobs and steps this daemon decodes (arrivals, the spool) are its own kinds.
    RkJob::installCreator();
    RkStep::installCreator();
    string error;
    if (createSpoolQueues(error) != 0) {
        dprintfx(D_ALWAYS, "%s", error.data());
        // Inside the class this is the member exit(), not the C function: it stores the code and
        // runs the whole shutdown().
        exit(1);
        return 1;
    }
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "**          QUARV_SCHEDD STARTING UP          **\n");
    dprintfx(D_ALWAYS, "************************************************\n");
    dprintfx(D_ALWAYS, "\n");
    return 0;
}

void RkDaemon::init_printer() {
    if (printer_made) return;
    string log = QvConfigReader::getString("SCHEDD_LOG");
    // Returns before printer_made is set, so a later call can still set up the log once a name is
    // configured.
    if (log.empty()) return;
    printer_made = true;
    // SCHEDD_DEBUG: the log's debug mask, a number (0x... allowed).
    string mask = QvConfigReader::getString("SCHEDD_DEBUG");
    uint64_t flags = D_ALWAYS;
    // Base 0 lets the text choose its notation: 0x10 is 16, 010 is octal 8, and 10 is ten. Text
    // without digits adds nothing, and the D_ALWAYS bits stay on whatever the mask says.
    if (!mask.empty()) flags |= std::strtoull(mask.data(), nullptr, 0);
    auto* file = new PrinterToFile(log.data(), "a");
    file->setMaxSize(QvConfigReader::getInt("MAX_SCHEDD_LOG", PrinterToFile::DefaultMaxSize));
    Printer* p = new Printer(file, flags);
    // SCHEDD_LOG_BUFFER: the bytes of recent lines a failure dumps (0: none).
    p->setBufferSize(QvConfigReader::getInt("SCHEDD_LOG_BUFFER", Printer::DefaultBufferSize));
    Printer::setDefPrinter(p);
    QvConfigSource::logLastRead();
}

void RkDaemon::init_queues() {
    if (queues_made) return;
    queues_made = true;
    const CentralRoles roles = centralRoles();
    Machine* cm = nullptr;
    // Job updates (7 and the step notices) go on the negotiator's queue, and
    // 25 is served only to that machine.
    if (MachineQueue* negotiator = initCentralManagerQueues(roles, &cm)) jobUpdateQueue(negotiator, cm);
    initResourceManagerQueue(roles);
}

// Applies the values of the configuration just read. It runs at start-up and again for each SIGHUP
// that is carried out, so apart from the part guarded by the static flag everything here must
// stand being repeated on a running daemon.
int RkDaemon::init_params() {
    // The frame's part (log, security, queues) is set up once.
    static bool framed = false;
    if (!framed) {
        framed = true;
        if (QvNetProcess::init_params() != 0) return 1;
    }
    // Other schedds of the cluster listen on the stream port of the
    // configuration in use (the machines' schedd queues connect there).
    QvMachine::schedd_stream_port = centralRoles().schedd_stream_port;
    // Communiques go down to the steps' startds; their failures come back here.
    HierarchicalCommunique::daemonPort(QV_XactStartd, centralRoles().startd_stream_port);
    HierarchicalCommunique::daemonPort(QV_XactSchedd, netprocessStreamPort());
    _scheduler_registrations.eventQueueLimit(
        QvConfigReader::getInt("SCHEDULER_EVENT_QUEUE_LIMIT", SchedulerRegistrationManager::DefaultEventQueueLimit));
    const char* sim = std::getenv("QV_SIMULATOR");
    if (sim != nullptr && std::strcmp(sim, "1") == 0) {
        dprintfx(D_ALWAYS, "QV_SIMULATOR=1; running in simulator mode.\n");
        qv_simulator = 1;
    }
    // ACCT: the accounting words; A_ON keeps the job history, A_RES the
    // reservation history.
    int flags = processFlags() & ~(KeepJobHistory | KeepReservationHistory);
    // Both history bits were cleared above and come back just for the words found now. A word
    // taken out of ACCT thus turns its history off at the next reading, and a reservation history
    // that append() turned off after a failure comes back if A_RES is still listed. The other
    // process flags are kept.
    for (const string& w : QvConfigReader::getList("ACCT")) {
        if (strcasecmp(w.data(), "A_ON") == 0) flags |= KeepJobHistory;
        if (strcasecmp(w.data(), "A_RES") == 0) flags |= KeepReservationHistory;
    }
    processFlags(flags);
    jobHistoryFile(acctOn() ? QvConfigReader::getString("HISTORY") : string());
    energyLimits(QvConfigReader::getInt("ENERGY_MAX_NODE_POWER", 5000), QvConfigReader::getInt("ENERGY_MIN_EXEC_TIME", 60));
    LocalMailer::setDeliveryTimeout(QvConfigReader::getInt("MAIL_DELIVERY_TIMEOUT", LocalMailer::DefaultTimeout));
    readRejectLimit();
    readPowerCommandWait();
    init_energy_params();
    init_ssl_params();
    // On the first reading this is left to startThreads(), which asks for the contacts after the
    // listeners have been started. Later readings ask again from here.
    if (QvConfig::global_config_count.load() > 1) requestRemoteCMContacts();
    return 0;
}

void RkDaemon::readPowerCommandWait() {
    const int s = QvConfigReader::getInt("POWER_RESUME_WAIT_TIME", 0);
    // Zero, a negative value and a missing keyword all give 60 seconds: -5 becomes 60, while 90
    // stays 90.
    power_command_wait_s = s > 0 ? s : 60;
}

// Sets both timers from the configuration, whose intervals are in seconds while the timers take
// milliseconds: a SCHEDD_INTERVAL of 120 becomes 120000. A value of 0 or a missing keyword selects
// the default. Called at start-up and after each reread.
void RkDaemon::init_wakeup_timers() {
    int interval = QvConfigReader::getInt("SCHEDD_INTERVAL", 0);
    int ms;
    if (interval != 0) {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Set SCHEDD_INTERVAL to %d.\n", interval);
        ms = interval * 1000;
    } else {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Using default SCHEDD_INTERVAL %d.\n", DefaultScheddInterval);
        ms = DefaultScheddInterval * 1000;
    }
    // The shutdown has set the timers to 0; setting an interval now would start them again
    // underneath it.
    if (shutting_down.load()) return;
    context_timer.update_interval(ms);
    int ckpt = QvConfigReader::getInt("CKPT_CLEANUP_INTERVAL", 0);
    // A value below 1 turns the checkpoint cleanup off, also when an earlier configuration had it
    // on. Otherwise the timer gets its program and directory before its interval, and the wakeup
    // asks for a first run without waiting for a full interval.
    if (ckpt >= 1) {
        dprintfx(D_ALWAYS, "init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to %d.\n", ckpt);
        ckpt_cleanup_interval_ms = ckpt * 1000;
        ckpt_cleanup_timer.configure(QvConfigReader::getString("CKPT_CLEANUP_PROGRAM"),
                                     QvConfigReader::getString("SPOOL"), ckpt, -1, -1);
        ckpt_cleanup_timer.update_interval(ckpt_cleanup_interval_ms);
        ckpt_cleanup_timer.wakeup();
    } else {
        ckpt_cleanup_interval_ms = 0;
        ckpt_cleanup_timer.update_interval(0);
    }
}

int RkDaemon::startThreads() {
    // The queues are read before a listener opens, so requests from outside don't meet trees that
    // are still being filled.
    if (readSpoolQueues() != 0) {
        // The shutdown has asked the frame to end with 28.
        exit(28);
        return 0;
    }
    if (!qv_simulator)
        Thread::start(Thread::default_attrs, &RkDaemon::hostnameResolutionThread, Thread::NO_CONFIG_LOCK_AT_STARTUP,
                      "RkDaemon::hostnameResolutionThread");
    int rc = 0;
    // A listener that fails sets the result to -1 but stops nothing: the other one is still tried,
    // the timers start and the managers are contacted.
    if (startListener(new InetListenInfo(netprocessStreamPort(), netprocessService())) != 0) rc = -1;
    if (startListener(new InetListenInfo(netprocessStatusPort(), ScheddStatusService)) != 0) rc = -1;
    // Work between clusters is not this schedd's core: without its port
    // the schedd still serves its own cluster.
    startSslListener();
    init_wakeup_timers();
    resetCM();
    resetResMgr();
    requestRemoteCMContacts();
    return rc;
}

// Ties the signals to their handlers. SIGPIPE is ignored, so that writing to a connection the peer
// has closed gives an error to the writer instead of ending the whole process.
void RkDaemon::set_sigs() {
    registerSignal(SIGQUIT, &QvNetProcess::handleSigquit);
    registerSignal(SIGINT, &QvNetProcess::handleSigint);
    registerSignal(SIGTERM, &QvNetProcess::handleSigterm);
    registerSignal(SIGHUP, &QvNetProcess::handleSighup);
    registerSignal(SIGUSR2, &QvNetProcess::handleSigusr2);
    ::signal(SIGPIPE, SIG_IGN);
}

void RkDaemon::handleSigterm() {
    dprintfx(D_DAEMON, "SIGTERM occurred, exiting.\n");
    sigShutdown();
}

void RkDaemon::handleSigquit() {
    dprintfx(D_DAEMON, "SIGQUIT occurred, exiting.\n");
    sigShutdown();
}

void RkDaemon::handleSigint() {
    dprintfx(D_DAEMON, "SIGINT occurred, exiting.\n");
    sigShutdown();
}

// Runs the shutdown on a thread of its own, because it waits for other daemons and for locks. The
// signal thread stays free meanwhile and can act on a second signal.
void RkDaemon::sigShutdown() {
    // A signal while the shutdown waits ends the process at once.
    if (shutting_down.load()) ::_exit(exitcode.load());
    std::lock_guard<std::mutex> g(shutdown_thread_lock);
    // Covers the short time after the thread was started but before shutdown() has set its flag: a
    // signal that comes then starts no second thread.
    if (shutdown_thread.joinable()) return;
    shutdown_thread = std::thread([this] { shutdown(); });
}

void RkDaemon::exit(int code) {
    // Stored before the call, because shutdown() reads the code as its first step and later passes
    // it to the frame.
    exitcode = code;
    shutdown();
}

void RkDaemon::handleSighup() {
    dprintfx(D_DAEMON, "SIGHUP occurred. Rereading configuration files.\n");
    // The shutdown keeps the write lock to the end: waiting for it here would
    // hold the signal thread, and with it a second SIGTERM.
    if (shutting_down.load()) return;
    Semaphore& lock = QvConfigReadLock::processLock();
    // Held from the reading to the new timers, so that work which takes this lock sees either the
    // old settings or the new ones, not a mixture.
    CONFIG_WRITE_LOCK(lock);
    if (config_ && !QvConfigReader::read(*config_))
        dprintfx(D_ALWAYS, "%s: The configuration could not be read again; the earlier one stays.\n", myName());
    else
        ConnectionSettings::apply();
    // This runs after a failed reading as well, then with the earlier configuration.
    init_params();
    writeDump("SCHEDD.QvReservation", &RkDaemon::print_Reservation);
    writeDump("SCHEDD.QvStep", &RkDaemon::print_Step);
    init_wakeup_timers();
    number_of_networks = -1;
    dprintfx(D_NETWORKS, "NVX: %s: set number_of_networks = -1 at reconfig\n", __PRETTY_FUNCTION__);
    CONFIG_RELEASE_LOCK(lock);
}

void RkDaemon::writeDump(const char* name, void (RkDaemon::*print)(int)) {
    // Into the log's directory when there is a log, else /tmp; an existing
    // entry (a link left by someone else among them) is removed, never
    // followed or written through.
    string dir = dumpDirectory;
    if (dir.empty()) {
        string log = QvConfigReader::getString("SCHEDD_LOG");
        const char* slash = std::strrchr(log.data(), '/');
        // The log /var/log/schedd.log gives /var/log. A name without a slash gives /tmp, and
        // /schedd.log gives an empty text, which the next line turns into the root directory.
        dir = slash ? string(log.data(), static_cast<int>(slash - log.data())) : string("/tmp");
        if (dir.empty()) dir = "/";
    }
    string path = dir + "/" + name;
    ::unlink(path.data());
    // With O_EXCL the open fails if an entry has appeared again since the removal; the dump is
    // then given up with a log line. Mode 0600 lets just the owner read it.
    int fd = ::open(path.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot create %s: %s\n", __PRETTY_FUNCTION__, path.data(), std::strerror(errno));
        return;
    }
    (this->*print)(fd);
    ::close(fd);
}

// The step dump's contents come with the step arrival.
void RkDaemon::print_Step(int) {}

// Ends the schedd in an order that matters: stop the timers, tell the central manager and the
// resource manager, close the listeners, lock out transactions, empty the trees, close the files,
// and leave through the frame. The managers are told while the queues can still send.
void RkDaemon::shutdown() {
    const int code = exitcode.load();
    // The exchange gives 0 to the first caller, who goes on. A later caller finds 1 and ends the
    // process at once, without any of the steps below.
    if (shutting_down.exchange(1)) ::_exit(code);
    dprintfx(D_ALWAYS, "%s shutting down now.\n", myName());
    context_timer.update_interval(0);
    ckpt_cleanup_timer.update_interval(0);
    auto collector_sync = std::make_shared<ScheddShutdownOutboundTransaction::Sync>();
    // The wait takes place just when the notice was really queued, since otherwise nothing would
    // signal it. The shared pointer keeps the Sync alive for whichever side finishes last.
    if (queueCollector(new ScheddShutdownOutboundTransaction(collector_sync, QV_XactCM))) collector_sync->wait();
    auto resd_sync = std::make_shared<ScheddShutdownOutboundTransaction::Sync>();
    if (queueResourceManager(new ScheddShutdownOutboundTransaction(resd_sync, QV_XactResd))) resd_sync->wait();
    wakeUpListenSockets();
    Semaphore& lock = QvConfigReadLock::processLock();
    // The calling thread may arrive with the configuration lock held, as on a failed start. Giving
    // it back lets threads that need it finish, so that the wait for the listeners can end and the
    // write lock below can be granted.
    CONFIG_RELEASE_IF_HELD(lock);
    waitForListenSockets();
    // Held to the end: no transaction runs from here on.
    CONFIG_WRITE_LOCK(lock);
    {
        std::unique_lock<std::shared_mutex> g(globalScheddTreeLock);
        dprintfx(D_ALWAYS, "%s: schedd shutting down with %d jobs on the queue.\n", __PRETTY_FUNCTION__,
                 static_cast<int>(globalScheddJobTree.size()));
        while (!globalScheddJobTree.empty()) {
            auto last = std::prev(globalScheddJobTree.end());
            ScheddJob* sj = last->second;
            for (auto it = globalScheddStepTree.begin(); it != globalScheddStepTree.end();) {
                // The steps of a job are released before the job, because a step holds a reference
                // on it. erase() returns the next entry, so the walk goes on without using the
                // iterator that was removed.
                if (it->second->scheddJob() == sj) {
                    it->second->rel_stepRef(__PRETTY_FUNCTION__);
                    it = globalScheddStepTree.erase(it);
                } else {
                    ++it;
                }
            }
            // Needs the id inside the tree's entry, so it comes before the erase.
            unindexKey(last->first);
            globalScheddJobTree.erase(last);
            sj->rel_jobRef(__PRETTY_FUNCTION__);
        }
    }
    closeSpoolQueues();
    jobHistoryFile(string());
    dprintfx(D_ALWAYS, "Shutdown completed. Exiting now.\n");
    if (Printer* p = Printer::defPrinter()) {
        // A failure keeps the buffered lines for the administrator.
        if (code != 0) p->dumpLogsToFile();
        p->disablePrint();
    }
    // The class name is needed: a plain exit() would call the member, enter shutdown() a second
    // time and end in _exit().
    NetProcess::exit(code);
}

void RkDaemon::hostnameResolutionThread() {
    dprintfx(D_COMMAND, "%s: Entered\n", __PRETTY_FUNCTION__);
    for (const string& g : QvConfigReader::stanzaNames(STANZA_MACHINE_GROUP)) {
        QvMachineGroup* group = dynamic_cast<QvMachineGroup*>(QvConfigReader::find_stanza(STANZA_MACHINE_GROUP, g.data()));
        if (group == nullptr) continue;
        AllMachinesFunctor members;
        group->traverseMemberMachineNames(members);
        for (int i = 0; i < members.names.size(); ++i) {
            // A member the machine table does not know is skipped.
            Machine* m = Machine::find_machine(members.names[i].data(), 1);
            if (m == nullptr) continue;
            dprintfx(D_COMMAND, "%s: resolving %s\n", __PRETTY_FUNCTION__, m->name().data());
            sockaddr_storage addr;
            socklen_t len = 0;
            HostResolver::addressOf(m->name().data(), AF_INET, addr, len);
            // Both lookups give a reference that has to be returned: the machine's here, inside
            // the loop, and the group's after its members are done.
            m->rel_ref(nullptr);
        }
        group->rel_ref(nullptr);
    }
    dprintfx(D_COMMAND, "%s: Exiting\n", __PRETTY_FUNCTION__);
}

// Returns the job without a reference of its own, since the one on the record is released first.
// The caller must know that the job stays in the tree for as long as it uses the pointer. An
// unknown id prints the job tree to the log and gives null.
RkJob* RkDaemon::fetchJob(const string& id) {
    ScheddJob* sj = findJob(id);
    if (sj == nullptr) {
        displayScheddJobTree("fetchJob");
        return nullptr;
    }
    RkJob* job = sj->job();
    sj->rel_jobRef("RkJob* RkDaemon::fetchJob(const string&)");
    return job;
}

int RkDaemon::switchTableIndex() {
    std::lock_guard<std::mutex> g(index_st_lock);
    // The old value is returned and the next one stored in the same lock hold, so two callers
    // can't get the same number: one gets 4, the next 5.
    return indexST++;
}

// The spool queues come with the spool; until then there is nothing to
// create, read, check or close.
int RkDaemon::createSpoolQueues(string& error) {
    string dir = QvConfigReader::getString("SPOOL");
    if (dir.length() == 0) {
        error = string("The SPOOL keyword names no spool directory.\n");
        return 1;
    }
    // The spool gets its directory, machine name and administrators before a queue is opened,
    // since the create calls below take no arguments and rely on what the spool already holds.
    spool().spoolDirectory(dir);
    spool().machineName(HostResolver::localName().data());
    std::vector<std::string> admins;
    for (const string& a : QvConfigReader::getList("QUARV_ADMIN")) admins.push_back(a.data());
    spool().administrators(admins);
    // The calls run from left to right and stop at the first failure, so the queues after it are
    // not tried. config() then logs the text and shuts the schedd down.
    if (createReservationQueue() != 0 || createJobQueue() != 0 || createFairShareQueue() != 0) {
        error = string("A spool queue in ") + dir + " cannot be opened or created.\n";
        return 1;
    }
    return 0;
}

int RkDaemon::readSpoolQueues() {
    // Reservations come first, then jobs, then fair share. A failure skips the rest and makes
    // startThreads() end the schedd with code 28.
    if (readReservationQueue() != 0 || readJobQueue() != 0 || readFairShareQueue() != 0) return 1;
    return 0;
}

void RkDaemon::closeSpoolQueues() {}

int RkDaemon::jobCount() {
    std::shared_lock<std::shared_mutex> g(globalScheddTreeLock);
    return static_cast<int>(globalScheddJobTree.size());
}

int RkDaemon::stepCount() {
    std::shared_lock<std::shared_mutex> g(globalScheddTreeLock);
    return static_cast<int>(globalScheddStepTree.size());
}

// ---- Contact with the central manager and the resource manager.

void RkDaemon::resetCM() { queueNegotiator(new ResetCMOutboundTransaction); }

// The transaction keeps a pointer to a member of this object and writes the key base there when
// the answer comes. That is one reason why the destructor drops the peer queues while the daemon
// is still whole.
void RkDaemon::resetResMgr() { queueResourceManager(new ResetResMgrOutboundTransaction(&job_keys)); }

// Notes the wish for a reset and sends nothing. doISendResetCM() shows the note and
// resetSendResetCM() clears it, so several requests before the clear count as one. The resource
// manager has a flag of its own that works in the same way under the same lock.
void RkDaemon::pleaseSendResetCM() {
    std::lock_guard<std::mutex> g(reset_flags_lock);
    send_reset_cm = 1;
}

void RkDaemon::pleaseSendResetResmgr() {
    std::lock_guard<std::mutex> g(reset_flags_lock);
    send_reset_resmgr = 1;
}

bool RkDaemon::doISendResetCM() {
    std::lock_guard<std::mutex> g(reset_flags_lock);
    return send_reset_cm != 0;
}

bool RkDaemon::doISendResetResmgr() {
    std::lock_guard<std::mutex> g(reset_flags_lock);
    return send_reset_resmgr != 0;
}

void RkDaemon::resetSendResetCM() {
    std::lock_guard<std::mutex> g(reset_flags_lock);
    send_reset_cm = 0;
}

void RkDaemon::resetSendResetResmgr() {
    std::lock_guard<std::mutex> g(reset_flags_lock);
    send_reset_resmgr = 0;
}

void RkDaemon::updateQvMachine() {
    // Taken before count_lock, so the tree lock and the count lock are not nested here. The total
    // and the counts by state belong to slightly different moments and may disagree by the steps
    // that move in between.
    const int steps = stepCount();
    QvMachine* local = QvMachine::get_machine(HostResolver::localName().data());
    if (local == nullptr) return;
    QvMachine::ScheddCounts r;
    {
        // The counts are copied into a local structure so that count_lock is free again before the
        // machine's lock is taken.
        std::shared_lock<std::shared_mutex> g(count_lock);
        r.running = c.jobsRunning;
        r.pending = c.jobsPending;
        r.starting = c.jobsStarting;
        r.idle = c.jobsIdle;
        r.unexpanded = c.jobsUnexpanded;
        r.held = c.jobsHeld;
        r.removed = c.jobsRemoved;
        r.remove_pending = c.jobsRemovePending;
        r.completed = c.jobsCompleted;
        r.not_run = c.jobsNotRun;
    }
    r.state = schedd_state.load();
    // Despite its name the field carries the number of steps in the tree, not of jobs: two jobs of
    // three steps each give 6.
    r.total_jobs = steps;
    WRITE_LOCK(local->objectLock(), MachineLockName(local).text);
    local->setScheddCounts(r);
    RELEASE_LOCK(local->objectLock(), MachineLockName(local).text);
    if (steps != 0) {
        dprintfx(D_DAEMON, "updateQvMachine: Total job steps in ScheddTree: %d\n", steps);
        displayScheddStepTree("updateQvMachine");
    }
}

void RkDaemon::updateCentralManager() {
    updateQvMachine();
    QvMachine* local = QvMachine::get_machine(HostResolver::localName().data());
    if (local == nullptr) return;
    // The transaction encodes the machine when it is made.
    WRITE_LOCK(local->objectLock(), MachineLockName(local).text);
    OutboundTransAction* t = new SendQvMachineOutboundTransaction(local);
    RELEASE_LOCK(local->objectLock(), MachineLockName(local).text);
    // Queued after the machine's lock is released: the values were encoded when the transaction
    // was made, so later changes to the machine don't reach this report.
    queueCollector(t);
}

void RkDaemon::updateResourceManager() {
    // The counts are refreshed once more, so within one tick the resource manager may get newer
    // numbers than the central manager did.
    updateQvMachine();
    QvMachine* local = QvMachine::get_machine(HostResolver::localName().data());
    if (local == nullptr) return;
    WRITE_LOCK(local->objectLock(), MachineLockName(local).text);
    OutboundTransAction* t = new SendQvMachineResMgrOutboundTransaction(local);
    RELEASE_LOCK(local->objectLock(), MachineLockName(local).text);
    queueResourceManager(t);
}

void RkDaemon::displayScheddStepTree(const char* label) {
    std::shared_lock<std::shared_mutex> g(globalScheddTreeLock);
    if (globalScheddStepTree.empty()) return;
    dprintfx(D_TREES, "%s: Display ScheddStepTree: \n", label);
    for (auto& e : globalScheddStepTree)
        dprintfx(D_TREES, "Step id: %s, State: %s \n", e.first.c_str(), Step::stateName(e.second->step()->state()));
}

void RkDaemon::displayScheddJobTree(const char* label) {
    std::shared_lock<std::shared_mutex> g(globalScheddTreeLock);
    if (globalScheddJobTree.empty()) return;
    dprintfx(D_TREES, "%s: Display ScheddJobTree: \n", label);
    for (auto& e : globalScheddJobTree) dprintfx(D_TREES, "Job id: %s \n", e.first.c_str());
}

// The periodic work of the context timer. Drain, flush and resume wake this timer, so that the new
// state is reported to both managers soon and not after the rest of the interval. Once the
// shutdown has begun, a tick does nothing.
void RkDaemon::contextTick() {
    if (shutting_down.load()) return;
    check_orphan();
    updateCentralManager();
    updateResourceManager();
    checkSpool();
}

// ---- Drain, flush, resume and purge.

bool RkDaemon::scheddIsIdle() {
    std::shared_lock<std::shared_mutex> g(count_lock);
    // Idle means that no step is pending, starting, running or being removed. Steps that wait in
    // the queue don't matter, so a schedd with a hundred idle steps and nothing active can be
    // drained at once.
    return c.jobsRunning == 0 && c.jobsPending == 0 && c.jobsStarting == 0 && c.jobsRemovePending == 0;
}

void RkDaemon::drainCommand(bool spoolErrorFlag) {
    dprintfx(D_COMMAND, "@@@ DrainSchedd\n");
    dprintfx(D_ALWAYS, "DRAIN_COMMAND: Schedd is draining.\n");
    if (QvConfig::this_cluster != nullptr && QvConfig::this_cluster->isScaleAcrossMain()) {
        // Scale-across steps that have not started leave the local clusters.
        std::shared_lock<std::shared_mutex> g(globalScheddTreeLock);
        for (auto& e : globalScheddStepTree) {
            ScheddStep* ss = e.second;
            // The step's lock is taken inside the tree lock here. A thread that holds a step's
            // lock must therefore not wait for the tree lock for writing, or the two could block
            // each other.
            ss->Lock(__PRETTY_FUNCTION__);
            RkStep* step = ss->step();
            const int st = step->state();
            // The range test rests on the order of the state codes: whatever lies from PENDING to
            // COMPLETED counts as active, along with the three states named separately. A new code
            // put into that range would be treated as active too.
            const bool active = (st >= Step::STATE_PENDING && st <= Step::STATE_COMPLETED) ||
                                st == Step::STATE_REMOVED || st == Step::STATE_CANCELED ||
                                st == Step::STATE_NOTQUEUED;
            if (step->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_SCALE_ACROSS) && !active) {
                dprintfx(D_DAEMON, "Remove scale-across step %s from all local clusters.\n", e.first.c_str());
                tellClusterCMs(ss, Step::STATE_REMOVED, 0);
                if (RkStep::ClusterSet* clusters = step->stepClusters()) clusters->clearList();
            }
            ss->UnLock(__PRETTY_FUNCTION__);
        }
    }
    // With nothing active the schedd is drained at once; otherwise it is draining. In both states
    // enqueueStep() withdraws a step that returns to idle from its clusters.
    schedd_state = scheddIsIdle() ? scheddDrained : scheddDraining;
    dprintfx(D_ALWAYS, "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : %s\n", spoolErrorFlag ? "false" : "true");
    // Stored inverted: a drain caused by a spool error stores false, any other drain stores true.
    // It can so be told later whether the schedd had been drained for another reason. The spool
    // keeps a copy, and both must be changed together, as here and in resumeCommand().
    drained_before_spool_error = !spoolErrorFlag;
    spool().drainedBeforeSpoolError(!spoolErrorFlag);
    context_timer.wakeup();
}

// Chooses flushed or flushing by the same test as a drain, but leaves the clusters' steps and the
// note about the spool error alone.
void RkDaemon::flushCommand() {
    dprintfx(D_COMMAND, "@@@ FlushSchedd\n");
    dprintfx(D_DAEMON, "FLUSH_COMMAND: Schedd is flushing.\n");
    schedd_state = scheddIsIdle() ? scheddFlushed : scheddFlushing;
    context_timer.wakeup();
}

// Goes back to running from any state, drained or flushed alike, and forgets in both places that a
// drain came before a spool error.
void RkDaemon::resumeCommand() {
    dprintfx(D_ALWAYS, "RESUME_COMMAND: Schedd is resuming..\n");
    dprintfx(D_COMMAND, "@@@ ResumeSchedd\n");
    drained_before_spool_error = false;
    spool().drainedBeforeSpoolError(false);
    schedd_state = scheddRunning;
    context_timer.wakeup();
}

void RkDaemon::purgeCommand(const char* machineName) {
    Machine* m = Machine::find_machine(machineName, 1);
    if (m == nullptr) {
        dprintfx(D_ALWAYS, "PURGE: Machine %s not known. Purge complete.\n", machineName);
        return;
    }
    // A machine that is not a ScheddMachine has no queue of steps to go through, so there is
    // nothing to order for it.
    if (ScheddMachine* sm = dynamic_cast<ScheddMachine*>(m)) {
        // The orders take each step's lock, which ranks before the machine's
        // queue lock: collect the steps first, order them after.
        std::vector<ScheddStep*> steps;
        sm->scanQueuedSteps(
            [](ScheddStep* ss, void* v) {
                // Taken during the scan, so that a step can't disappear between the scan and its
                // vacate order; it is given back after the order is queued.
                ss->get_stepRef("RkDaemon::purgeCommand");
                static_cast<std::vector<ScheddStep*>*>(v)->push_back(ss);
            },
            &steps);
        for (ScheddStep* ss : steps) {
            queueVacateOrder(ss);
            ss->rel_stepRef("RkDaemon::purgeCommand");
        }
    }
    dprintfx(D_ALWAYS, "PURGE: All transactions to machine %s are purged.\n", machineName);
    m->rel_ref(nullptr);
}

// Vacate orders come with the step orders to the startds.
