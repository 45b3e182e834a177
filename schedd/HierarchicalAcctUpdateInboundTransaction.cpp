/*
 * Takes the accounting usage that many machines of one step report in one message and stores it in
 * the step's machine records. do_command reads the whole message, acknowledges it, and only then
 * works through the list under the step's lock. The acknowledgement therefore says whether the
 * step was found, not whether the usage was stored. After findStep, the return paths go through
 * releaseStep, so a new early return must do the same.
 */
#include "schedd/HierarchicalAcctUpdateInboundTransaction.h"

#include <cstring>

#include "config/QvMachine.h"
#include "job/DispatchUsage.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace {
constexpr const char* Label = "HierarchicalAcctUpdateInboundTx";
}  // namespace

void HierarchicalAcctUpdateInboundTransaction::do_command() {
    msg_prefix = "H_ACCT_UPDATE";
    stream->routeFlag(Route);
    stream->decode();
    if (!routeStepId()) return;
    dprintfx(D_COMMAND, "@@@ HierarchicalAcctCmd stepid %s from %s\n", sid.c_str(), senderName());
    findStep(Label);
    // From version 233 on the oldest version is a field of the message. For older peers nothing
    // may be read here, and the step supplies the values.
    if (stream->getCommonVersion() > 232) {
        if (status_) routeOldestVersion();
    } else {
        versionAndAcctFromStep();
    }
    if (status_) routeStatusList();
    // A message that could not be read in full is dropped without an acknowledgement.
    if (!status_) {
        releaseStep(Label);
        return;
    }
    int ack;
    if (step != nullptr) {
        dprintfx(D_FULLDEBUG, "%s: Found corresponding ScheddStep for %s .\n", msg_prefix, sid.c_str());
        ack = 1;
    } else {
        dprintfx(D_ALWAYS, "%s: Could not find corresponding Step for %s .\n", msg_prefix, sid.c_str());
        ack = -1;
    }
    if (!send_ack(ack)) dprintfx(D_ALWAYS, "%s: Error sending acknowledgement for step %s.\n", msg_prefix, sid.c_str());
    // A lost acknowledgement is only logged: the usage has been received and is still stored
    // below.
    status_ = 1;
    if (ack != 1) {
        releaseStep(Label);
        return;
    }
    ss->Lock(Label);
    Step::MachineStatusSet::cursor_t c = nullptr;
    // The cursor serves both calls: next moves it to a machine, and attribute(c) gives the status
    // received for that same machine.
    for (QvMachine* m = statusList.next(c); m != nullptr; m = statusList.next(c)) {
        const char* name = m->name().c_str();
        Status* stored = step->machineStatus(*m);
        if (stored == nullptr) {
            dprintfx(D_ALWAYS, "%s: %s Cannot find status object for machine %s.\n", msg_prefix, sid.c_str(), name);
            // An unknown machine costs only its own entry; the rest of the list is still applied.
            continue;
        }
        Status* received = statusList.attribute(c);
        if (received == nullptr) {
            dprintfx(D_ALWAYS, "%s:%s Null Status is received for machine %s .\n", msg_prefix, sid.c_str(), name);
            continue;
        }
        // A record that holds the final event already has the dispatch's
        // last usage: a later copy would only overwrite it.
        bool completed = false;
        if (DispatchUsage* du = stored->dispatchUsage()) {
            for (int i = 0; i < du->eventCount(); ++i) {
                const char* ev = du->event(i)->name().c_str();
                dprintfx((D_HISTORY | D_ACCOUNTING), "%s:%d step %s, machine %s, event: %s.\n", msg_prefix, 3321, sid.c_str(), name,
                         ev != nullptr ? ev : "NULL");
                if (ev != nullptr && std::strcmp(ev, "completed") == 0) completed = true;
            }
        }
        dprintfx(D_DAEMON, "%s: step %s, machine %s, complete_event_existed: %d.\n", msg_prefix, sid.c_str(), name,
                 completed ? 1 : 0);
        if (completed) {
            dprintfx(D_ALWAYS, "%s: %s completed event existed for machine %s, skip copy.\n", msg_prefix, sid.c_str(), name);
            continue;
        }
        if (received->dispatchUsage() != nullptr && stored->dispatchUsage() != nullptr)
            received->dispatchUsage()->assign(*stored->dispatchUsage());
        // Counted even if one side had no usage to copy, but not for the machines skipped above.
        // With 4 machines the fourth counted update recalculates the total and sets the count back
        // to 0. The count is kept in the step, so one round may spread over several messages.
        ss->incrAcctUpdateCount();
        if (ss->acctUpdateCount() >= step->machineCount()) {
            step->recalcUsageTotal();
            ss->resetAcctUpdateCount();
        }
        dprintfx(D_DAEMON, "%s: Step %s received usage from Startd for %s.\n", msg_prefix, sid.c_str(), name);
    }
    ss->UnLock(Label);
    releaseStep(Label);
}
