/*
 * Takes a step id from a user process, acknowledges it and passes the open stream on to the
 * starter table. The static readStepId and handOver hold no state, so other commands can use the
 * same two steps around their own acknowledgement.
 */
#include "startd/PassOpenSocketCommand.h"

#include <cerrno>

#include "fwork/AllCommands.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "util/dprintf.h"

PassOpenSocketCommand::~PassOpenSocketCommand() = default;

bool PassOpenSocketCommand::readStepId(QvStream& stream, string& step_id) {
    stream.decode();
    if (!stream.route(step_id)) {
        dprintfx(D_ALWAYS, "PASS_SOCKET: Can't read step id. errno = %d\n", errno);
        return false;
    }
    // Finishes the incoming record before the acknowledgement goes out on the same stream.
    stream.skiprecord();
    return true;
}

void PassOpenSocketCommand::handOver(QvStream& stream, string& step_id, int command) {
    // Without a Startd object nothing is passed and the caller is not told.
    if (Startd::theStartd != nullptr) Startd::theStartd->Starters.pass_open_socket(stream, step_id, command);
}

void PassOpenSocketCommand::do_command() {
    if (!readStepId(*stream, step_id)) {
        status_ = 0;
        return;
    }
    dprintfx(D_COMMAND, "@@@ PassOpenSocketStartd stepid %s\n", step_id.data());
    dprintfx(D_DAEMON, "PASS_SOCKET: received PASS_OPEN_SOCKET for job step %s.\n", step_id.data());
    if (!send_ack(1)) {
        status_ = 0;
        return;
    }
    handOver(*stream, step_id, PassOpenSocketCmd);
}
