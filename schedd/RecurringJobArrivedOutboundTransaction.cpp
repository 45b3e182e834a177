/*
 * Offers a job to the central manager and moves its steps to the reservation occurrence named in
 * the reply. do_command sends the job and the ending integer, reads the binding id, stores the new
 * reservation id in each step and its spool record, and only then reads the acknowledgement. A
 * failure on the stream sets status_ to 0, and reInit counts the attempts until it gives up and
 * asks for a central manager reset.
 */
#include "schedd/RecurringJobArrivedOutboundTransaction.h"

#include <cstring>

#include "fwork/RouteDaemon.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddJob.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace {

// Gives null when the process is not an RkDaemon; the callers test for that.
RkDaemon* daemon() { return dynamic_cast<RkDaemon*>(NetProcess::theNetProcess); }

// The first step's reservation id, read under its lock: a bind may change it.
string firstReservationId(RkJob* job) {
    JobStep::cursor_t c = nullptr;
    Step* first = job->getFirstJobStep(c);
    if (first == nullptr) return string();
    first->lockRead();
    string id = first->reservationId();
    first->unlock();
    return id;
}

}  // namespace

RecurringJobArrivedOutboundTransaction::RecurringJobArrivedOutboundTransaction(int command, ScheddJob* sj)
    : OutboundTransAction(command, SockStream), job(sj->job()), schedd_job(sj) {
    origin(QV_XactSchedd);
    destination(QV_XactCM);
    // job is borrowed from the wrapper, so the reference on the wrapper has to last as long as
    // this transaction.
    schedd_job->get_jobRef("RecurringJobArrivedOutboundTransaction::RecurringJobArrivedOutboundTransaction(int, ScheddJob*)");
}

RecurringJobArrivedOutboundTransaction::~RecurringJobArrivedOutboundTransaction() {
    schedd_job->rel_jobRef("virtual RecurringJobArrivedOutboundTransaction::~RecurringJobArrivedOutboundTransaction()");
}

// Cuts the id at its last 'r' and appends "r." and the binding. For "c1.15.r.3" and binding 7, loc
// is 6, the kept part is "c1.15." and the result is "c1.15.r.7". With no 'r', loc is -1 and the
// result is just "r.7".
string RecurringJobArrivedOutboundTransaction::newReservationId(const string& id, int binding_oid, int& loc) {
    const char* r = std::strrchr(id.c_str(), 'r');
    loc = r != nullptr ? static_cast<int>(r - id.c_str()) : -1;
    string out = loc > 0 ? id.substr(0, loc) : string();
    out += "r.";
    out += binding_oid;
    return out;
}

// A step whose spool write fails is logged and the loop goes on, so the remaining steps still get
// the new id.
void RecurringJobArrivedOutboundTransaction::rebindSteps(const string& reservation_id) {
    RkDaemon* d = daemon();
    JobStep::cursor_t c = nullptr;
    for (Step* s = job->getFirstJobStep(c); s != nullptr; s = job->getNextJobStep(c)) {
        // Only while the id changes: a start order for the step may be under
        // way, and the spool write below takes the steps' locks itself.
        s->lock();
        s->reservationId(reservation_id);
        s->unlock();
        if (d == nullptr || d->preserveStep(s) != 0)
            dprintfx(D_ALWAYS, "RES: RecurringJobArrivedOutboundTransaction: JobQueue update failed for Step %s.\n",
                     s->id().c_str());
    }
}

void RecurringJobArrivedOutboundTransaction::do_command() {
    RkDaemon* d = daemon();
    dprintfx(D_DAEMON, "stepsHaveTerminated: Job %s requeued to CM.\n", job->id().c_str());
    stream->encode();
    stream->routeFlag(routeFlag());
    if (dprintf_flag_is_set(0x100000000ULL))
        dprintfx(D_RESERVATION, "RecurringJobArrivedOutboundTransaction::do_command(), step->reservation_id = %s.\n",
                 firstReservationId(job).c_str());
    Element* e = job;
    if (!stream->route(e)) {
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Error requeue job %s to CM.\n", job->id().c_str());
        status_ = 0;
        return;
    }
    if (d == nullptr || !d->sendEndingInteger(*stream)) {
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Error sending ending integer for job %s to CM.\n", job->id().c_str());
        status_ = 0;
        return;
    }
    stream->decode();
    int binding_oid = 0;
    // xdr_int returns nonzero on success, so the errorCode in the log line below is 1 when all
    // went well.
    const int rc = xdr_int(stream->xdrs(), &binding_oid);
    if (!rc) {
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Cannot receive binding oid for job %s from CM Will retry.\n",
                 job->id().c_str());
        status_ = 0;
        return;
    }
    dprintfx(D_RESERVATION, "stepsHaveTerminated: binding_oid = %d, errorCode = %d\n", binding_oid, rc);
    int loc = -1;
    const string reservation_id = newReservationId(firstReservationId(job), binding_oid, loc);
    dprintfx(D_RESERVATION, "stepsHaveTerminated: loc = %d.\n", loc);
    dprintfx(D_RESERVATION, "stepsHaveTerminated: new_reservation_id = %s.\n", reservation_id.c_str());
    // The steps are rebound before the acknowledgement arrives. If that read fails, the next
    // attempt sends the job with the new id; newReservationId replaces the last binding rather
    // than adding to it, so repeated attempts do not lengthen the id.
    rebindSteps(reservation_id);
    int ack = -1;
    // skiprecord drops whatever is left of the reply and leaves the stream at a record boundary.
    if (!xdr_int(stream->xdrs(), &ack) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS, "stepsHaveTerminated: Cannot receive acknowledgement for job %s from CM Will retry.\n",
                 job->id().c_str());
        status_ = 0;
    }
}

int RecurringJobArrivedOutboundTransaction::reInit(int) {
    static const char* const fn =
        "virtual OutboundTransAction::_reinit_rc RecurringJobArrivedOutboundTransaction::reInit(int)";
    // Counts 1 to 5 give RETRY and the sixth failure falls through, so the job is sent six times
    // before the reset is queued.
    if (++retry_count <= retry_max) return RETRY;
    dprintfx(D_ALWAYS, "stepsHaveTerminated(%s): Job %s tried to send to central manager %d times. Giving up.\n", fn,
             job->id().c_str(), retry_count);
    dprintfx(D_ALWAYS, "stepsHaveTerminated(%s): Queuing ResetCMOutboundTransaction to central manager.\n", fn);
    if (RkDaemon* d = daemon()) d->resetCM();
    return DEQUEUE;
}
