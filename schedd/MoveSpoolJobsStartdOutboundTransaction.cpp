/*
 * Tells one startd the new schedd host of a step and books the result towards the completion of
 * the job's move. do_command sends the record and passes the ack to handleAnswer; when no ack
 * arrives, reInit decides between another try and recovery. The answered flag links the two, so
 * that a step is not handled a second time after its ack. Both ways end in
 * checkMoveSpoolStartdCompletion, called under the job's lock.
 */
#include "schedd/MoveSpoolJobsStartdOutboundTransaction.h"

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace {
constexpr int DispatchTimeFirstVersion = 160;
RkDaemon* theDaemon() { return dynamic_cast<RkDaemon*>(NetProcess::theNetProcess); }
}  // namespace

MoveSpoolJobsStartdOutboundTransaction::MoveSpoolJobsStartdOutboundTransaction(RkJob* j, const string& id,
                                                                               time_t dispatched, int last)
    : OutboundTransAction(MoveSpoolJobsCmd, SockStream), job(j), stepid(id), dispatch_time(dispatched), last_job(last) {
    origin(QV_XactSchedd);
    destination(QV_XactStartd);
    // Held until the destructor, because handleAnswer and reInit use the job long after the caller
    // has queued this transaction.
    job->get_ref("MoveSpoolJobsStartdOutboundTransaction");
}

MoveSpoolJobsStartdOutboundTransaction::~MoveSpoolJobsStartdOutboundTransaction() {
    job->rel_ref("MoveSpoolJobsStartdOutboundTransaction");
}

void MoveSpoolJobsStartdOutboundTransaction::do_command() {
    static const char* const fn = "MoveSpoolJobsStartdOutboundTransaction::do_command";
    if (answered) return;
    RkDaemon* d = theDaemon();
    if (d == nullptr) return;
    string host = d->scheddHostName();
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Step id: %s target schedd: %s.\n", fn, stepid.c_str(), host.c_str());
    stream->encode();
    string id = stepid;
    status_ = stream->route(id) && stream->route(host);
    // A startd at version 159 gets the step id and host only; from 160 on the dispatch time
    // follows as an int.
    if (status_ && remoteVersion() >= DispatchTimeFirstVersion) {
        int t = static_cast<int>(dispatch_time);
        status_ = xdr_int(stream->xdrs(), &t);
    }
    if (!status_) return;
    status_ = stream->endofrecord(1);
    if (!status_) {
        dprintfx(D_ALWAYS, "%s: Error sending endofrecord.\n", fn);
        return;
    }
    int ack = 0;
    status_ = receive_ack(ack);
    if (!status_) return;
    // Set before the answer is handled, so that reInit dequeues instead of sending or recovering
    // again.
    answered = true;
    handleAnswer(ack);
}

void MoveSpoolJobsStartdOutboundTransaction::handleAnswer(int ack) {
    static const char* const fn = "MoveSpoolJobsStartdOutboundTransaction::do_command";
    RkDaemon* d = theDaemon();
    QvMachine* m = dynamic_cast<QvMachine*>(peerMachine());
    const char* mname = m != nullptr ? m->name().c_str() : "";
    ScheddJob* sj = d->findJob(job->id());
    // The job has left the tree, but our reference still allows reporting -33 to the move command
    // and clearing the spool.
    if (sj == nullptr) {
        message = RkDaemon::catalogMessage(
            58, 18,
            "2539-843 The Schedd cannot find the recently arrived job %s in the job tree. No further processing of "
            "the job will occur.\n",
            job->id().c_str());
        d->moveSpoolReturn(job, -33, message, 0, job->getMoveSpoolPort(), job->getMoveSpoolHost(), fn);
        d->clearSpoolDirectory(job, 1);
        d->terminateJob(job, 0, 0);
        return;
    }
    if (ack == 2) {
        dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: The Startd on host %s did not find the step %s. Calling recovery function.\n",
                 fn, mname, stepid.c_str());
        // Recovery runs before the job lock is taken, as in reInit; the lock covers the completion
        // check.
        d->moveSpoolStartdRecovery(stepid, m);
        sj->Lock(fn);
        d->checkMoveSpoolStartdCompletion(job, last_job);
        sj->UnLock(fn);
    } else {
        if (ack == 3)
            dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: The Startd on host %s reports that the step %s is already terminated.\n",
                     fn, mname, stepid.c_str());
        // Any ack other than 2 counts the machine as done, 3 included, since a terminated step
        // needs no new host. If the step is gone, the completion check still runs.
        sj->Lock(fn);
        if (ScheddStep* ss = d->findStep(stepid, fn)) {
            d->moveSpoolMachineDone(ss);
            ss->rel_stepRef(fn);
        }
        d->checkMoveSpoolStartdCompletion(job, last_job);
        sj->UnLock(fn);
    }
    sj->rel_jobRef(fn);
}

// With retry_max at 3, the first three failures return RETRY and the fourth recovers the step and
// returns DEQUEUE, which makes four tries.
int MoveSpoolJobsStartdOutboundTransaction::reInit(int) {
    static const char* const fn = "MoveSpoolJobsStartdOutboundTransaction::reInit";
    if (answered) return DEQUEUE;
    ++retry_count;
    if (retry_count <= retry_max) return RETRY;
    RkDaemon* d = theDaemon();
    if (d == nullptr) return DEQUEUE;
    QvMachine* m = dynamic_cast<QvMachine*>(peerMachine());
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Quarv_Schedd failed to contact the Startd on host %s.\n", fn,
             m != nullptr ? m->name().c_str() : "");
    d->moveSpoolStartdRecovery(stepid, m);
    // The completion check is needed here too, as no ack will come from this startd to trigger it.
    if (ScheddJob* sj = d->findJob(job->id())) {
        sj->Lock(fn);
        d->checkMoveSpoolStartdCompletion(job, last_job);
        sj->UnLock(fn);
        sj->rel_jobRef(fn);
    }
    return DEQUEUE;
}
