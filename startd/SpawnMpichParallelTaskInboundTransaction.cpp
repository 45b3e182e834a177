/*
 * Reads a step id from a user process's connection and passes the open connection on, with the
 * command number the request came with. If the id cannot be read, status_ is cleared and nothing
 * is handed over.
 */
#include "startd/SpawnMpichParallelTaskInboundTransaction.h"

#include "fwork/Machine.h"
#include "fwork/TransactionName.h"
#include "sdo/stream/QvStream.h"
#include "startd/PassOpenSocketCommand.h"
#include "util/dprintf.h"

SpawnMpichParallelTaskInboundTransaction::~SpawnMpichParallelTaskInboundTransaction() = default;

void SpawnMpichParallelTaskInboundTransaction::do_command() {
    // The number the request came with: the low 24 bits of its route word.
    const int command = static_cast<int>(stream->routeFlag() & 0xFFFFFFu);
    if (!PassOpenSocketCommand::readStepId(*stream, step_id)) {
        status_ = 0;
        return;
    }
    dprintfx(D_DAEMON, "PASS_SOCKET: received %s for job step %s, from %s.\n", transaction_name(command),
             step_id.data(), machine != nullptr ? machine->name().data() : "");
    PassOpenSocketCommand::handOver(*stream, step_id, command);
}
