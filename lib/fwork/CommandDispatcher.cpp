#include "fwork/CommandDispatcher.h"

#include <string>

#include "fwork/CommandTable.h"
#include "fwork/ConnectionLog.h"
#include "fwork/ConnectionStream.h"
#include "fwork/FrameworkDebug.h"
#include "fwork/Machine.h"
#include "fwork/SslFileDesc.h"
#include "fwork/SslListenInfo.h"
#include "fwork/TransAction.h"
#include "fwork/TransactionHeader.h"
#include "fwork/TransactionSecurity.h"
#include "util/String.h"
#include "util/dprintf.h"

namespace {
const char* peer_name(Machine* peer, const ConnectionStream& s) {
    if (peer != nullptr) return peer->name().data();
    return s.peerName().empty() ? "an unknown peer" : s.peerName().data();
}

// A peer that never passed a security check may be one of thousands: its
// lines are summarised by address.
void log_failure(ConnectionStream& s, const char* kind, const char* fmt, Machine* peer) {
    const std::string address = s.admitted() ? std::string() : ConnectionLog::peerAddress(s.get_fd());
    if (address.empty()) {
        dprintfx(D_ALWAYS, fmt, dprintf_command(), peer_name(peer, s));
        return;
    }
    string line;
    dprintfToBuf(line, D_ALWAYS, fmt, dprintf_command(), peer_name(peer, s));
    ConnectionLog::note(kind, address, std::string(line.data(), line.length()));
}

// The same with the reason, which may hold any character, as an argument.
void log_refusal(ConnectionStream& s, const char* kind, const char* fmt, const std::string& who, const std::string& why) {
    const std::string address = s.admitted() ? std::string() : ConnectionLog::peerAddress(s.get_fd());
    if (address.empty()) {
        dprintfx(D_ALWAYS, fmt, dprintf_command(), who.c_str(), why.c_str());
        return;
    }
    string line;
    dprintfToBuf(line, D_ALWAYS, fmt, dprintf_command(), who.c_str(), why.c_str());
    ConnectionLog::note(kind, address, std::string(line.data(), line.length()));
}

// A TLS connection whose handshake failed (the first read runs it): the
// reason is logged and the connection refused.
bool tls_refused(ConnectionStream& s, Machine* peer) {
    auto* tls = dynamic_cast<SslFileDesc*>(s.connection());
    if (tls == nullptr || tls->handshakeDone()) return false;
    log_refusal(s, "TLS handshakes failed", "%s: The TLS handshake with %s failed: %s.\n", peer_name(peer, s),
                tls->why().empty() ? std::string("the peer ended it") : tls->why());
    return true;
}
}  // namespace

int CommandDispatcher::extra_command_ = 0;
const char* CommandDispatcher::extra_name_ = nullptr;
CommandHandler CommandDispatcher::extra_handler_ = nullptr;

void CommandDispatcher::acceptOutOfRange(int command, const char* name, CommandHandler handler) {
    extra_command_ = command;
    extra_name_ = name;
    extra_handler_ = handler;
}

const char* CommandDispatcher::endName(ConnectionEnd how) {
    switch (how) {
    case ENDED_BY_EOT: return "command 0";
    case PEER_CLOSED: return "the peer closing it";
    case BAD_HEADER: return "an unreadable header";
    case UNKNOWN_COMMAND: return "an unknown command";
    case REFUSED: return "the security check";
    case TRANSACTION_FAILED: return "a failed transaction";
    case HANDED_OVER: return "its hand-over";
    }
    return "an unknown reason";
}

CommandDispatcher::ConnectionEnd CommandDispatcher::serve(ConnectionStream& s, Machine* peer, CommandTable& table,
                                                          void* parm) {
    return serve(s, peer, table, parm, nullptr);
}

CommandDispatcher::ConnectionEnd CommandDispatcher::serve(ConnectionStream& s, Machine* peer, CommandTable& table,
                                                          void* parm, const std::function<Machine*()>& record) {
    for (;;) {
        s.decode();
        // Whatever the last handler left of its record goes.
        s.markRead();
        if (!s.skiprecord()) {
            if (tls_refused(s, peer)) return REFUSED;
            if (s.peerClosed() && s.bytesSinceMark() == 0) return PEER_CLOSED;
            log_failure(s, "Records broken off", "%s: A record from %s was broken off; closing the connection.\n",
                        peer);
            return BAD_HEADER;
        }
        s.markRead();
        TransactionHeader h;
        if (!h.route_header(s)) {
            if (tls_refused(s, peer)) return REFUSED;
            if (s.peerClosed() && s.bytesSinceMark() == 0) return PEER_CLOSED;
            log_failure(s, "Unreadable headers",
                        "%s: Unable to read a transaction header from %s; closing the connection.\n", peer);
            return BAD_HEADER;
        }
        if (h.command == 0) return ENDED_BY_EOT;
        // Nothing of a header is trusted before its security check, and the
        // peer's version is kept only for a command this process serves.
        // A connection between clusters is judged by its TLS key alone, and
        // SSL is never taken on the word of a plain connection's header.
        std::string why;
        if (h.security == SEC_SSL || dynamic_cast<SslFileDesc*>(s.connection()) != nullptr) {
            if (!SslListenInfo::admit(s, h, why)) {
                // Named with its address, as the security check names the peers it refuses.
                const std::string who =
                    std::string(peer_name(peer, s)) + " (" + ConnectionLog::peerAddress(s.get_fd()) + ")";
                log_refusal(s, "Refused connections", "%s: Connection from %s refused: %s.\n", who, why);
                return REFUSED;
            }
        } else if (!TransactionSecurity::inbound(s, h, peer)) {
            return REFUSED;
        }
        if (!s.servesCommand(h.command)) {
            log_refusal(s, "Commands refused on their port",
                        "%s: Command from %s refused: %s; closing the connection.\n", peer_name(peer, s),
                        "command " + std::to_string(h.command) + " is not served on this port");
            s.skiprecord();
            return REFUSED;
        }
        s.admit();
        if (peer == nullptr && record) peer = record();
        const bool extra = extra_handler_ != nullptr && h.command == extra_command_ && !table.is_valid(h.command);
        if (!extra && !table.is_valid(h.command)) {
            dprintfx(D_ALWAYS, "%s: Received unknown command %d (route word 0x%08x) from %s; closing the connection.\n",
                     dprintf_command(), h.command, h.route, peer_name(peer, s));
            s.skiprecord();
            return UNKNOWN_COMMAND;
        }
        if (peer) peer->setVersion(h.version);
        if (h.version > 0)
            s.setCommonVersion(h.version < TransAction::CurrentVersion ? h.version : TransAction::CurrentVersion);
        s.routeFlag(h.route);
        const char* name = extra ? extra_name_ : table.name(h.command);
        dprintfx(D_DAEMON, "%s: Dispatching %s (%d) from %s.\n", dprintf_command(), name, h.command,
                 peer_name(peer, s));
        const int ok = extra ? extra_handler_(s, peer, parm) : table.execute(h.command, s, peer, parm);
        // The handler gave the descriptor to another process: nothing more
        // is read here.
        if (s.connection() == nullptr || s.connection()->fd() < 0) return HANDED_OVER;
        if (!ok) {
            dprintfx(D_DAEMON, "%s: Transaction %s (%d) from %s failed; closing the connection.\n",
                     dprintf_command(), name, h.command, peer_name(peer, s));
            return TRANSACTION_FAILED;
        }
    }
}
