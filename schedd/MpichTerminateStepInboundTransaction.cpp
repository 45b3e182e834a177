/*
 * Reads a step id and an error text, then removes the step with that text among its messages. A
 * failed read or an unknown step ends the command with nothing removed.
 */
#include "schedd/MpichTerminateStepInboundTransaction.h"

#include "schedd/RkDaemon.h"
#include "schedd/RkStep.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

MpichTerminateStepInboundTransaction::~MpichTerminateStepInboundTransaction() = default;

void MpichTerminateStepInboundTransaction::do_command() {
    RkDaemon* d = dynamic_cast<RkDaemon*>(NetProcess::theNetProcess);
    stream->decode();
    status_ = stream->route(sid);
    if (!status_) {
        dprintfx(D_ALWAYS, "MPICH_TERMINATE: Cannot receive step id.\n");
        return;
    }
    status_ = stream->route(error_msg);
    if (!status_) {
        dprintfx(D_ALWAYS, "MPICH_TERMINATE: Cannot receive Error Msg.\n");
        return;
    }
    dprintfx(D_FULLDEBUG | D_DAEMON, "%s: Received MPICH terminate message %s\n", sid.c_str(), error_msg.c_str());
    if (d == nullptr) return;
    ScheddStep* ss = d->findStep(sid, "MpichTerm::do_command->findStep");
    if (ss == nullptr) {
        dprintfx(D_ALWAYS, "MPICH_TERMINATE: Invalid step %s.\n", sid.c_str());
        return;
    }
    // Only a peer that passes the owner check can end the step.
    if (d->stepOwnerCheck(*stream, ss, "MPICH_TERMINATE")) {
        ss->Lock("MpichTerm::do_command");
        // Recorded before removeStep and under the same lock, so the reason is already on the step
        // when its removal starts.
        ss->step()->messages(error_msg);
        d->removeStep(ss, nullptr);
        ss->UnLock("MpichTerm::do_command");
    }
    // Balances findStep whether or not the owner check passed.
    ss->rel_stepRef("MpichTerm::do_command->findStep");
}
