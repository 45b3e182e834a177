/*
 * Reads a step id and a list of failed hosts, then records the result in the step and wakes the
 * threads waiting on its condition. A list size of 0 is success; another size, or none received,
 * is failure. The step's mutex guards the result, and the reference from findStep is released at
 * the end.
 */
#include "schedd/ChgPowerStateCmdInboundTransaction.h"

#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/LogText.h"
#include "util/dprintf.h"

void ChgPowerStateCmdInboundTransaction::set_thread_control() { Thread::loseControl(); }

void ChgPowerStateCmdInboundTransaction::do_command() {
    const char* fn = "virtual void ChgPowerStateCmdInboundTransaction::do_command()";
    dprintfx(D_FULLDEBUG, "%s: begin.\n", fn);
    stream->decode();
    string sid;
    if (!stream->route(sid)) {
        dprintfx(D_FULLDEBUG, "%s: Failed to receive step id from resmgr.\n", fn);
        stream->skiprecord();
        return;
    }
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    ScheddStep* ss = d != nullptr ? d->findStep(sid, "ChgPowerStateCmdInboundTransaction") : nullptr;
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "%s: Unable to find step %s.\n", fn, logText(sid).c_str());
        stream->skiprecord();
        return;
    }
    int count = -1;
    const int rc = stream->route(count) ? 1 : 0;
    if (!rc) {
        dprintfx(D_FULLDEBUG, "%s: Failed to receive size of host list.\n", fn);
    } else if (count > 0) {
        // The names and states are read only to consume them.
        bool ok = true;
        // All names come before all states: a count of 2 means two strings, then two integers.
        // Reading stops at the first failure, and the rest of the record is then skipped.
        for (int i = 0; ok && i < count; ++i) {
            string h;
            if (!(ok = stream->route(h))) dprintfx(D_FULLDEBUG, "%s: Failed to receive host list.\n", fn);
        }
        for (int i = 0; ok && i < count; ++i) {
            int state = 0;
            if (!(ok = stream->route(state))) dprintfx(D_FULLDEBUG, "%s: Failed to receive power state list.\n", fn);
        }
        if (!ok) stream->skiprecord();
    }
    dprintfx(D_FULLDEBUG, "%s: Recv from resmgr with step id = %s, size of failed node list = %d, rc = %d.\n", fn,
             sid.c_str(), count, rc);
    if (RkStep* step = ss->step()) {
        step->get_power_wakeup_mtx().lock();
        if (rc) {
            // Only the size matters: 0 sets 1, while 3 sets 0 even if reading the names broke off,
            // as rc covers just the size.
            step->goingon(count == 0 ? 1 : 0);
        } else {
            step->goingon(0);
            dprintfx(D_ALWAYS, "%s: Failed to receive host list size, reject the job.\n", fn);
        }
        // The broadcast is made with the mutex held, so a waiter that tests the value under the
        // same mutex cannot miss it.
        step->get_power_wakeup_cond().broadcast();
        step->get_power_wakeup_mtx().unlock();
    }
    ss->rel_stepRef("ChgPowerStateCmdInboundTransaction");
    dprintfx(D_FULLDEBUG, "%s: end.\n", fn);
}
