#include "startd/KillJobCommand.h"

#include <cerrno>

#include "job/StatusFile.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "startd/StepIdCheck.h"
#include "util/dprintf.h"

KillJobCommand::~KillJobCommand() = default;

void KillJobCommand::do_command() {
    stream->decode();
    if (!stream->route(sid)) {
        dprintfx(D_ALWAYS, "TERMINATE_JOB: Cannot read sid\n");
        return;
    }
    dprintfx(D_COMMAND, "@@@ KillJob stepid %s\n", sid.data());
    Startd* d = Startd::theStartd;
    int answer = 0;
    if (d != nullptr && stepIdNamesFile(sid)) {
        StatusFile f(sid, d->executeDirectory());
        answer = f.fileExists() == 1 ? 1 : 0;
    }
    if (send_ack(answer) == 0)
        dprintfx(D_ALWAYS, "TERMINATE_JOB: Job %s Cannot send ack. errno = %d\n", sid.data(), errno);
    // The answer or not, the step goes.
    if (d != nullptr) d->Starters.terminate_job(1, sid, nullptr);
}
