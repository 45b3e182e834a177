#include "schedd/JobBindInboundTransaction.h"

#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace {
constexpr int RESERVATION_BIND_FIRM = 4;
constexpr int RESERVATION_BIND_SOFT = 8;
}  // namespace

JobBindInboundTransaction::~JobBindInboundTransaction() = default;

int JobBindInboundTransaction::commandFilter() {
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    return d != nullptr && d->isCentralManager(machine) ? 0 : 1;
}

void JobBindInboundTransaction::do_command() {
    static const char* const fn = "JobBindInboundTransaction::do_command";
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    dprintfx(D_RESERVATION, "RES: Enter JobBindInboundTransaction::do_command\n");
    string id, rid;
    int method = 0;
    stream->decode();
    if (!stream->route(id)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive stepid from CM.\n");
        return;
    }
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Received stepid=%s\n", id.c_str());
    dprintfx(D_COMMAND, "@@@ JobBindCmd: stepid %s\n", id.c_str());
    if (!stream->route(rid)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive reservation_id from CM.\n");
        return;
    }
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Received reservation_id=%s\n", rid.c_str());
    if (!stream->route(method)) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive step reservation_binding_method from CM.\n");
        return;
    }
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Received reservation_binding_method=%d\n", method);
    status_ = send_ack(0);
    dprintfx(D_RESERVATION, "RES: JobBindCmd: send_ack to CM, rc = %d\n", status_);
    if (d == nullptr) return;
    ScheddStep* ss = d->findStep(id, fn);
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot find step %s.\n", id.c_str());
        return;
    }
    ss->Lock(fn);
    RkStep* step = ss->step();
    const string before = step->reservationId();
    if (step->isContainer()) {
        step->containerReservationId(rid);
    } else {
        step->reservationId(rid);
        step->reservationBindingMethod(method == RESERVATION_BIND_SOFT ? RESERVATION_BIND_SOFT : RESERVATION_BIND_FIRM);
    }
    step->requestedReservationId(string());
    dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s: change reservation_id from (%s) to (%s).\n", id.c_str(),
             before.c_str(), rid.c_str());
    d->startPreserveStepThread(ss);
    ss->UnLock(fn);
    ss->rel_stepRef(fn);
}
