// The completion of a step: the complete orders of a parallel step, the
// completion itself in its fixed order, the spool rewrites and the
// checkpoint file list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FairShare/FairShare.h"
#include "FairShare/FairShareHashtable.h"
#include "fwork/AllCommands.h"
#include "fwork/RASModule.h"
#include "fwork/RASMsg.h"
#include "job/Job.h"
#include "job/StepVars.h"
#include "queue/JobQueue.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddSpool.h"
#include "schedd/ScheddStep.h"
#include "schedd/SendFairShareDataOutboundTransaction.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

constexpr int CheckpointNotEnabled = StepVars::CHECKPOINT_NO;

// Gives null when the wrapper has no machine at index 0 or when the step keeps no status for it,
// so the caller must test the result before reading a state.
Status* firstStatus(ScheddStep* ss) {
    QvMachine* m = ss->getQvMachine(0);
    return m != nullptr ? ss->step()->machineStatus(*m) : nullptr;
}

// A missing job or an empty scheduler id counts as our own. completeStep uses the answer to choose
// between queueing the fair share data for the negotiator and deleting it.
bool ownScheduler(Job* job) {
    if (job == nullptr) return true;
    const string& id = job->schedulerId();
    return id.length() == 0 || id == RkDaemon::OwnSchedulerId;
}

// Has to run before the step is requeued: the text takes the step's present state as "cur" and
// always names STATE_COMPLETE_PENDING as "new". Does nothing when the module is absent or not
// enabled.
void rasCompletePending(RkDaemon& d, ScheddStep* ss) {
    std::shared_ptr<RASModule> ras = RASModule::getDefRASModule();
    if (!ras || !ras->isEnabledJL()) return;
    RkStep* step = ss->step();
    const char* id = ss->ssid().c_str();
    RASMsg m(RAS_INFO);
    string subject, text;
    dprintfToBuf(subject, 1, "State of step %s changed, driven by a %s.", id, "system event");
    m.setSubject(subject.c_str());
    // The buffer is zeroed and gethostname is offered one byte less, so the name ends in a null
    // even if it was cut short.
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    m.setReporter("%s on %s", d.myName(), host);
    dprintfToBuf(text, 1, "Step %s state changed %s(old)->%s(cur)->%s(new).", id, Step::stateName(step->lastState()),
                 Step::stateName(step->state()), Step::stateName(Step::STATE_COMPLETE_PENDING));
    m.setMessage(text.c_str());
    std::string detail = ">:Step is completing.";
    string msgs;
    step->getMessages(msgs);
    if (msgs.length() > 0) {
        std::string r = msgs.c_str();
        for (size_t p = r.find('\n'); p != std::string::npos; p = r.find('\n', p + 4)) r.replace(p, 1, ">>:");
        detail += ">:Reason:>>:" + r;
    }
    m.setDetail(detail.c_str());
    m.setJobStepID(id);
    ras->printMsg(&m, __PRETTY_FUNCTION__, __LINE__);
}

}  // namespace

// Works in two stages and can be called again as statuses change. Once the first machine of a
// parallel step is completed, the complete order goes out and the step moves to
// STATE_COMPLETE_PENDING; the test on that state keeps the order from being repeated. The machine
// walk then decides whether the step can end now. With statuses completed, idle and running, the
// idle one is turned into completed, the running one clears the flag, and the method returns to
// wait.
void RkDaemon::sendCompleteOrders(ScheddStep* ss) {
    RkStep* step = ss->step();
    Status* first = firstStatus(ss);
    if (step->isParallel() && first != nullptr && first->state() == Status::STATE_COMPLETED &&
        step->state() != Step::STATE_COMPLETE_PENDING) {
        // The count leaves out the first machine, which has already completed: a step on 4
        // machines logs 3.
        dprintfx(D_ALWAYS, "handleCompletion: Send CompleteJobCmd for step %s to %d machines.\n", ss->ssid().c_str(),
                 step->machineCount() - 1);
        rasCompletePending(*this, ss);
        sendCommands(ss, step, CompleteJobCmd, nullptr);
        requeueStep(ss, Step::STATE_COMPLETE_PENDING);
    }
    // Starts true, so a step without machines, or whose machines have no status, ends at once.
    bool finished = true;
    // Advances in the loop header, also past machines without a status, so that it stays in step
    // with the walk and can be compared with the wrapper's list by position.
    int i = 0;
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = step->getFirstMachine(link); m != nullptr; m = step->getNextMachine(link), ++i) {
        Status* st = step->machineStatus(*m);
        if (st == nullptr) continue;
        const Status::state_code s = st->state();
        if (s == Status::STATE_IDLE || s == Status::STATE_REMOVED) {
            // A machine the wrapper's list does not hold has no status queue.
            if (i < ss->machineCount() && ss->getQvMachine(i) == m)
                ss->requeueStep(i, Status::STATE_COMPLETED);
            else
                st->state(Status::STATE_COMPLETED);
        } else if (s != Status::STATE_COMPLETED) {
            finished = false;
        }
    }
    if (!finished) return;
    // A step with a flush or vacate outstanding ends through vacateStep instead of being recorded
    // as completed.
    if (step->flushPending() || step->vacatePending())
        vacateStep(ss, nullptr);
    else
        completeStep(ss, Step::STATE_COMPLETED);
}

