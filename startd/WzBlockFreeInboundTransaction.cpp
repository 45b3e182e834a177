/*
 * Reads a step id and a block name, queues a notice to the step's schedd when the sender is the
 * step's starter, and acknowledges with 1. The 1 says that the notice was read, not that it was
 * forwarded: an unknown step, a refused sender and a step without a schedd get it too. A read
 * error returns without an ack.
 */
#include "startd/WzBlockFreeInboundTransaction.h"

#include "config/QvMachine.h"
#include "job/Job.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/WzBlockFreeOutboundTransaction.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

WzBlockFreeInboundTransaction::~WzBlockFreeInboundTransaction() = default;

int WzBlockFreeInboundTransaction::commandFilter() { return 0; }

void WzBlockFreeInboundTransaction::do_command() {
    static const char* fn = "virtual void WzBlockFreeInboundTransaction::do_command()";
    string step_id, block_name;
    stream->decode();
    if (!stream->route(step_id)) {
        dprintfx(D_ALWAYS, "%s: Error routing step id from starter.\n", fn);
        status_ = 0;
        return;
    }
    if (!stream->route(block_name)) {
        dprintfx(D_ALWAYS, "%s: Error routing block name from starter.\n", fn);
        status_ = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "Receive WzBlockFreeCmd(%s) for stepid %s.\n", block_name.data(), step_id.data());
    Startd* d = Startd::theStartd;
    StartdStep* s = d != nullptr ? d->Starters.getEntry(step_id) : nullptr;
    if (s == nullptr) {
        dprintfx(D_ALWAYS, "%s: Step %s is not on this node; WzBlockFreeCmd(%s) is not forwarded.\n", fn,
                 step_id.data(), block_name.data());
    } else if (s->fromStarter(*stream, fn)) {
        dprintfx(D_FULLDEBUG, "Forward WzBlockFreeCmd to schedd\n");
        // The read lock covers just the fetching of the host name; the machine lookup and the
        // queueing run without it.
        s->lockRead(fn, __LINE__);
        const string host = s->job() != nullptr ? s->job()->scheddHost() : string();
        s->unlock(fn, __LINE__);
        // A step without a job yields an empty host, which becomes a null machine and ends in the
        // log message below.
        QvMachine* m = host.empty() ? nullptr : QvMachine::get_machine(host.data());
        if (m != nullptr)
            m->queueSchedd(new WzBlockFreeOutboundTransaction(step_id, block_name));
        else
            dprintfx(D_ALWAYS, "%s: Step %s has no schedd to forward WzBlockFreeCmd to.\n", fn, step_id.data());
    }
    // Given back on the refused path as well as the forwarded one.
    if (s != nullptr) StartdStep::relRef(s, fn, __LINE__);
    if (send_ack(1) == 0) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement routing.\n", fn);
}
