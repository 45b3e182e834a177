/*
 * Announces to a manager daemon that a moved job now belongs to this schedd, and settles the job's
 * fate from the answer. do_command sends the job id, the old host and the new host, and
 * handleAnswer then either keeps the job and updates the startds or drops it. When no answer can
 * be had, reInit keeps the job and marks resets as owed. An inbound transaction waits on the
 * semaphore meanwhile, so the ways out lead through wake, with dequeued as the last resort.
 * toResourceManager switches texts and resets for the resource manager variant.
 */
#include "schedd/MoveSpoolJobsCMOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/ScheddJob.h"
#include "sdo/stream/QvStream.h"
#include "thread/Semaphore.h"
#include "util/dprintf.h"

namespace {
const char* const Program = "qvrmovespool";
RkDaemon* theDaemon() { return dynamic_cast<RkDaemon*>(NetProcess::theNetProcess); }
}  // namespace

MoveSpoolJobsCMOutboundTransaction::MoveSpoolJobsCMOutboundTransaction(RkJob* j, const string& orig, int last,
                                                                       Semaphore* sem)
    : OutboundTransAction(MoveSpoolJobsCmd, SockStream), job(j), orig_schedd_host(orig), last_job(last),
      sync_semaphore(sem) {
    origin(QV_XactSchedd);
    destination(QV_XactCM);
    job->get_ref("MoveSpoolJobsCMOutboundTransaction");
}

MoveSpoolJobsCMOutboundTransaction::~MoveSpoolJobsCMOutboundTransaction() {
    job->rel_ref("MoveSpoolJobsCMOutboundTransaction");
}

void MoveSpoolJobsCMOutboundTransaction::wake() {
    // The exchange lets the first caller alone post the semaphore. Later calls, such as dequeued
    // after a handled answer, do nothing, so the waiter's count is not raised twice.
    if (!woken.exchange(true) && sync_semaphore != nullptr) sync_semaphore->v();
}

void MoveSpoolJobsCMOutboundTransaction::dequeued() {
    // A transaction its queue drops without a last reInit still wakes the waiter.
    wake();
}

void MoveSpoolJobsCMOutboundTransaction::markResets() {
    if (RkDaemon* d = theDaemon()) {
        // The central manager variant owes a reset to both managers, the resource manager variant
        // only to its own.
        if (!toResourceManager()) d->pleaseSendResetCM();
        d->pleaseSendResetResmgr();
    }
}

// Reports the result to the host and port stored in the job, then clears its spool directory and
// terminates it last, since the earlier calls still need the job. The daemon pointer is not tested
// here; the callers have already done so.
void MoveSpoolJobsCMOutboundTransaction::dropJob(int rc, const string& message) {
    static const char* const fn = "MoveSpoolJobsCMOutboundTransaction::do_command";
    RkDaemon* d = theDaemon();
    d->moveSpoolReturn(job, rc, message, 0, job->getMoveSpoolPort(), job->getMoveSpoolHost(), fn);
    d->clearSpoolDirectory(job, 1);
    d->terminateJob(job, 0, 0);
}

void MoveSpoolJobsCMOutboundTransaction::do_command() {
    static const char* const fn = "MoveSpoolJobsCMOutboundTransaction::do_command";
    // A job whose answer was handled may already be dropped, so it must not be announced again.
    if (answered) return;
    RkDaemon* d = theDaemon();
    if (d == nullptr) return;
    string id = job->id();
    string orig = orig_schedd_host;
    string host = d->scheddHostName();
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Job: %s original schedd: %s target schedd: %s.\n", fn, id.c_str(),
             orig.c_str(), host.c_str());
    stream->encode();
    status_ = stream->route(id) && stream->route(orig) && stream->route(host);
    if (status_) status_ = stream->endofrecord(1);
    if (!status_) return;
    int answer = 1;
    status_ = receive_ack(answer);
    if (!status_) return;
    // Set before the answer is handled, so that a later reInit dequeues instead of retrying or
    // running the give-up path.
    answered = true;
    handleAnswer(answer);
    // Follows the handling, so the waiter finds succeeded and the job's fate settled when it runs.
    wake();
}

