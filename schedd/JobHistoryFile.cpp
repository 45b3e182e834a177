/*
 * Appends ended steps to the job history through an encoding stream that sits on a duplicate of
 * the history file's descriptor. The constructor opens file and stream, append opens again before
 * it writes, and the destructor closes both. The inherited lock guards the file and stream, and it
 * is taken by the callers of open and close. A failed append is handled after the lock is
 * released: the daemon's history flag is cleared and a mail goes out.
 */
#include "schedd/JobHistoryFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "job/DispatchUsage.h"
#include "job/Job.h"
#include "job/MachineUsage.h"
#include "job/Step.h"
#include "schedd/AdminMail.h"
#include "schedd/HistoryFileTransaction.h"
#include "schedd/RkDaemon.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

JobHistoryFile::JobHistoryFile(const string& path, RkDaemon& d, mode_t mode) : HistoryFile(path, mode), daemon(d) {
    std::lock_guard<std::mutex> g(lock);
    // During construction this call binds to this class's open, not to an override further down.
    // open must not take the lock itself, since a std::mutex can't be locked twice by one thread.
    open();
}

JobHistoryFile::~JobHistoryFile() {
    std::lock_guard<std::mutex> g(lock);
    close();
}

void JobHistoryFile::open() {
    HistoryFile::open();
    // Without a file there is nothing to duplicate. historyStream is then left as it was, and
    // append tests historyFd before it looks at the stream.
    if (historyFd == nullptr) return;
    // The stream owns its descriptor: give it a duplicate of the file's.
    const int fd = dup(historyFd->fd());
    if (fd < 0) return;
    historyStream = new QvStream(new FileDesc(fd), 60);
    historyStream->skiprecord();
    historyStream->encode();
}

void JobHistoryFile::close() {
    HistoryFile::close();
    delete historyStream;
    historyStream = nullptr;
}

int JobHistoryFile::acctEnabled() { return daemon.acctOn(); }

namespace {
constexpr uint64_t UsageFlags = 0x8020000000ULL;

void printTimes(const char* head, Rusage& starter, Rusage& step) {
    const rusage64& a = starter.usage();
    const rusage64& b = step.usage();
    // The microseconds are padded to six digits so that they read as a decimal fraction: 5 s and
    // 1200 us print as 5.001200, not 5.1200.
    dprintfx(UsageFlags,
             "%s\n starter stime = %6d.%6.6d, utime = %6d.%6.6d\n step stime = %6d.%6.6d, utime = %6d.%6.6d\n", head,
             static_cast<int>(a.ru_stime.tv_sec), static_cast<int>(a.ru_stime.tv_usec),
             static_cast<int>(a.ru_utime.tv_sec), static_cast<int>(a.ru_utime.tv_usec),
             static_cast<int>(b.ru_stime.tv_sec), static_cast<int>(b.ru_stime.tv_usec),
             static_cast<int>(b.ru_utime.tv_sec), static_cast<int>(b.ru_utime.tv_usec));
}
}  // namespace

void JobHistoryFile::display_step_usage(Step* step) {
    // Leaves before walking the machines and dispatches, so the report costs almost nothing while
    // its flags are off.
    if (!dprintf_flag_is_set(UsageFlags)) return;
    dprintfx(UsageFlags, "Job Step Id: %s\n", step->id().c_str());
    printTimes("Overall Step -", step->starterUsage(), step->stepUsage());
    for (MachineUsage* mu : step->machineUsages()) {
        dprintfx(UsageFlags, "Machine %s\n", mu->machineName().c_str());
        for (DispatchUsage* d : mu->dispatchUsages()) {
            // A dispatch carries no event usages of its own yet.
            printTimes("Dispatch 0 -", d->starterRusage(), d->stepRusage());
        }
    }
}

// Takes a Context but handles only a Step that belongs to a job; anything else returns 0 without
// touching the file, the history flag or the mail.
int JobHistoryFile::append(Context* object) {
    Step* step = dynamic_cast<Step*>(object);
    if (step == nullptr || step->job() == nullptr) return 0;
    Job* job = step->job();
    display_step_usage(step);
    int failedErrno = 0;
    bool failed = false;
    {
        std::lock_guard<std::mutex> g(lock);
        open();
        HistoryFileTransaction* tx = new HistoryFileTransaction(step->id());
        tx->get_ref(__PRETTY_FUNCTION__);
        Thread* self = Thread::getThread();
        TransAction* previous = nullptr;
        // The history transaction becomes the thread's current one while the job is routed. The
        // former one is kept so that it can be put back; a caller without a Thread object skips
        // both steps.
        if (self != nullptr) {
            previous = self->transaction;
            self->transaction = tx;
        }
        if (historyFd != nullptr) {
            if (historyStream != nullptr) {
                // The route flag must be set before the job is routed, because it selects what the
                // job puts into the record.
                historyStream->routeFlag(Step::HistoryRoute);
                Element* e = job;
                if (historyStream->route(e) && historyStream->endofrecord(TRUE)) {
                    // The step is marked as accounted only after both the job and the end of its
                    // record have gone through.
                    step->acct_finished(1);
                } else {
                    failed = true;
                    // errno is saved at once, since the sync and the calls after it may overwrite
                    // it before it is logged and mailed.
                    failedErrno = errno;
                }
            } else {
                dprintfx(D_ALWAYS, "%s: Failed to update job history file for job %s. historyStream = NULL.\n",
                         __PRETTY_FUNCTION__, job->id().c_str());
            }
            historyFd->sync();
        } else {
            failed = true;
            failedErrno = ENOENT;
        }
        // Restored before the reference is dropped, so the thread doesn't keep pointing at a
        // transaction that may be gone.
        if (self != nullptr) self->transaction = previous;
        tx->rel_ref(__PRETTY_FUNCTION__);
    }
    if (!failed) return 1;
    daemon.clearProcessFlag(RkDaemon::KeepJobHistory);
    dprintfx(D_ALWAYS, "Writing %s[%s] to history file FAILED, errno = %d.\n", job->id().c_str(), job->name().c_str(),
             failedErrno);
    char hostbuf[256] = {0};
    // The buffer starts zeroed and its last byte is withheld from gethostname, so the name stays
    // terminated even when it is cut short.
    gethostname(hostbuf, sizeof hostbuf - 1);
    const string host(hostbuf);
    const char* prog = "Quarv_schedd";
    string subject, l1, l2, l3;
    dprintfToBuf(subject, 0x82, 22, 62, "%s: Problem with history file.", prog);
    dprintfToBuf(l1, 0x82, 22, 63, "%s: Error appending job %s to the history file, errno = %d.\n", prog,
                 job->name().c_str(), failedErrno);
    dprintfToBuf(l2, 0x82, 22, 64, "%s: Accounting has been disabled on machine: %s.\n", prog, host.c_str());
    dprintfToBuf(l3, 0x82, 22, 65, "%s: Re-enable with: qvrctl -h %s reconfig or qvrctl -h %s recycle.\n", prog,
                 host.c_str(), host.c_str());
    AdminMail::send(subject.c_str(), {l1.c_str(), l2.c_str(), l3.c_str()});
    return 0;
}