// Settles times and usage first, then stores the status, sends the notices, requeues the step at
// its final state and last does the clean-up and fair share work. completeStepThread calls it with
// the step locked.
void RkDaemon::completeStep(ScheddStep* ss, Step::state_code state) {
    static const char* const fn = "void RkDaemon::completeStep(ScheddStep*, Step::state_code)";
    RkStep* step = ss->step();
    Job* job = step->job();
    // Read early because the file removal orders sent after requeueStep still need it.
    const time_t dispatched = step->dispatched();
    // While a checkpoint is running, nothing is completed here. The wanted state is parked on the
    // step with completePending, unless a vacate, flush or remove is already pending, in which
    // case that request stands and this state is dropped.
    if (step->ckptCmdPort() >= 0 && step->checkpointing() == 1) {
        if (!step->vacatePending() && !step->flushPending() && !step->removePending()) {
            step->completePending(true);
            step->completeState(state);
        }
        return;
    }
    // One clock reading serves as both the completion time and the end of T, so the two agree.
    // Started at 1000, completed at 1600 and preempted for 100 gives T = 500.
    const time_t now = clock();
    step->completed(now);
    // A step that never started has no execution time to account.
    const int T = step->started() != 0
                      ? static_cast<int>(now - step->started() - step->dispatchAccumPreemptTime())
                      : 0;
    dprintfx(D_FULLDEBUG, "%s: energy flag %d, time %d\n", fn, step->EnergyOn(), T);
    if (step->EnergyOn() && T > 0) stepEnergyAccounting(ss, state, T);
    // The usage totals are settled by one of two ways, depending on the oldest version among the
    // step's machines, before the fair share data is taken and the status is stored.
    if (step->getOldestQVVersion() >= 220) {
        ss->scrubRollupUsages();
        ss->transferRollupUsages();
    } else {
        step->recalcUsageTotal();
    }
    // Null when fair share is off. Otherwise this method must dispose of it at the end, so a new
    // early return below this line would leak it.
    FairShareHashtable* share = FairShare::isOn ? step->getFairShareData("completeStep", 0) : nullptr;
    storeCompleteStepStatus(step, state);
    // No cluster configuration lists virtual-address servers yet, so no step
    // holds addresses to release.
    switch (state) {
        // The DONT_TELL_NEGOTIATOR flag holds back only the tellCM call; the user is notified
        // regardless. STATE_NOTRUN notifies the user without telling the CM, and other states do
        // neither.
        case Step::STATE_REMOVED:
            notifyUser(ss, MailJobTerminated, Step::STATE_REMOVED);
            if ((ss->flags() & DONT_TELL_NEGOTIATOR) == 0) tellCM(ss, Step::STATE_REMOVED, static_cast<QvMCluster*>(nullptr));
            break;
        case Step::STATE_NOTRUN:
            notifyUser(ss, MailJobNotRunnable, Step::STATE_NOTRUN);
            break;
        case Step::STATE_COMPLETED:
            notifyUser(ss, MailJobTerminated, Step::STATE_COMPLETED);
            if ((ss->flags() & DONT_TELL_NEGOTIATOR) == 0) {
                dprintfx(D_DAEMON, "%s: Telling CM that step %s is complete.\n", fn, ss->ssid().c_str());
                tellCM(ss, Step::STATE_COMPLETED, step->rc(), nullptr);
            }
            break;
        default:
            break;
    }
    // The id and the node lists are taken before the step may leave with
    // its job at the final state.
    string id = ss->ssid();
    Vector<Vector<string>> lists(0, 5);
    // Without machines the lists stay empty and the removal loop below sends nothing.
    if (step->machineCount() != 0) step->getStartdNodes(lists);
    const bool interactive = job != nullptr && job->isInteractive() && !step->noAllocate();
    requeueStep(ss, state);
    for (int i = 0; i < lists.size(); ++i)
        if (lists[i].size() > 0) sendHierJobCmd(id, RmStartdFilesTx, lists[i], nullptr, dispatched, nullptr);
    if (interactive) tellAPI(ss);
    recordCkptFileName(step);
    if (share != nullptr) {
        // Must precede the branch below, after which share is either handed to the transaction or
        // deleted.
        globalScheddFairShareHashtable()->add(share, "RkDaemon::completeStep");
        if (ownScheduler(job))
            queueNegotiator(new SendFairShareDataOutboundTransaction(share, *this));
        else
            delete share;
    }
}

