/*
 * Waits on a socket and a wake descriptor and runs each arriving datagram as one transaction
 * through the command table. serve keeps one stream for the whole loop; serveOne reads a header
 * from it, classifies the result, and then either counts the rejection or runs the handler. Each
 * return from serveOne comes after nextDatagram, which skips the rest of the record and clears the
 * stream's flags; without it, one refusal would also be charged to the next datagram.
 */
#include "fwork/DatagramDispatcher.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "fwork/CommandTable.h"
#include "fwork/DatagramSecurity.h"
#include "fwork/DatagramStream.h"
#include "fwork/FrameworkDebug.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/TransAction.h"
#include "fwork/TransactionHeader.h"
#include "sdo/stream/FileDesc.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

// How long the listener's stream waits for the datagram poll announced.
constexpr int kReceiveWaitMs = 250;

// The record of the sender when there is one already: a datagram that is
// not a transaction makes no new record.
Machine* known_sender(const string& name) { return Machine::find_machine(name.data(), 1); }

void drop(const string& name, const DatagramStream& s, const char* why) {
    dprintfx(D_ALWAYS, "%s: Dropped a malformed datagram (%d bytes) from %s: %s.\n", dprintf_command(),
             static_cast<int>(s.datagramLength()), name.data(), why);
}

}  // namespace

const char* DatagramDispatcher::outcomeName(Outcome how) {
    switch (how) {
    case SERVED: return "served";
    case FAILED: return "failed";
    case MALFORMED: return "malformed";
    case UNKNOWN_COMMAND: return "an unknown command";
    case REFUSED: return "refused";
    case NOTHING: return "nothing";
    }
    return "an unknown outcome";
}

DatagramDispatcher::Outcome DatagramDispatcher::serveOne(DatagramStream& s, bool local, CommandTable& table,
                                                         void* parm) {
    s.decode();
    TransactionHeader h;
    bool have_header = h.route_header(s) != 0;
    if (!s.received()) {
        s.nextDatagram();
        return NOTHING;
    }
    string name = local ? HostResolver::localName() : HostResolver::nameOf(s.peerAddress(), s.peerAddressLength());
    const char* why = nullptr;
    Outcome how = MALFORMED;
    // The stream's own verdicts come before have_header because a refused or badly framed datagram
    // fails the header read too, and would be logged as having no header. A cut one may still
    // yield a readable header, so it must be caught before its command can run.
    if (s.refused()) {
        how = REFUSED;  // the check has said why
    } else if (s.datagramCut()) {
        why = "longer than a record may be";
    } else if (s.badFraming()) {
        why = "not one whole record";
    } else if (!have_header) {
        why = "no transaction header";
    } else if (h.command == 0) {
        why = "command 0 in a datagram";
    } else if (h.security != DatagramSecurity::method()) {
        dprintfx(D_ALWAYS, "%s: Dropped a datagram from %s: security method %d is not the one datagrams carry.\n",
                 dprintf_command(), name.data(), h.security);
        how = REFUSED;
    } else if (!table.is_valid(h.command)) {
        dprintfx(D_ALWAYS, "%s: Received unknown command %d (route word 0x%08x) in a datagram from %s; dropped.\n",
                 dprintf_command(), h.command, h.route, name.data());
        how = UNKNOWN_COMMAND;
    } else {
        how = SERVED;
    }
    if (how != SERVED) {
        // why stays null where the reason has already been logged, so a rejection is not reported
        // twice.
        if (why) drop(name, s, why);
        if (Machine* m = known_sender(name)) {
            m->transactionCounter().incrData(TOTAL_CONNECTIONS);
            m->transactionCounter().incrData(FAILED_CONNECTIONS);
            m->rel_ref(nullptr);
        }
        s.nextDatagram();
        return how;
    }

    Machine* peer = Machine::get_machine(name.data());
    if (peer) {
        peer->get_ref("DatagramDispatcher::serveOne");
        peer->transactionCounter().incrData(TOTAL_CONNECTIONS);
        peer->setVersion(h.version);
    }
    // The lower version wins: a peer one ahead of CurrentVersion gets CurrentVersion, a peer one
    // behind gets its own. A version of 0 leaves the stream's setting alone.
    if (h.version > 0)
        s.setCommonVersion(h.version < TransAction::CurrentVersion ? h.version : TransAction::CurrentVersion);
    s.routeFlag(h.route);
    Thread* self = Thread::getThread();
    if (self) self->remoteMachine = peer;
    dprintfx(D_DAEMON, "%s: Dispatching %s (%d) from a datagram of %s.\n", dprintf_command(),
             table.name(h.command), h.command, name.data());
    if (!table.execute(h.command, s, peer, parm)) {
        dprintfx(D_ALWAYS, "%s: Transaction %s (%d) in a datagram from %s failed; the datagram is dropped.\n",
                 dprintf_command(), table.name(h.command), h.command, name.data());
        how = FAILED;
        if (peer) peer->transactionCounter().incrData(FAILED_CONNECTIONS);
    }
    // Cleared before the release, so the thread does not keep pointing at a record this function
    // no longer holds.
    if (self) self->remoteMachine = nullptr;
    if (peer) peer->rel_ref("DatagramDispatcher::serveOne");
    s.nextDatagram();
    return how;
}

void DatagramDispatcher::serve(int fd, bool local, int wake_fd, CommandTable& table, void* parm) {
    // The stream works on a duplicate, so fd stays the caller's to close; polling fd still suits
    // the stream because both descriptors refer to the same socket.
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return;
    DatagramStream s(new FileDesc(own), nullptr, 0, 0);
    s.setTimeoutMs(kReceiveWaitMs);
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int n = ::poll(p, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked first, so a wake-up ends the loop even while datagrams keep coming.
        if (p[1].revents) return;
        if (p[0].revents & POLLIN) {
            serveOne(s, local, table, parm);
            continue;
        }
        // Tested after POLLIN, so datagrams still queued are served before an error or hang-up
        // ends the loop.
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    }
}
