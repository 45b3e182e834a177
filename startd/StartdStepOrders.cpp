// Orders on one step: kill, vacate, the checkpoint orders to the schedd,
// the run policy's suspend and resume, the stop and resume of a time slice
// or a preemption, preempt and unpreempt, and their mails.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "api/common/CkptOrderOutboundTransaction.h"
#include "api/common/ZelmarCkptParms.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvConfigReader.h"
#include "energy/QvEnergyUtil.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/LocalMailer.h"
#include "fwork/Machine.h"
#include "fwork/NetProcess.h"
#include "fwork/RouteDaemon.h"
#include "job/Credential.h"
#include "job/Node.h"
#include "job/StatusFile.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "startd/PreemptOutboundTransaction.h"
#include "startd/SignalJobOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StepSwitchTableFunctor.h"
#include "startd/StartdCkptParms.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/UnpreemptOutboundTransaction.h"
#include "util/dprintf.h"

namespace {

// The job's schedd machine, or null.
QvMachine* jobSchedd(StartdStep& s) {
    if (s.job() == nullptr || s.job()->scheddHost().empty()) return nullptr;
    return QvMachine::get_machine(s.job()->scheddHost().data());
}

}  // namespace

// ---- kill and vacate

int StartdStep::kill_job(int status, int* sig) {
    static const char* fn = "virtual int StartdStep::kill_job(int, int*)";
    lock(fn, __LINE__);
    dprintfx(D_ALWAYS, status == 1 ? "Called kill_job(OK)\n" : "Called kill_job(NOT_OK)\n");
    if (StarterPid < 1) {
        dprintfx(D_ALWAYS, "Deleting pending job %s.\n", id().data());
        unlock(fn, __LINE__);
        rejectJob(7, string());
        return 0;
    }
    if (getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_ZELMAR_JOB) && checkpointing()) {
        auto* p = new ZelmarCkptParms(CMD_FROM_STARTD);
        p->type = CkptParms::CKPT_ABORT;
        p->waitOption = CkptParms::WAIT;
        p->stepId = id();
        p->requestingMachine = HostResolver::localName();
        if (job() != nullptr) p->credential(job()->credential());
        p->jobId = zelmarJobID();
        // The order holds the parameters from here on.
        auto* t = new CkptOrderOutboundTransaction(p);
        t->origin(QV_XactStartd);
        t->destination(QV_XactMaster);
        const string& master = zelmarNvxHostname();
        if (Machine* m = Machine::get_machine(master.data())) {
            m->queueStreamMaster(t);
        } else {
            t->get_ref(nullptr);
            t->rel_ref(nullptr);
        }
        dprintfx(D_ALWAYS, "Sending CKPT_ABORT order for step %s to master on %s.\n", id().data(), master.data());
        // Gives the checkpoint product its time before the starter goes,
        // with the step's lock held.
        ::sleep(1);
    }
    dprintfx(D_ALWAYS, "Deleting active job %s.\n", id().data());
    save_usage();
    Flags |= STEP_FLAG_KILLED;
    change_state(STARTD_JOB_KILLED);
    if (sig == nullptr)
        kill_starter(status == 1 ? SIGINT : SIGQUIT);
    else
        enQueue(new SignalJobOutboundTransaction(sig, id(), KillJobCmd, status == 1 ? 2 : 3), StartdMachine::local());
    unlock(fn, __LINE__);
    return 0;
}

int StartdStep::send_kill_signal() {
    dprintfx(D_ALWAYS, "killing starter for step %s , pid %d \n", id().data(), StarterPid.load());
    kill_job(0, nullptr);
    return 0;
}

