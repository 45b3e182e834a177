/*
 * Works in three stages: look the step up, send the answer, then give the vacate order. The order
 * waits for the answer to go out, so after a failed send a step in the table is left as it was.
 */
#include "startd/VacateJobCommand.h"

#include <cerrno>

#include "job/StatusFile.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StartdJobCmd.h"
#include "startd/StartdStep.h"
#include "startd/StepIdCheck.h"
#include "util/dprintf.h"

VacateJobCommand::~VacateJobCommand() = default;

void VacateJobCommand::do_command() {
    static const char* fn = "virtual void VacateJobCommand::do_command()";
    stream->decode();
    if (!stream->route(sid)) {
        dprintfx(D_ALWAYS, "VACATE_JOB: Can't receive sid\n");
        return;
    }
    dprintfx(D_COMMAND, "@@@ VacateJob stepid %s\n", sid.data());
    Startd* d = Startd::theStartd;
    int answer = 1;
    // The id also forms a file name below, so it must pass stepIdNamesFile before the table or the
    // disk is consulted; an id that does not pass is answered -1.
    StartdStep* s = d != nullptr && stepIdNamesFile(sid) ? d->Starters.getEntry(sid) : nullptr;
    if (s == nullptr) {
        dprintfx(D_ALWAYS, "VACATE_JOB: Step %s can not be found in the Starter table.\n", sid.data());
        answer = -1;
        if (d != nullptr && stepIdNamesFile(sid)) {
            const string file = StartdJobCmd::terminatedStatusFile(sid);
            StatusFile f(file.data());
            // A rebuilt step changes the answer to 1, but s stays null, so no vacate order follows
            // for it here.
            if (f.fileExists() == 1 && d->reconstruct_terminated_step(file.data(), 1, nullptr)) answer = 1;
        }
    }
    stream->encode();
    bool sent = false;
    if (!stream->route(answer))
        dprintfx(D_ALWAYS, "VACATE_JOB: Job %s Can't send ack. errno = %d\n", sid.data(), errno);
    else if (!stream->endofrecord(TRUE))
        dprintfx(D_ALWAYS, "VACATE_JOB: Job %s Cannot send ack. errno = %d\n", sid.data(), errno);
    else
        sent = true;
    if (sent) {
        dprintfx(D_DAEMON, "VACATE_JOB: Received vacate order for step %s.\n", sid.data());
        // s can come only from d's table, so a non-null s means d is non-null too.
        if (s != nullptr) d->Starters.vacate_order(s, nullptr);
    }
    if (s != nullptr) StartdStep::relRef(s, fn, __LINE__);
}
