#include "schedd/RecurringJobArrivedOutboundTransaction.h"

#include <cstring>

#include "fwork/RouteDaemon.h"
#include "schedd/RkDaemon.h"
#include "schedd/RkJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

RecurringJobArrivedOutboundTransaction::RecurringJobArrivedOutboundTransaction(int command, ScheddJob* sj)
    : OutboundTransAction(command, SockStream), job(sj->job()), schedd_job(sj) {
    origin(QV_XactSchedd);
    destination(QV_XactCM);
    schedd_job->get_jobRef(
        "RecurringJobArrivedOutboundTransaction::RecurringJobArrivedOutboundTransaction(int, ScheddJob*)");
}

RecurringJobArrivedOutboundTransaction::~RecurringJobArrivedOutboundTransaction() {
    schedd_job->rel_jobRef("virtual RecurringJobArrivedOutboundTransaction::~RecurringJobArrivedOutboundTransaction()");
}

string RecurringJobArrivedOutboundTransaction::newReservationId(const string& rid, int binding) {
    const char* text = rid.c_str();
    const char* r = std::strrchr(text, 'r');
    string out = (r == nullptr || r == text) ? string() : string(text, static_cast<int>(r - text));
    dprintfx(0x100000000ULL, "stepsHaveTerminated: loc = %d.\n", r == nullptr ? -1 : static_cast<int>(r - text));
    out += "r.";
    out += binding;
    dprintfx(0x100000000ULL, "stepsHaveTerminated: new_reservation_id = %s.\n", out.c_str());
    return out;
}

void RecurringJobArrivedOutboundTransaction::do_command() {
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    const char* id = job->id().c_str();
    dprintfx(0x100000, "stepsHaveTerminated: Job %s requeued to CM.\n", id);
    stream->encode();
    stream->routeFlag(routeFlag());
    JobStep::cursor_t c = nullptr;
    Step* first = job->getFirstJobStep(c);
    const string rid = first != nullptr ? first->reservationId() : string();
    dprintfx(0x100000000ULL, "RecurringJobArrivedOutboundTransaction::do_command(), step->reservation_id = %s.\n",
             rid.c_str());
    Element* e = job;
    if (!stream->route(e)) {
        dprintfx(1, "stepsHaveTerminated: Error requeue job %s to CM.\n", id);
        status_ = 0;
        return;
    }
    if (d == nullptr || !d->sendEndingInteger(*stream)) {
        dprintfx(1, "stepsHaveTerminated: Error sending ending integer for job %s to CM.\n", id);
        status_ = 0;
        return;
    }
    stream->decode();
    int binding = -1;
    if (!xdr_int(stream->xdrs(), &binding)) {
        dprintfx(1, "stepsHaveTerminated: Cannot receive binding oid for job %s from CM Will retry.\n", id);
        status_ = 0;
        return;
    }
    dprintfx(0x100000000ULL, "stepsHaveTerminated: binding_oid = %d, errorCode = %d\n", binding, 0);
    const string next = newReservationId(rid, binding);
    c = nullptr;
    for (Step* s = job->getFirstJobStep(c); s != nullptr; s = job->getNextJobStep(c)) {
        // Each step changes under its own lock, one at a time.
        ScheddStep* ss = d->findStep(s->id(), "RecurringJobArrivedOutboundTransaction::do_command");
        if (ss != nullptr) ss->Lock("RecurringJobArrivedOutboundTransaction::do_command");
        s->reservationId(next);
        if (d->preserveStep(s) < 0)
            dprintfx(1, "RES: RecurringJobArrivedOutboundTransaction: JobQueue update failed for Step %s.\n",
                     s->id().c_str());
        if (ss != nullptr) {
            ss->UnLock("RecurringJobArrivedOutboundTransaction::do_command");
            ss->rel_stepRef("RecurringJobArrivedOutboundTransaction::do_command");
        }
    }
    int ack = -1;
    if (!xdr_int(stream->xdrs(), &ack) || !stream->skiprecord()) {
        dprintfx(1, "stepsHaveTerminated: Cannot receive acknowledgement for job %s from CM Will retry.\n", id);
        status_ = 0;
    }
}

int RecurringJobArrivedOutboundTransaction::reInit(int) {
    static const char* const fn =
        "virtual OutboundTransAction::_reinit_rc RecurringJobArrivedOutboundTransaction::reInit(int)";
    if (++retry_count <= retry_max) return RETRY;
    dprintfx(1, "stepsHaveTerminated(%s): Job %s tried to send to central manager %d times. Giving up.\n", fn,
             job->id().c_str(), retry_count);
    dprintfx(1, "stepsHaveTerminated(%s): Queuing ResetCMOutboundTransaction to central manager.\n", fn);
    if (RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess)) d->resetCM();
    return 0;
}
