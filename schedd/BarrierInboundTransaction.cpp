/*
 * Counts a step's machines down as ready messages arrive and, when none is left, has the daemon
 * send the barrier's removal. The count is kept in the step and changed here under the step's
 * lock; no reply is written to the stream.
 */
#include "schedd/BarrierInboundTransaction.h"

#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

BarrierInboundTransaction::~BarrierInboundTransaction() = default;

void BarrierInboundTransaction::do_command() {
    static const char* const fn = "BarrierInboundTransaction::do_command";
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    string id;
    stream->decode();
    status_ = stream->route(id);
    if (!status_) return;
    dprintfx(D_COMMAND, "BARRIER: %s is ready to barrier removal for step %s.\n",
             machine != nullptr ? machine->name().c_str() : "", id.c_str());
    if (d == nullptr) return;
    ScheddStep* ss = d->findStep(id, fn);
    if (ss == nullptr) return;
    ss->Lock(fn);
    RkStep* step = ss->step();
    int left = step->barrierCount();
    // A negative count means no barrier is in progress. With 3 machines the stored count goes from
    // -1 to 2, to 1, then back to -1 as the third arrival opens it.
    left = left < 0 ? step->machineCount() - 1 : left - 1;
    const bool open = left <= 0;
    step->barrierCount(open ? -1 : left);
    ss->UnLock(fn);
    if (open) {
        d->sendRemoveBarrier(step);
        dprintfx(D_COMMAND, "BARRIER: The barrier is open. Sent remove barrier for step %s.\n", id.c_str());
    }
    ss->rel_stepRef(fn);
}
