// The step's side of the checkpoint updates the startd sends on its own.
#include "api/common/CkptUpdateData.h"
#include "api/common/CkptUpdateOutboundTransaction.h"
#include "config/QvMachine.h"
#include "fwork/RouteDaemon.h"
#include "startd/StartdStep.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

void StartdStep::queueCkptUpdate(QvMachine* schedd) {
    if (schedd == nullptr) return;
    // The status tells the schedd again of a checkpoint under way, or of
    // the end of the last one, in case the update itself went astray.
    auto* u = new CkptUpdateData;
    u->stepId = id();
    u->startTime = ckptStartTime();
    if (checkpointing() == 1) {
        u->event = CkptUpdateData::CKPT_START;
    } else {
        u->event = CkptUpdateData::CKPT_END;
        u->endTime = ckptEndTime();
        u->returnCode = ckptReturnCode();
    }
    auto* t = new CkptUpdateOutboundTransaction(u, -1);
    t->origin(QV_XactStartd);
    t->destination(QV_XactSchedd);
    dprintfx(D_CKPT, "CKPT: Step %s queueing %s to schedd at %s.\n", id().data(), u->eventName(),
             schedd->name().data());
    schedd->queueStatus(t);
}
