/*
 * Reads one checkpoint update from the stream, looks its step up in the starter table and runs
 * processData on it under the step's lock. Update and step are each held by a reference, and every
 * return path drops those it has taken.
 */
#include "startd/StartdCkptUpdateInboundTransaction.h"

#include "startd/Startd.h"
#include "startd/StartdCkptUpdateData.h"
#include "startd/StartdStep.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

StartdCkptUpdateInboundTransaction::~StartdCkptUpdateInboundTransaction() = default;

void StartdCkptUpdateInboundTransaction::do_command() {
    static const char* fn = "virtual void StartdCkptUpdateInboundTransaction::do_command()";
    dprintfx(D_COMMAND, "@@@ CkptOrder\n");
    auto* u = new StartdCkptUpdateData;
    u->get_ref(fn);
    if (receiveData(u) != 0) {
        u->rel_ref(fn);
        return;
    }
    Startd* d = Startd::theStartd;
    StartdStep* s = d != nullptr ? d->Starters.getEntry(u->stepId) : nullptr;
    if (s == nullptr) {
        dprintfx(D_CKPT, "CKPT: %s update for unknown step %s dropped.\n", u->eventName(), u->stepId.data());
        u->rel_ref(fn);
        return;
    }
    s->lock(fn, __LINE__);
    u->processData(s);
    s->unlock(fn, __LINE__);
    // The answer goes out after the unlock, so a slow peer does not hold up others waiting for the
    // step.
    if (u->event == CkptUpdateData::CKPT_REQUEST) {
        dprintfx(D_CKPT, "%s Sending response (%d) for checkpoint request.\n", u->stepId.data(), u->okayToCkpt);
        if (!send_ack(u->okayToCkpt)) status_ = 0;
    }
    StartdStep::relRef(s, fn, __LINE__);
    u->rel_ref(fn);
}
