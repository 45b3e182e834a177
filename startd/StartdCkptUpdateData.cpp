/*
 * Applies a checkpoint event to a step: for a start and an end the base class's handling runs
 * first, then the startd adjusts the timers and tells the schedd through queueToSchedd. The
 * checkpoint interval stops while a checkpoint runs and starts again when it ends or fails to
 * start. Starts and ends are reported by the primary node alone, a failed start by whichever node
 * handles it.
 */
#include "startd/StartdCkptUpdateData.h"

#include <unistd.h>

#include "api/common/CkptUpdateOutboundTransaction.h"
#include "config/QvMachine.h"
#include "fwork/RouteDaemon.h"
#include "job/Job.h"
#include "startd/StartdStep.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

StartdCkptUpdateData::~StartdCkptUpdateData() = default;

void StartdCkptUpdateData::queueToSchedd(StartdStep& s, CkptUpdateData* update) {
    auto* t = new CkptUpdateOutboundTransaction(update, -1);
    t->origin(QV_XactStartd);
    t->destination(QV_XactSchedd);
    const string host = s.job() != nullptr ? s.job()->scheddHost() : string();
    QvMachine* m = host.empty() ? nullptr : QvMachine::get_machine(host.data());
    dprintfx(D_CKPT, "CKPT: Sending %s for step %s to schedd on %s.\n", update->eventName(), update->stepId.data(),
             host.data());
    if (m != nullptr) {
        m->queueStatus(t);
    } else {
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
    }
}

int StartdCkptUpdateData::processCkptStart(Step* step) {
    auto* s = dynamic_cast<StartdStep*>(step);
    const int rc = CkptUpdateData::processCkptStart(step);
    // A base result of 1 ends the handling: no timer changes and the schedd hears nothing.
    if (rc == 1 || s == nullptr) return rc;
    record_event = 1;
    if (!s->isStopped()) s->startCkptTimers();
    s->stopCkptInterval();
    if (s->isPrimaryNode()) {
        const int used = s->ignoreWallClock();
        // A new update goes out in place of this one, carrying the value that ignoreWallClock
        // returned.
        auto* u = new CkptUpdateData;
        u->stepId = stepId;
        u->event = CKPT_START;
        u->startTime = startTime;
        u->wallClockUsed = used;
        queueToSchedd(*s, u);
    }
    return rc;
}

int StartdCkptUpdateData::processCkptEnd(Step* step) {
    auto* s = dynamic_cast<StartdStep*>(step);
    const int rc = CkptUpdateData::processCkptEnd(step);
    if (s == nullptr) return rc;
    record_event = 2;
    s->stopCkptTimers();
    s->startCkptInterval();
    if (s->isPrimaryNode()) {
        s->monitorWallClock();
        // The product's tasks settle before the schedd acts on the end; the
        // step stays locked meanwhile.
        if (event == CKPT_END) ::sleep(1);
        // The received object itself is queued, so the outbound transaction shares it with the
        // receiver, which holds its own reference.
        queueToSchedd(*s, this);
    }
    return rc;
}

int StartdCkptUpdateData::processCkptStartFail(Step* step) {
    auto* s = dynamic_cast<StartdStep*>(step);
    if (s == nullptr) return 0;
    s->checkpointing(0);
    s->ckptAnnounced(false);
    s->ckptStartTime(0);
    s->startCkptInterval();
    queueToSchedd(*s, this);
    return 0;
}
