#include "security/CommandPermission.h"

#include "security/PeerIdentity.h"

namespace {

// Commands that users send by design.
constexpr int kUserCommands[] = {
    13,   // configuration statistics (configuration tools)
    14,   // active schedds
    15,   // schedd list (programming interface)
    18,   // cluster query
    30,   // job id for a submission
    31,   // job query
    32,   // machine query
    34,   // job submission
    35,   // job modification
    38,   // priority
    39,   // cancel
    40,   // hold
    49,   // history merge (administrators only, checked by the handler)
    71,   // control (administrators only, checked by the handler)
    76,   // hand a step process's socket to its starter
    94,   // checkpoint order
    97,   // WLM statistics query
    123,  // make a reservation
    124,  // change a reservation
    125,  // remove a reservation
    130,  // parallel task manager of a running step
    135,  // remote command
    141,  // multicluster query
    147,  // the schedd of a job
    156,  // spool move (administrators only, checked by the handler)
    167,  // parallel task of a running step
    202,  // outside scheduler registration
    203,  // outside scheduler event
    207,  // region query
    223,  // registered hosts query
    230,  // machine group query
    231,  // job queue summary
    232,  // job query, medium form
    234,  // machine version query
    238,  // migration order
    241,  // ssh daemon of a running step
    247,  // energy tag query
    248,  // energy tag removal (the user's own tags)
    258,  // node power state change
};

}  // namespace

CommandPermission::CommandPermission() {
    for (int c : kUserCommands) users.set(static_cast<size_t>(c));
}

bool CommandPermission::usersMaySend(int command) const {
    return command > 0 && command < Size && users.test(static_cast<size_t>(command));
}

void CommandPermission::allowUsers(int command, bool allowed) {
    if (command > 0 && command < Size) users.set(static_cast<size_t>(command), allowed);
}

bool CommandPermission::admits(const PeerIdentity& peer, int command) const {
    if (peer.isDaemon()) return true;
    if (peer.isUser()) return usersMaySend(command);
    return false;
}

CommandPermission& CommandPermission::process() {
    static CommandPermission table;
    return table;
}