int StartdStep::vacate_order(int signal, int* sig) {
    static const char* fn = "virtual int StartdStep::vacate_order(int, int*)";
    dprintfx(D_ALWAYS, "Called vacate_order() for step %s.\n", id().data());
    lock(fn, __LINE__);
    if (StarterPid < 1) {
        dprintfx(D_ALWAYS, "VACATE_JOB: no starter process active for step %s.\n", id().data());
        if (!isTerminated()) _status->state(Status::STATE_VACATED);
        unlock(fn, __LINE__);
        statusLock(fn);
        processStatus();
        statusUnLock(fn);
        if (Startd* d = Startd::theStartd) d->wakeContextTimer();
        return 0;
    }
    save_usage();
    Flags |= STEP_FLAG_KILLED;
    change_state(STARTD_JOB_VACATED);
    if (sig == nullptr)
        kill_starter(signal);
    else
        enQueue(new SignalJobOutboundTransaction(sig, id(), VacateJobCmd, 2), StartdMachine::local());
    unlock(fn, __LINE__);
    return 0;
}

// ---- checkpoint orders to the schedd

void StartdStep::queueCkptOrder(int ckpt_type, const char* name) {
    auto* p = new StartdCkptParms(CMD_FROM_STARTD);
    p->type = static_cast<CkptParms::ckpt_type>(ckpt_type);
    p->waitOption = CkptParms::NO_WAIT;
    p->ckptTimeLimit.soft = 0;
    p->ckptTimeLimit.hard = 0;
    p->stepId = id();
    p->requestingMachine = HostResolver::localName();
    auto* t = new CkptOrderOutboundTransaction(p);
    t->origin(QV_XactStartd);
    t->destination(QV_XactSchedd);
    const string host = job() != nullptr ? job()->scheddHost() : string();
    dprintfx(D_ALWAYS, "Sending %s order for step %s to schedd on %s.\n", name, id().data(), host.data());
    if (QvMachine* m = jobSchedd(*this)) {
        m->queueSchedd(t);
    } else {
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
    }
}

void StartdStep::ckpt_and_vacate_order() {
    if (getStepVars().checkpoint == StepVars::CHECKPOINT_NO || mode() != PARALLEL) {
        dprintfx(D_ALWAYS, "Called ckpt_and_vacate_order() for step %s.\n", id().data());
        vacate_order(SIGUSR2, nullptr);
        return;
    }
    queueCkptOrder(CkptParms::CKPT_AND_FLUSH, "CKPT_AND_FLUSH");
}

void StartdStep::ckpt_and_continue_order() { queueCkptOrder(CkptParms::CKPT_AND_CONTINUE, "CKPT_AND_CONTINUE"); }

// ---- the run policy's suspend and resume

void StartdStep::suspend_order() {
    dprintfx(D_ALWAYS, "Called suspend_order()\n");
    if (StarterPid < 1) {
        dprintfx(D_ALWAYS, "Called suspend_order, but no starter process active\n");
        return;
    }
    kill_starter(SIGUSR1);
    change_state(STARTD_JOB_SUSPENDED);
    suspendCkptInterval();
}

void StartdStep::resume_order() {
    dprintfx(D_ALWAYS, "Called resume_order()\n");
    if (StarterPid < 1) {
        dprintfx(D_ALWAYS, "Called resume_order, but no starter process active\n");
        return;
    }
    kill_starter(SIGCONT);
    change_state(STARTD_JOB_RUNNING);
    resumeCkptInterval();
}

// ---- what stop and resume act through

int StartdStep::processTrackingState(int state) {
    Startd* d = Startd::theStartd;
    return d != nullptr ? d->process_tracking_set_state(StarterPid, state) : 0;
}

int StartdStep::processTrackingSuspend(int second) {
    Startd* d = Startd::theStartd;
    return d != nullptr ? d->process_tracking_suspend_job(StarterPid, second) : 0;
}

int StartdStep::processTrackingResume() {
    Startd* d = Startd::theStartd;
    return d != nullptr ? d->process_tracking_resume_job(StarterPid, 0) : 0;
}

int StartdStep::assignSuspendedMemClass() {
    Startd* d = Startd::theStartd;
    return d != nullptr ? d->assignWLMTasks(StarterPid, 1) : -1;
}

