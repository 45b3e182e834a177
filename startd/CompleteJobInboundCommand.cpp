/*
 * Answers the schedd's order to complete a step and then acts on it. The step id is read first,
 * then looked up among the running starters and, failing that, as a status file on disk. The
 * result fixes the ack, which is sent before any work starts.
 */
#include "startd/CompleteJobInboundCommand.h"

#include <cerrno>

#include "job/StatusFile.h"
#include "sdo/stream/QvStream.h"
#include "startd/CompleteJobOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdJobCmd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/StepIdCheck.h"
#include "util/dprintf.h"

CompleteJobInboundCommand::~CompleteJobInboundCommand() = default;

void CompleteJobInboundCommand::do_command() {
    static const char* fn = "virtual void CompleteJobInboundCommand::do_command()";
    stream->decode();
    if (!stream->route(step_id)) {
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Cannot read Step id. errno = %d\n", errno);
        return;
    }
    dprintfx(D_COMMAND, "@@@ CompleteJob stepid %s\n", step_id.data());
    dprintfx(D_DAEMON, "COMPLETE_JOB: received transaction from schedd for step %s.\n", step_id.data());
    Startd* d = Startd::theStartd;
    // An id that fails stepIdNamesFile is neither looked up nor made into a file name, so it is
    // answered with 0.
    const bool named = d != nullptr && stepIdNamesFile(step_id);
    StartdStep* s = named ? d->Starters.getEntry(step_id) : nullptr;
    string file;
    if (s != nullptr) {
        ack = 1;
    } else {
        if (named) file = StartdJobCmd::terminatedStatusFile(step_id);
        if (named && StatusFile(file.data()).fileExists() == 1) {
            ack = 2;
            dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s has already terminated.\n", step_id.data());
        } else {
            ack = 0;
            dprintfx(D_ALWAYS, "COMPLETE_JOB: Unable to locate job data for step %s.\n", step_id.data());
        }
    }
    if (send_ack(ack) == 0) dprintfx(D_ALWAYS, "COMPLETE_JOB: Cannot send ack. errno = %d\n", errno);
    // Ack 1 is set only when s was found, so s is not null here. A failed ack is logged but does
    // not stop the work.
    if (ack == 1) s->enQueue(new CompleteJobOutboundTransaction(s), StartdMachine::local());
    if (ack == 2) d->reconstruct_terminated_step(file.data(), 0, nullptr);
    // Gives back the reference that came with getEntry.
    if (s != nullptr) StartdStep::relRef(s, fn, __LINE__);
}
