#include "schedd/JobArrivedOutboundTransaction.h"

#include "fwork/RouteDaemon.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/ScheddJob.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(int command, ScheddJob* sj)
    : OutboundTransAction(command, SockStream), job(sj->job()), schedd_job(sj) {
    origin(QV_XactSchedd);
    destination(QV_XactCM);
    schedd_job->get_jobRef("JobArrivedOutboundTransaction::JobArrivedOutboundTransaction(int, ScheddJob*)");
}

JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction() {
    schedd_job->rel_jobRef("virtual JobArrivedOutboundTransaction::~JobArrivedOutboundTransaction()");
}

void JobArrivedOutboundTransaction::do_command() {
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    dprintfx(D_DAEMON | D_COMMAND, "JOB_NEW: Job %s queued to CM.\n", job->id().c_str());
    stream->encode();
    stream->routeFlag(routeFlag());
    Element* e = job;
    if (!stream->route(e)) {
        dprintfx(D_ALWAYS, "JOB_NEW: Error sending job %s to CM.\n", job->id().c_str());
        status_ = 0;
        return;
    }
    if (d == nullptr || !d->sendEndingInteger(*stream)) {
        dprintfx(D_ALWAYS, "JOB_NEW: Error sending ending integer for job %s to CM.\n", job->id().c_str());
        status_ = 0;
        return;
    }
    int ack = -1;
    if (!receive_ack(ack)) {
        dprintfx(D_ALWAYS, "JOB_NEW: Cannot receive acknowledgement for job %s from central manager. Will retry.\n",
                 job->id().c_str());
        status_ = 0;
    }
}

int JobArrivedOutboundTransaction::reInit(int) {
    static const char* const fn = "virtual OutboundTransAction::_reinit_rc JobArrivedOutboundTransaction::reInit(int)";
    if (++retry_count <= retry_max) return RETRY;
    dprintfx(D_ALWAYS, "JOB_NEW(%s): Job %s tried to send to central manager %d times. Giving up.\n", fn, job->id().c_str(),
             retry_count);
    dprintfx(D_ALWAYS, "JOB_NEW(%s): Queuing ResetCMOutboundTransaction to central manager.\n", fn);
    if (RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess)) d->pleaseSendResetCM();
    return 0;
}