bool StartdStep::wlmInUse() {
    Startd* d = Startd::theStartd;
    return d != nullptr && d->Starters.wlm_in_use.load() != 0 && Startd::resourcesEnforced();
}

unsigned StartdStep::ktbApiVersion() {
    Startd* d = Startd::theStartd;
    return d != nullptr ? d->ktb_api_version : 0;
}

bool StartdStep::memoryClassRequested() {
    static const char* const names[] = {"ConsumableMemory", "ConsumableVirtualMemory", "ConsumableLargePageMemory"};
    QvCluster* cl = QvConfig::this_cluster;
    StartdMachine* m = StartdMachine::local();
    if (cl == nullptr || m == nullptr || m->enforceResources() == 0) return false;
    bool enforced = false;
    for (const char* n : names) enforced = enforced || cl->enforcesResource(n) != 0;
    if (!enforced) return false;
    UiLink<Node>* link = nullptr;
    for (Node* node = getFirstNode(link); node != nullptr; node = getNextNode(link))
        for (Task* t : node->tasks()) {
            if (t->instances().empty()) continue;
            // The first task with an instance decides.
            for (const char* n : names) {
                QvResourceReq req;
                if (!t->findResourceReq(string(n), req)) continue;
                req.set_mpl_id(0);
                if (cl->enforcesResource(n) != 0) return true;
            }
            return false;
        }
    return false;
}

// ---- stop and resume

StartdStep::rc_stop_resume StartdStep::stop(int) {
    static const char* fn = "StartdStep::rc_stop_resume StartdStep::stop(int)";
    _stop_rc = SUCCESS;
    dprintfx(D_ALWAYS, "stop: Starter %d step Id %s \n", StarterPid.load(), id().data());
    if (_stopped) {
        dprintfx(D_FULLDEBUG, "%s: Step %s is already stopped.\n", fn, id().data());
        return _stop_rc;
    }
    const bool terminating = State == STARTD_JOB_KILLED || State == STARTD_JOB_VACATED;
    if (terminating)
        dprintfx(D_ALWAYS, "%s: Step %s is being terminated, process tracking state will not be changed.\n", fn,
                 id().data());
    if (memoryClassRequested()) {
        dprintfx(D_ALWAYS, "WLM(%s): The tasks for step %s are reassigned to the QVSuspendedMem WLM class.\n", fn,
                 id().data());
        if (assignSuspendedMemClass() != 0)
            dprintfx(D_ALWAYS, "WLM(stop): assignWLMTasks for class QVSuspendedMem failed.\n");
    }
    if (!terminating) processTrackingState(512);
    if (switchTableCount() < 1 || (!isAdapterPreemptable() && ktbApiVersion() < 1200)) {
        _holds_adapter_resources = true;
    } else {
        dprintfx(D_ALWAYS, "stop: Suspend Starter %d %s -- start disabling windows\n", StarterPid.load(),
                 id().data());
        bool failed = false;
        const int type = adapterType();
        if (type == 32 || type == 1) {
            failed = localTableAct(CSS_DISABLE, 6) != 0;
        } else {
            DisableSWT disable(fn);
            CheckForDisableSWT check(fn);
            QvAdapter* at = traverseSwitchTables(disable);
            if (at == nullptr) at = traverseSwitchTables(check);
            failed = at != nullptr;
        }
        if (failed) {
            _stop_rc = FAIL_WIN;
            stopErrorMail();
        }
        _holds_adapter_resources = false;
    }
    if (terminating) {
        dprintfx(D_ALWAYS,
                 "%s: Step %s is being either checkpointed or terminated.  The windows are free for the next time "
                 "slice, but this step will not be suspended until the checkpoint or termination is complete.\n",
                 fn, id().data());
        _needs_to_be_stopped = 1;
        _stopped = 1;
    } else if (suspend_job() != 0) {
        _stop_rc = FAIL_KE;
        stopErrorMail();
    }
    if (wlmInUse()) {
        dprintfx(D_ALWAYS, "WLM(stop): Calling deleteWLMClass for step %s.\n", id().data());
        if (deleteWLMClass() != 0) dprintfx(D_ALWAYS, "WLM(stop): deleteWLMClass failed for step %s.\n", id().data());
    }
    if (!checkpointing()) suspendCkptInterval();
    ignoreWallClock();
    ++time_slice_counter;
    _stopped = 1;
    dprintfx(D_ALWAYS, "stop: Suspended Starter %d with id %s\n", StarterPid.load(), id().data());
    return _stop_rc;
}

