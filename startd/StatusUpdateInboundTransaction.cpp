/*
 * Takes a status sent by a step's starter into the status object the step keeps for this machine.
 * do_command reads the step id, gets the step with a reference from the startd's table and checks
 * that the stream belongs to its starter. Decoding, merging and the step's reaction then run under
 * one hold of the status lock. The answer is 1 only if the status was taken over, and -1 for any
 * other outcome once the id is read; an unreadable id gets no answer.
 */
#include "startd/StatusUpdateInboundTransaction.h"

#include "fwork/HostResolver.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "util/dprintf.h"

StatusUpdateInboundTransaction::~StatusUpdateInboundTransaction() = default;

void StatusUpdateInboundTransaction::do_command() {
    static const char* fn = "virtual void StatusUpdateInboundTransaction::do_command()";
    stream->routeFlag(0x5400003F);
    stream->decode();
    if (!stream->route(step_id)) {
        dprintfx(D_ALWAYS, "%s: Error routing step id from starter.\n", fn);
        status_ = 0;
        return;
    }
    dprintfx(D_COMMAND, "@@@ StatusUpdateInboundTransaction for %s.\n", step_id.data());
    ack = -1;
    Startd* d = Startd::theStartd;
    ss = d != nullptr ? d->Starters.getEntry(step_id) : nullptr;
    // The lookup's reference is given back here, and the null pointer leads a foreign sender into
    // the same -1 answer as an unknown id.
    if (ss != nullptr && !ss->fromStarter(*stream, fn)) {
        StartdStep::relRef(ss, fn, __LINE__);
        ss = nullptr;
    }
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "%s: Cannot locate step with id=%s for status update.\n", fn, step_id.data());
    } else {
        ss->statusLock(fn);
        const string local = HostResolver::localName();
        Status* st = nullptr;
        if (QvMachine* m = QvMachine::find_machine(local.data())) {
            st = ss->machineStatus(*m);
            m->rel_ref(nullptr);
        }
        if (st == nullptr) {
            dprintfx(D_ALWAYS, "%s: No status object found for %s.\n", fn, local.data());
        } else {
            // Read into a copy: a status cut short never reaches the step.
            Status incoming;
            if (incoming.routeFastPath(*stream)) {
                DispatchUsage* kept = st->dispatchUsage();
                // Keeps the record alive while update works on the status that holds it; the
                // reference is returned once the record has been set again.
                if (kept != nullptr) kept->get_ref(fn);
                DispatchUsage* sent = incoming.dispatchUsage();
                if (kept != nullptr && sent != nullptr) sent->assign(*kept);
                st->update(incoming);
                // The step's own usage record stays the status's.
                if (kept != nullptr) {
                    st->dispatchUsage(kept);
                    kept->rel_ref(fn);
                }
                dprintfx(D_DAEMON | D_COMMAND, "@@@ JOB_STATUS: Status %s, received from Step id %s.\n", st->stateName(),
                         step_id.data());
                // Comes after the merge, so the step reacts to the new state.
                ss->receive_status();
                ack = 1;
            } else {
                dprintfx(D_ALWAYS, "%s: Error routing status object for %s.\n", fn, step_id.data());
                st->clearMessages();
                ack = -1;
            }
        }
        ss->statusUnLock(fn);
        StartdStep::relRef(ss, fn, __LINE__);
        ss = nullptr;
    }
    // Only a failed send clears status_ here; a -1 that was delivered leaves it unchanged.
    if (send_ack(ack) == 0) status_ = 0;
    dprintfx(D_COMMAND, "StatusUpdateInboundTransaction completed for %s.\n", step_id.data());
}