// Returns the negative code from Thread::start on failure, in which case the step has not been
// completed; otherwise the thread's number.
int RkDaemon::startCompleteStepThread(ScheddStep* ss, Step::state_code state) {
    static const char* const fn = "int RkDaemon::startCompleteStepThread(ScheddStep*, Step::state_code)";
    // The state goes on the heap because the parameter is gone once this method returns, while the
    // thread may read it later. completeStepThread deletes it.
    Step::state_code* copy = new Step::state_code(state);
    // Once started the thread may let the step go: the trace keeps its id.
    const string id = ss->ssid();
    // The reference and the worker count are both taken before the start. A fast thread could
    // otherwise give them back before they were taken.
    ss->get_stepRef(fn);
    endWorkerStarting();
    const int rc = Thread::start(Thread::default_attrs, &RkDaemon::completeStepThread, ss, copy, 0,
                                 "RkDaemon::completeStepThread");
    // No thread will run, so the worker count, the copied state and the reference are given back
    // here.
    if (rc < 0) {
        endWorkerDone();
        dprintfx(D_ALWAYS, "%s: Cannot start thread to complete step %s, rc = %d\n", fn, id.c_str(), rc);
        delete copy;
        ss->rel_stepRef(fn);
    } else {
        dprintfx(D_DAEMON, "%s: Thread TI-%d successfully started to complete step %s.\n", fn, rc, id.c_str());
    }
    return rc;
}

void RkDaemon::completeStepThread(void* s, void* st) {
    static const char* const fn = "static void RkDaemon::completeStepThread(void*, void*)";
    ScheddStep* ss = static_cast<ScheddStep*>(s);
    Step::state_code* state = static_cast<Step::state_code*>(st);
    // Read once, so that the completion and the worker count below act on the same pointer.
    RkDaemon* d = theRkDaemon;
    ss->Lock(fn);
    if (d != nullptr) d->completeStep(ss, *state);
    ss->UnLock(fn);
    delete state;
    // Follows UnLock because this may be the last reference, after which ss must not be touched.
    ss->rel_stepRef(fn);
    if (d != nullptr) d->endWorkerDone();
}

void RkDaemon::completeNonRestartableJob(ScheddStep* ss) { completeNonRestartableJob(ss, MailCompleteNonrestartableJob); }

// Ends the step as removed without passing through completeStep, so the usage and fair share work
// there is not done here. The remove thread is started last, since the lines before it still use
// ss.
void RkDaemon::completeNonRestartableJob(ScheddStep* ss, MailId id) {
    dprintfx(D_ALWAYS, "COMPLETE_NONRESTARTABLE_JOB: Step %s Completing.\n", ss->ssid().c_str());
    ss->step()->completed(clock());
    notifyUser(ss, id, Step::STATE_REMOVED);
    // Told even when the step's notices are off.
    tellCM(ss, Step::STATE_REMOVED, static_cast<QvMCluster*>(nullptr));
    startJobRemoveThread(ss, nullptr);
}


void RkDaemon::startPreserveStepThread(ScheddStep* given) {
    static const char* const fn = "void RkDaemon::startPreserveStepThread(ScheddStep*)";
    // The lookup by id also takes a reference, which the thread inherits or the failure branch
    // releases. If the step is not found, nothing has been counted yet and there is nothing to
    // undo.
    ScheddStep* ss = findStep(given->ssid(), fn);
    if (ss == nullptr) return;
    // Once started the thread may let the step go: the trace keeps its id.
    const string id = ss->ssid();
    endWorkerStarting();
    const int rc =
        Thread::start(Thread::default_attrs, &RkDaemon::preserveStepThread, ss, 0, "RkDaemon::preserveStepThread");
    if (rc < 0) {
        endWorkerDone();
        dprintfx(D_ALWAYS, "%s: Cannot start thread to update step %s in spool, rc = %d\n", fn, id.c_str(), rc);
        ss->rel_stepRef(fn);
    } else {
        dprintfx(D_DAEMON, "%s: Thread TI-%d successfully started to update step %s in spool.\n", fn, rc,
                 id.c_str());
    }
}