StartdStep::rc_stop_resume StartdStep::resume() {
    static const char* fn = "StartdStep::rc_stop_resume StartdStep::resume()";
    _resume_rc = SUCCESS;
    if (!_stopped) return _resume_rc;
    if (isTerminated()) {
        _resume_rc = STEP_TERMINATED;
        return _resume_rc;
    }
    const bool skip = _needs_to_be_stopped != 0;
    if (skip) {
        dprintfx(D_ALWAYS, "resume: Job is checkpointing; load windows but don't resume processes\n");
    } else if (processTrackingState(256) != 0) {
        _resume_rc = FAIL_KE;
        resumeErrorMail();
        return _resume_rc;
    }
    const int type = adapterType();
    const bool css = type == 32 || type == 1;
    if (!_holds_adapter_resources && switchTableCount() > 0 && !css) {
        dprintfx(D_ALWAYS, "resume: Starter %d step Id %s -- Enabling Adapter Resources\n", StarterPid.load(),
                 id().data());
        // An enable failure lets the traversal go on; it is kept in rc.
        EnableSWT enable(fn);
        traverseSwitchTables(enable);
        if (enable.rc != 0) {
            _resume_rc = FAIL_WIN;
            resumeErrorMail();
            return _resume_rc;
        }
    }
    if (!skip && processTrackingResume() != 0) {
        _resume_rc = FAIL_KE;
        resumeErrorMail();
        return _resume_rc;
    }
    if (css && !_holds_adapter_resources) {
        dprintfx(D_ALWAYS, "resume: Starter %d step Id %s -- start enabling windows\n", StarterPid.load(),
                 id().data());
        if (localTableAct(CSS_ENABLE, 7) != 0) {
            _resume_rc = FAIL_WIN;
            resumeErrorMail();
            return _resume_rc;
        }
    }
    if (wlmInUse() && createWLMClass(0) != 0)
        dprintfx(D_ALWAYS, "WLM(resume): createWLMClass failed for step %s.\n", id().data());
    if (!checkpointing())
        resumeCkptInterval();
    else
        processTrackingState(0x40000000);
    monitorWallClock();
    _stopped = 0;
    dprintfx(D_ALWAYS, "resume: Resumed Starter %d %s\n", StarterPid.load(), id().data());
    return _resume_rc;
}

void StartdStep::update_stop() {
    static const char* fn = "void StartdStep::update_stop()";
    lock(fn, __LINE__);
    _stopped = 1;
    unlock(fn, __LINE__);
}

int StartdStep::suspend_job() {
    if (processTrackingSuspend(0) != 0 && processTrackingSuspend(1) != 0) return -1;
    _stopped = 1;
    return 0;
}

void StartdStep::stopStepProcesses() {
    static const char* fn = "virtual void StartdStep::stopStepProcesses()";
    if (processTrackingState(512) == 0 && suspend_job() == 0)
        _needs_to_be_stopped = 0;
    else
        dprintfx(D_ALWAYS, "%s: Failed for step %s.\n", fn, id().data());
}

// ---- preempt and unpreempt

