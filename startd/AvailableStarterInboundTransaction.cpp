/*
 * Reads the pid a starter announces and makes that starter available once the sender has been
 * matched with it.
 */
#include "startd/AvailableStarterInboundTransaction.h"

#include <algorithm>
#include <cerrno>

#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "util/dprintf.h"

AvailableStarterInboundTransaction::~AvailableStarterInboundTransaction() = default;

void AvailableStarterInboundTransaction::do_command() {
    stream->decode();
    int pid = -1;
    if (!stream->route(pid)) {
        dprintfx(D_ALWAYS, "SEND_STARTER_STATE: Cannot receive starter pid from Starter. errno = %d\n", errno);
        status_ = 0;
        return;
    }
    dprintfx(D_COMMAND, "@@@ AvailableStarterCmd starterpid %d\n", pid);
    Startd* d = Startd::theStartd;
    if (d == nullptr) return;
    int peer_pid = -1;
    const bool local_root = fromLocalRoot(peer_pid);
    // The sender must be root on the local socket, its own pid must equal the announced one, and
    // that pid must be among the spawned prestarters. Process 400 announcing 500 is ignored, even
    // if 500 is a spawned prestarter.
    const std::vector<int> spawned = d->Starters.spawnedPrestarterPids();
    if (!local_root || peer_pid != pid || std::find(spawned.begin(), spawned.end(), pid) == spawned.end()) {
        dprintfx(D_ALWAYS, "SEND_STARTER_STATE: Process %d announced starter %d, which is not its own prestarted starter; ignored.\n",
                 peer_pid, pid);
        return;
    }
    d->Starters.makeAvailable(pid);
}
