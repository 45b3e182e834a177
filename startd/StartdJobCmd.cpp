#include "startd/StartdJobCmd.h"

#include "fwork/TransactionName.h"
#include "job/HierarchicalCommunique.h"
#include "job/StatusFile.h"
#include "startd/Startd.h"
#include "startd/PendingTxTimer.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"
#include "thread/LockTrace.h"
#include "thread/Semaphore.h"
#include "util/DebugFlags.h"
#include "util/Printer.h"

namespace {
constexpr int64_t D_HIC = 0x200000;

StarterTable& starters() { return Startd::theStartd->Starters; }

string dispatchText(time_t t) {
    if (t == 0) return string("UNKNOWN");
    char buf[32];
    return string(ctime_r(&t, buf) ? buf : "UNKNOWN");
}

bool sameDispatch(time_t a, time_t b) {
    // Both go as 32-bit ints on the wire.
    return static_cast<int32_t>(a) == static_cast<int32_t>(b);
}
}  // namespace

string (*StartdJobCmd::terminatedDir)() = [] { return Startd::theStartd->execute_dir.terminated_dir; };
time_t (*StartdJobCmd::now)() = [] { return time(nullptr); };

string StartdJobCmd::terminatedStatusFile(const string& step_id) {
    string path = terminatedDir();
    path += "/";
    path += StatusFile::Prefix;
    path += ".";
    path += step_id;
    return path;
}

int StartdJobCmd::fileDispatchTime(const string& file, time_t& t) {
    StatusFile f(file.data());
    if (f.fileExists() != 1) return 0;
    int64_t v = 0;
    if (f.restore(StatusFile::DISPATCH_TIME, v) != StatusFile::STATUS_FILE_OK) return 0;
    t = static_cast<time_t>(v);
    return 1;
}

void StartdJobCmd::deliver(Semaphore* sem, int& status, HierarchicalCommunique& hc) {
    static const char* who = "virtual void StartdJobCmd::deliver(Semaphore*, int&, HierarchicalCommunique&)";
    const string& id = stepId();
    dprintfx(D_HIC, "H_JOBCMD: Received transaction %s from %s for step %s.\n", transaction_name(command()),
             (hc.cameFrom().empty() ? hc.originator() : hc.cameFrom()).data(), id.data());
    StarterTable& table = starters();
    WRITE_LOCK(table.getHicLock(), "Lock for HIC");
    step = table.getEntry(id);
    if (step == nullptr) step = table.getHicEntry(id);
    RELEASE_LOCK(table.getHicLock(), "Lock for HIC");
    if (step != nullptr && command() != 16) step->setPendingStateTimer(static_cast<int>(now()));
    status = 3;

    switch (command()) {
        case 17:
            rmStartdFiles();
            break;
        case 55:
            if (step != nullptr && verifyIgnored()) break;
            verifyJob(status);
            break;
        case 16:
        case 53:
        case 56:
        case 89:
        case 95:
        case 96:
        case 161:
        case 215:
        case 216:
        case 219:
        case 253:
        case 255:
        case 256:
        case 260:
            // Carried out on a step once its node can do so.
            dprintfx(D_HIC, "H_JOBCMD: %s for step %s is not carried out on this node.\n",
                     transaction_name(command()), id.data());
            break;
        default:
            dprintfx(D_HIC, "H_JOBCMD: received unknown command code from schedd for step %s.\n", id.data());
            break;
    }

    if (step == nullptr) {
        WRITE_LOCK(table.getHicLock(), "Lock for HIC");
        step = table.getHicEntry(id);
        RELEASE_LOCK(table.getHicLock(), "Lock for HIC");
    }
    if (step != nullptr) {
        StartdStep::relRef(step, who, __LINE__);
        step = nullptr;
    }
    if (sem) sem->v();
}

bool StartdJobCmd::verifyIgnored() {
    static const char* who = "bool StartdJobCmd::verifyIgnored()";
    step->HStatusLock(who);
    PendingTxTimer* t = step->pendingTxTimer();
    const bool ignore = step->sendStatusHier() == 1 || (t != nullptr && t->get_interval() >= 1);
    if (ignore) {
        dprintfx(D_HIC, "H_VERIFY: Ignoring verify because a status update is already pending.\n");
    } else {
        step->cleanHierarchicalStatus();
        step->expectedState(Status::STATE_UNINITIALIZED);
        step->sendStatusHier(1);
    }
    step->HStatusUnLock(who);
    return ignore;
}

void StartdJobCmd::verifyJob(int& status) {
    static const char* who = "void StartdJobCmd::verifyJob(int&)";
    const string& id = stepId();
    status = HIC_STEP_NOT_FOUND;
    bool terminate = false;
    if (step != nullptr) {
        if (sameDispatch(step->dispatched(), dispatchTime())) {
            status = 3;
            step->statusLock(who);
            step->processStatus();
            step->statusUnLock(who);
        } else {
            terminate = true;
        }
    } else {
        const string file = terminatedStatusFile(id);
        time_t t = 0;
        if (fileDispatchTime(file, t) && sameDispatch(t, dispatchTime())) {
            status = HIC_STEP_TERMINATED | 1;
            if (!Startd::theStartd->reconstruct_terminated_step(file.data(), 1, nullptr)) status = HIC_STEP_NOT_FOUND;
        }
    }
    if (status == HIC_STEP_NOT_FOUND) {
        dprintfx(D_ALWAYS, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", id.data(),
                 dispatchText(dispatchTime()).data());
        if (terminate) {
            string copy = id;
            starters().terminate_job(0, copy, nullptr);
        }
    }
}

void StartdJobCmd::rmStartdFiles() {
    static const char* who = "void StartdJobCmd::rmStartdFiles()";
    const string& id = stepId();
    dprintfx(D_HIC, "H_RM_STARTD_FILES: Received RmStartdFiles order for step %s.\n", id.data());
    if (step == nullptr) {
        Startd::theStartd->execute_dir.delete_status_files(id);
        return;
    }
    if (!sameDispatch(step->dispatched(), dispatchTime())) return;
    dprintfx(D_ALWAYS, "H_RMFILES: Remove Status file transaction  is received but step object is found %s.\n",
             id.data());
    StarterTable& table = starters();
    WRITE_LOCK(table.getHicLock(), "Lock for HIC");
    step->HStatusLock(who);
    step->cleanHierarchicalStatus();
    step->HStatusUnLock(who);
    RELEASE_LOCK(table.getHicLock(), "Lock for HIC");
    dprintfx(D_ALWAYS,
             "H_RM_STARTD_FILES: The Schedd has terminated job step %s (dispatched at %s). The job step will be "
             "removed from this node.\n",
             id.data(), dispatchText(dispatchTime()).data());
    step->removeUnknownStep();
}