bool StartdStep::terminatedForPreemption() {
    switch (State) {
    case STARTD_JOB_VACATED:
    case STARTD_JOB_TERMINATING:
    case STARTD_JOB_COMPLETED:
    case STARTD_JOB_KILLED: return true;
    default: break;
    }
    if (_status == nullptr) return true;
    // A step before READY is not preemptable yet, but not ended either: its
    // preempt waits for READY.
    return !_status->isPreemptable() && _status->state() != Status::STATE_PENDING;
}

bool StartdStep::preempt() {
    if (_status_file != nullptr && _status_file->save(StatusFile::ADAPTER_PREEMPTABLE, isAdapterPreemptable()) != 0)
        dprintfx(D_ALWAYS, "JOB_PREEMPT: %s can't write status file, errno = %d\n", id().data(), errno);
    if (terminatedForPreemption()) {
        dprintfx(D_ALWAYS, "Step %s is either terminated or in the process of termination. Skipping preemption.\n",
                 id().data());
        return true;
    }
    if (_status->state() == Status::STATE_PENDING) {
        dprintfx(D_ALWAYS, "JOB_PREEMPT: step %s has not reached READY state, setting a pending preempt request.\n",
                 id().data());
        _pending_preempt = 1;
        return false;
    }
    const rc_stop_resume rc = stop(18);
    explainStopResumeRC(rc);
    dprintfx(D_ALWAYS, "Sending preempt trans to starter\n");
    enQueue(new PreemptOutboundTransaction(isAdapterPreemptable()), StartdMachine::local());
    return rc != SUCCESS;
}

bool StartdStep::unpreempt() {
    static const char* fn = "bool StartdStep::unpreempt()";
    // A preempted status is not preemptable: only an ended or ending step
    // is skipped here, else no preempted step could be resumed.
    const bool ending = State == STARTD_JOB_VACATED || State == STARTD_JOB_TERMINATING ||
                        State == STARTD_JOB_COMPLETED || State == STARTD_JOB_KILLED;
    if (ending || isTerminated()) {
        dprintfx(D_ALWAYS, "Step %s is either terminated or in the process of termination. Skipping unpreemption\n",
                 id().data());
        return true;
    }
    if (_pending_preempt) {
        _pending_preempt = 0;
        return false;
    }
    if (EnergyOn() && sharingType() == NOT_SHARED) {
        dprintfx(D_FULLDEBUG, "%s: Current freq = %d, need set node max frequency to %d\n", fn,
                 QvEnergyUtil::get_current_frequency(0), cpuFrequency());
        if (!FirstTimeRun() && !QvConfigReader::getString("ENERGY_FREQUENCY_PROGRAM").empty()) {
            set_freq_by_ext_progam();
        } else {
            QvEnergyUtil::set_all_cpu_governors("ondemand");
            QvEnergyUtil::set_all_cpu_freqs_cap(QvEnergyUtil::CPU_FREQ_MIN, 1);
            QvEnergyUtil::set_all_cpu_freqs_cap(QvEnergyUtil::CPU_FREQ_MAX, cpuFrequency());
        }
        dprintfx(D_FULLDEBUG, "%s: Current freq = %d\n", fn, QvEnergyUtil::get_current_frequency(0));
        std::memset(&eru1, 0, sizeof eru1);
        getearusage(&eru1);
        start_time = clock();
        dprintfx(D_FULLDEBUG, "%s: current enerugy = %ld\n", fn, eru1.energy1_input);
        if (HPM() > 0) {
            const int pid = StarterPid;
            std::memset(&hwru1, 0, sizeof hwru1);
            NetProcess::setEuid(0);
            const int rc = gethwrusage(pid, &hwru1);
            NetProcess::unsetEuid();
            dprintfx(D_FULLDEBUG, "%s: hwru1 = %p, pid = %d\n", fn, static_cast<void*>(&hwru1), pid);
            dprintfx(D_FULLDEBUG, "%s: start to collect hardware counters for %d (%d)\n", fn, pid, rc);
            printHPMCounters(&hwru1);
        }
    }
    const rc_stop_resume rc = resume();
    explainStopResumeRC(rc);
    dprintfx(D_ALWAYS, "Sending unpreempt trans to starter\n");
    if (rc == SUCCESS) enQueue(new UnpreemptOutboundTransaction(), StartdMachine::local());
    return rc != SUCCESS && rc != STEP_TERMINATED;
}