void MoveSpoolJobsCMOutboundTransaction::handleAnswer(int answer) {
    static const char* const fn = "MoveSpoolJobsCMOutboundTransaction::do_command";
    RkDaemon* d = theDaemon();
    // A record found here comes with a reference, given back at the end of the method; the early
    // return below has none to release.
    ScheddJob* sj = d->findJob(job->id());
    if (sj == nullptr) {
        dropJob(-33, RkDaemon::catalogMessage(58, 18,
                                              "%s2539-843 The Schedd cannot find the recently arrived job %s in the "
                                              "job tree. No further processing of the job will occur.\n",
                                              "qvrmovespool: ", job->id().c_str()));
        return;
    }
    // Answers 1 and 2 keep the job, but 2 means the receiver did not know it, so resets are marked
    // and succeeded stays 0. The others drop the job: 4 because the original host is not fenced, 5
    // because this host is, and any remaining value, such as 0 or 3, with a general error.
    if (answer == 1 || answer == 2) {
        if (answer == 1) {
            dprintfx(D_FULLDEBUG,
                     toResourceManager() ? "(MOVE_SPOOL_JOBS) %s: RESD found job and updated successfully.\n"
                                         : "(MOVE_SPOOL_JOBS) %s: CM found job and updated successfully.\n",
                     fn);
        } else {
            dprintfx(D_ALWAYS,
                     toResourceManager()
                         ? "(MOVE_SPOOL_JOBS) %s: Resmgr did not recognize the job, setting sendResetResmgr.\n"
                         : "(MOVE_SPOOL_JOBS) %s: CM did not recognize the job, setting sendResetCM.\n",
                     fn);
            markResets();
        }
        // The record lock covers both calls, so the completion check follows the updates without
        // another lock holder in between.
        sj->Lock(fn);
        d->sendMoveSpoolStartdUpdates(job, last_job);
        d->checkMoveSpoolStartdCompletion(job, last_job);
        sj->UnLock(fn);
        if (answer == 1) succeeded = 1;
    } else if (answer == 4) {
        dropJob(-44, RkDaemon::catalogMessage(60, 10, "%1$s: 2512-730 The Quarv_schedd on host %2$s is not fenced.\n",
                                              Program, orig_schedd_host.c_str()));
    } else if (answer == 5) {
        dropJob(-1, RkDaemon::catalogMessage(60, 12, "%1$s: 2512-732 The Quarv_schedd on host %2$s is fenced.\n",
                                             Program, d->scheddHostName().c_str()));
    } else {
        dropJob(0, RkDaemon::catalogMessage(9, 11, "%1$s: 2512-200 Errors encountered, processing halted.\n", Program));
    }
    sj->rel_jobRef(fn);
}

int MoveSpoolJobsCMOutboundTransaction::reInit(int) {
    static const char* const fn = "MoveSpoolJobsCMOutboundTransaction::reInit";
    if (answered) return DEQUEUE;
    // With retry_max at 3, three calls return RETRY and the fourth goes on to the fallback below.
    ++retry_count;
    if (retry_count <= retry_max) return RETRY;
    RkDaemon* d = theDaemon();
    if (d == nullptr) {
        wake();
        return DEQUEUE;
    }
    dprintfx(D_ALWAYS,
             toResourceManager()
                 ? "(MOVE_SPOOL_JOBS): Failed to connect to Resouce Manager during the transfer of job %s.\n"
                 : "(MOVE_SPOOL_JOBS): Failed to connect to Central Manager during the transfer of job %s.\n",
             job->id().c_str());
    if (ScheddJob* sj = d->findJob(job->id())) {
        dprintfx(D_ALWAYS,
                 toResourceManager() ? "(MOVE_SPOOL_JOBS) %s: Setting sendResetResmgr.\n"
                                     : "(MOVE_SPOOL_JOBS) %s: Setting sendResetCM.\n",
                 fn);
        // An unreachable manager is treated like answer 2: the job stays, the resets are owed, the
        // startds are updated and succeeded remains 0.
        markResets();
        sj->Lock(fn);
        d->sendMoveSpoolStartdUpdates(job, last_job);
        d->checkMoveSpoolStartdCompletion(job, last_job);
        sj->UnLock(fn);
        sj->rel_jobRef(fn);
    } else {
        dropJob(-33, RkDaemon::catalogMessage(58, 18,
                                              "%s2539-843 The Schedd cannot find the recently arrived job %s in the "
                                              "job tree. No further processing of the job will occur.\n",
                                              "qvrmovespool: ", job->id().c_str()));
    }
    // Reached whether the job was kept or dropped, after that work is done, so the waiter does not
    // resume too early.
    wake();
    return DEQUEUE;
}
