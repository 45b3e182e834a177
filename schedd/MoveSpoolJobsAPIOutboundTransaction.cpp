/*
 * Tells the launcher of an interactive job which schedd now holds the job. do_command sends the
 * job id and this daemon's host name and waits for an acknowledgement, while reInit limits the
 * attempts and completes the job when they run out. The answered flag links the two: once set,
 * nothing is sent again and reInit dequeues. The job reference taken at construction keeps the job
 * usable in both until the destructor.
 */
#include "schedd/MoveSpoolJobsAPIOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

MoveSpoolJobsAPIOutboundTransaction::MoveSpoolJobsAPIOutboundTransaction(RkJob* j)
    : OutboundTransAction(MoveSpoolJobsCmd, SockStream), job(j) {
    origin(QV_XactSchedd);
    destination(QV_XactAPI);
    job->get_ref("MoveSpoolJobsAPIOutboundTransaction");
}

MoveSpoolJobsAPIOutboundTransaction::~MoveSpoolJobsAPIOutboundTransaction() {
    job->rel_ref("MoveSpoolJobsAPIOutboundTransaction");
}

void MoveSpoolJobsAPIOutboundTransaction::do_command() {
    static const char* const fn = "MoveSpoolJobsAPIOutboundTransaction::do_command";
    if (answered) return;
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    if (d == nullptr) return;
    string id = job->id();
    string host = d->scheddHostName();
    dprintfx(D_FULLDEBUG, "(MOVE_SPOOL_JOBS) %s: Job: %s target schedd: %s.\n", fn, id.c_str(), host.c_str());
    stream->encode();
    status_ = stream->route(id) && stream->route(host);
    if (status_) status_ = stream->endofrecord(1);
    if (!status_) return;
    int ack = 0;
    status_ = receive_ack(ack);
    if (!status_) return;
    // Set for whatever value came back. An answer other than 1 is logged but not retried, and it
    // does not complete the job.
    answered = true;
    if (ack != 1)
        dprintfx(D_ALWAYS,
                 "(MOVE_SPOOL_JOBS) %s: The API process reported an error processing the inbound transaction. "
                 "status = %d\n",
                 fn, ack);
}

int MoveSpoolJobsAPIOutboundTransaction::reInit(int) {
    if (answered) return DEQUEUE;
    // With retry_max at 3, calls one to three return RETRY; the fourth gives up and completes the
    // job.
    ++retry_count;
    if (retry_count <= retry_max) return RETRY;
    dprintfx(D_ALWAYS,
             "(MOVE_SPOOL_JOBS): Job %s tried to send schedd host update to NVX process %d times. Forcing interactive "
             "job to complete.\n",
             job->id().c_str(), retry_count);
    if (RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess)) {
        string id = job->id();
        d->completeJobCommand(id, static_cast<long>(job->queued()));
    }
    return DEQUEUE;
}