void StartdStep::explainStopResumeRC(rc_stop_resume rc) {
    switch (rc) {
    case SUCCESS: dprintfx(D_ALWAYS, "Operation successful for step %s\n", id().data()); break;
    case FAIL_WIN:
        dprintfx(D_ALWAYS, "Operation failed for step %s due to a failure managing adapter window(s).\n",
                 id().data());
        break;
    case FAIL_KE:
        dprintfx(D_ALWAYS, "Operation failed for step %s due to a failure to change the processes' state.\n",
                 id().data());
        break;
    case STEP_TERMINATED: dprintfx(D_ALWAYS, "Step %s is terminated or is about to be.\n", id().data()); break;
    default: dprintfx(D_ALWAYS, "Operation failed for step %s - reason unknown.\n", id().data()); break;
    }
}

// ---- the administrators' mails

void StartdStep::stopResumeMail(bool stopping) {
    const string host = HostResolver::localName();
    string first;
    {
        char line[1024];
        if (stopping)
            snprintf(line, sizeof line,
                     "Step %s encountered an error during suspension on machine %s. Depending on the severity of "
                     "this error the step may fail to restart during resume.\n",
                     id().data(), host.data());
        else
            snprintf(line, sizeof line, "Step %s encountered an error during resume on machine %s.\n", id().data(),
                     host.data());
        first = line;
    }
    dprintfx(D_DAEMON, "%s", first.data());
    dprintfx(D_DAEMON, stopping ? "Reporting job suspension error to administrators.\n"
                                : "Reporting job resumption failure to administrators.\n");
    LocalMailer mail;
    mail.initialize(Startd::adminRecipients(), "", "Quarvel Problem\n");
    mail.append_line("%s", first.data());
    const rc_stop_resume rc = stopping ? _stop_rc : _resume_rc;
    if (rc == FAIL_KE)
        mail.append_line(stopping ? "The process tracking kernel extension was unable to stop\nthe job step's "
                                    "processes.\n"
                                  : "The process tracking kernel extension was unable to continue\nthe job step's "
                                    "processes.\n");
    else if (rc == FAIL_WIN)
        mail.append_line(stopping ? "The job step's adapter windows could not be disabled.\n"
                                  : "The job step's adapter windows could not be enabled.\n");
    // The tail of the startd's log, as the other administrator mails carry it.
    const string log = QvConfigReader::getString("STARTD_LOG");
    int lines = QvConfigReader::getInt("STATUS_FILE_MAIL_LINES", 0);
    if (lines <= 0) lines = 20;
    const string temp = log + ".temp";
    const int fd = log.empty() ? -1 : Startd::copyLogTail(log, lines, temp);
    if (fd >= 0) {
        const char* slash = std::strrchr(log.data(), '/');
        const char* base = slash != nullptr ? slash + 1 : log.data();
        mail.append_line("\n*** The last %d lines of the \"%s\" logfile follow: ***\n\n", lines, base);
        char piece[8192];
        ssize_t got;
        while ((got = ::read(fd, piece, sizeof piece - 1)) > 0) {
            piece[got] = '\0';
            mail.append_line("%s", piece);
        }
        ::close(fd);
        ::unlink(temp.data());
        mail.append_line("\n *** End of the last %d lines of the \"%s\" logfile ***\n\n", lines, base);
    }
    mail.send();
}

void StartdStep::stopErrorMail() { stopResumeMail(true); }
void StartdStep::resumeErrorMail() { stopResumeMail(false); }

// ---- checkpoint with preemption

int StartdStep::wait_for_checkpoint(int) { return 0; }
void StartdStep::checkpoint_done_with_preemption() {}
