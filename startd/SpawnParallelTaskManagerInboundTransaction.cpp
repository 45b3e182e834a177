/*
 * Reads a step id from a user process's connection and hands the open connection over under one
 * fixed command number. If the id cannot be read, status_ is cleared and nothing is handed over.
 */
#include "startd/SpawnParallelTaskManagerInboundTransaction.h"

#include "fwork/AllCommands.h"
#include "startd/PassOpenSocketCommand.h"
#include "util/dprintf.h"

SpawnParallelTaskManagerInboundTransaction::~SpawnParallelTaskManagerInboundTransaction() = default;

void SpawnParallelTaskManagerInboundTransaction::do_command() {
    if (!PassOpenSocketCommand::readStepId(*stream, step_id)) {
        status_ = 0;
        return;
    }
    dprintfx(D_COMMAND, "@@@ SpawnParallelTaskManager stepid %s\n", step_id.data());
    dprintfx(D_DAEMON, "PASS_SOCKET: received SPAWN_PARALLEL_TASKMANAGER for job step %s.\n", step_id.data());
    PassOpenSocketCommand::handOver(*stream, step_id, SpawnParallelTaskManagerCmd);
}