void RkDaemon::preserveStepThread(void* s) {
    static const char* const fn = "static void RkDaemon::preserveStepThread(void*)";
    ScheddStep* ss = static_cast<ScheddStep*>(s);
    RkDaemon* d = theRkDaemon;
    // Writing the job takes each of its steps' locks in turn; holding this
    // step's lock meanwhile would deadlock against another step of the job
    // whose holder writes the job too (a completion does).
    if (d != nullptr) d->preserveStep(ss->step());
    // The starter's reference is released whether or not the step is still
    // in the tree; keeping it would keep the step for ever.
    ScheddStep* again = d != nullptr ? d->findStep(ss->ssid(), fn) : nullptr;
    // Pays back the lookup just above; the next line pays back the reference taken by
    // startPreserveStepThread. If the lookup finds nothing, only the second is due.
    if (again != nullptr) again->rel_stepRef(fn);
    ss->rel_stepRef(fn);
    if (d != nullptr) d->endWorkerDone();
}

// Appends one line with the step's checkpoint file to ckpt_file_list in the spool directory.
// Failures are logged and not returned, so they never hold up a completion.
void RkDaemon::recordCkptFileName(Step* step) {
    static const char* const fn = "void RkDaemon::recordCkptFileName(Step*)";
    StepVars& vars = step->getStepVars();
    if (vars.checkpoint == CheckpointNotEnabled || ckpt_cleanup_interval_ms <= 0) return;
    std::string name = vars.ckptFile.c_str();
    if (name.empty()) return;
    // A relative name is placed under the checkpoint directory: "/ckpt/a" and "s.1" give
    // "/ckpt/a/s.1". An absolute name stays as it is.
    if (name[0] != '/') name = std::string(vars.ckptDir.c_str()) + "/" + name;
    // A line break would name a second file to the cleanup program.
    if (name.find('\n') != std::string::npos || name.find('\r') != std::string::npos) {
        dprintfx(D_ALWAYS, "%s: Cannot write checkpoint basename, %s, to file %s. errno=%d [%s]\n", step->id().c_str(),
                 name.c_str(), "ckpt_file_list", EINVAL, std::strerror(EINVAL));
        return;
    }
    const std::string path = std::string(spool().spoolDirectory().c_str()) + "/ckpt_file_list";
    // A negative configured id means none is set, and the daemon's effective id is used.
    const int owner = ckpt_list_uid >= 0 ? ckpt_list_uid : static_cast<int>(geteuid());
    const int group = ckpt_list_gid >= 0 ? ckpt_list_gid : static_cast<int>(getegid());
    // Held to the end of the method, so the check, the change of owner and the append are not
    // interleaved with another completing step.
    std::lock_guard<std::mutex> g(ckpt_cleanup_lock);
    // Opened as root, never through a link; a new list goes to the
    // administrative user, an existing one must be a single-link file of it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Saved at once, because the logging calls may change errno.
        const int e = errno;
        dprintfx(D_ALWAYS, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n", step->id().c_str(), path.c_str(), 0x441, e,
                 std::strerror(e));
        return;
    }
    struct stat sb;
    // Checked on the open descriptor and not on the path, so the file examined is the one written
    // to.
    bool usable = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_nlink == 1;
    if (usable && static_cast<int>(sb.st_uid) != owner) {
        // Another owner is accepted only for an empty file belonging to the effective user, as one
        // just created would be; it is then handed to the configured owner.
        usable = sb.st_size == 0 && static_cast<int>(sb.st_uid) == static_cast<int>(geteuid()) &&
                 fchown(fd, static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0;
        // The umask may have narrowed the mode at creation, for example 077 turns 0644 into 0600;
        // this sets it exactly.
        if (usable) fchmod(fd, 0644);
    }
    // Name and line break go out in a single append, so the entry is not split by another writer.
    const std::string text = name + "\n";
    if (!usable) {
        // EPERM is supplied here for whichever check refused the file, since errno need not
        // describe the refusal.
        dprintfx(D_ALWAYS, "%s: Cannot write checkpoint basename, %s, to file %s. errno=%d [%s]\n", step->id().c_str(),
                 name.c_str(), path.c_str(), EPERM, std::strerror(EPERM));
    } else if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
        dprintfx(D_CKPT, "%s: Wrote checkpoint basename, %s, to file %s.\n", step->id().c_str(), name.c_str(),
                 path.c_str());
    } else {
        const int e = errno;
        dprintfx(D_ALWAYS, "%s: Cannot write checkpoint basename, %s, to file %s. errno=%d [%s]\n", step->id().c_str(),
                 name.c_str(), path.c_str(), e, std::strerror(e));
    }
    ::close(fd);
    (void)fn;
}
