/*
 * Decides how a stream proves who its peer is, and which commands that peer may send. setupDaemon
 * or setupUser stores the role and installs the hooks; methodFor then picks the security method,
 * outbound runs the sending side's proof and inbound the receiving side's. The result is kept on
 * the ConnectionStream, so the handshake runs for the first transaction and later ones are
 * compared with the method settled then. The checks of command parameters and job owners rely on
 * that stored identity. Datagrams have no connection to remember, so they are sealed and opened
 * one by one with the cluster secret.
 */
#include "fwork/StreamSecurity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <rpc/xdr.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "fwork/ConnectionLog.h"
#include "fwork/ConnectionStream.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/TransactionHeader.h"
#include "fwork/TransactionSecurity.h"
#include "sdo/stream/QvStream.h"
#include "security/ClusterSecret.h"
#include "security/CommandPermission.h"
#include "security/CredentialService.h"
#include "security/DatagramAuth.h"
#include "security/Handshake.h"
#include "security/HandshakeTransport.h"
#include "security/ParmsSeal.h"
#include "security/PeerIdentity.h"
#include "security/ReplayCache.h"
#include "security/UserCredential.h"
#include "util/dprintf.h"

#if __has_include("fwork/DatagramSecurity.h")
#include "fwork/DatagramSecurity.h"
#define QV_HAVE_DATAGRAM_SECURITY 1
#endif

namespace {

enum Role { NoRole, DaemonRole, UserRole };

// State shared by the connection threads. lock guards role and servicePath; the two replay caches
// are handed to the checks without it. Credentials and datagrams have a cache each, so entries of
// one kind do not mix with the other.
struct Layer {
    std::mutex lock;
    Role role = NoRole;
    std::string servicePath;
    ReplayCache credentials;
    ReplayCache datagrams;
};

Layer& layer() {
    static Layer* l = new Layer;  // connection threads may outlive main's statics
    return *l;
}

// Copies the role and, when asked, the path under one lock, so a caller does not pair the role of
// one setup with the path of another.
Role currentRole(std::string* servicePath = nullptr) {
    Layer& l = layer();
    std::lock_guard<std::mutex> g(l.lock);
    if (servicePath) *servicePath = l.servicePath;
    return l.role;
}

// The handshake's bytes as XDR opaques on the stream (every field is a
// multiple of four bytes, so no padding is added).
class StreamTransport : public HandshakeTransport {
public:
    explicit StreamTransport(NetStream& s) : s(s) {}
    bool write(const unsigned char* p, size_t n) override {
        s.encode();
        // xdr_opaque serves both directions and so takes a plain char pointer. The cast holds
        // because encode was just set, and encoding only reads the bytes.
        return xdr_opaque(s.xdrs(), reinterpret_cast<char*>(const_cast<unsigned char*>(p)), static_cast<u_int>(n));
    }
    bool endRecord() override {
        s.encode();
        return s.endofrecord(TRUE);
    }
    bool read(unsigned char* p, size_t n) override {
        s.decode();
        return xdr_opaque(s.xdrs(), reinterpret_cast<char*>(p), static_cast<u_int>(n));
    }
    bool nextRecord() override {
        s.decode();
        return s.skiprecord();
    }

private:
    NetStream& s;
};

bool peerSockaddr(QvStream& s, sockaddr_storage& a, socklen_t& len) {
    // getpeername takes the buffer's size in len and leaves the address's size there, so it has to
    // be set before the call.
    len = sizeof a;
    return s.get_fd() >= 0 && getpeername(s.get_fd(), reinterpret_cast<sockaddr*>(&a), &len) == 0;
}

// The peer's address for the log.
string addressText(QvStream& s) {
    sockaddr_storage a;
    socklen_t len;
    if (!peerSockaddr(s, a, len)) return string("unknown address");
    if (a.ss_family == AF_UNIX) return string("local socket");
    return HostResolver::numeric(reinterpret_cast<sockaddr*>(&a), len);
}

bool isUnixSocket(QvStream& s) {
    sockaddr_storage a;
    socklen_t len;
    return peerSockaddr(s, a, len) && a.ss_family == AF_UNIX;
}

ConnectionStream* connectionOf(QvStream& s) { return dynamic_cast<ConnectionStream*>(&s); }

// The peer's name: its record's, else the one its address resolves to
// (a peer gets its record only once it passed its check); null for none.
const char* peerNameOf(const ConnectionStream* cs, Machine* peer) {
    if (peer != nullptr) return peer->name().data();
    if (cs != nullptr && !cs->peerName().empty()) return cs->peerName().data();
    return nullptr;
}

// Logs the refusal and returns 0, so that inbound can return its result directly.
int refuse(QvStream& s, Machine* peer, const char* why) {
    ConnectionStream* cs = connectionOf(s);
    const char* known = peerNameOf(cs, peer);
    const char* name = known ? known : "an unknown peer";
    string address = addressText(s);
    // Before its first transaction passed, a TCP peer may be one of a flood:
    // the same refusal from one address is summarised.
    const std::string stranger = cs && !cs->admitted() ? ConnectionLog::peerAddress(s.get_fd()) : std::string();
    // An empty stranger means that the stream is no connection, that it already had a transaction
    // admitted, or that no address was found; such a refusal is logged in full at once.
    if (stranger.empty()) {
        dprintfx(D_ALWAYS, "%s: Connection from %s (%s) refused: %s.\n", dprintf_command(), name, address.data(), why);
        return 0;
    }
    string line;
    dprintfToBuf(line, D_ALWAYS, "%s: Connection from %s (%s) refused: %s.\n", dprintf_command(), name,
                 address.data(), why);
    ConnectionLog::note((std::string("Connections refused (") + why + ")").c_str(), stranger,
                        std::string(line.data(), line.length()));
    return 0;
}

// The first transaction of an accepted connection: who is the peer?
bool establish(ConnectionStream& cs, TransactionHeader& h, Machine* peer, std::string& why) {
    // The shared pointer keeps this secret alive to the end of the handshake, even if reset or a
    // new setup replaces the installed one meanwhile.
    std::shared_ptr<const ClusterSecret> secret = ClusterSecret::process();
    // outbound fills the same four fields from the header it sends, so both ends run the handshake
    // over the same command, route, version and method.
    HandshakeHeader hh{h.command, h.route, h.version, h.security};
    if (h.security == SEC_QUARV) {
        if (!secret) {
            why = "this process holds no cluster secret";
            return false;
        }
        StreamTransport t(cs);
        int32_t mode = 0;
        // The mode comes first on the wire and tells which proof follows: that of a daemon that
        // knows the secret, or a user's credential.
        if (Handshake::readMode(t, mode) != Handshake::Ok) {
            why = "the connection failed during the handshake";
            return false;
        }
        if (mode == Handshake::ModeDaemon) {
            Handshake::Result r = Handshake::runServer(t, *secret, hh);
            if (r != Handshake::Ok) {
                why = Handshake::resultText(r);
                return false;
            }
            cs.setSecured(SEC_QUARV, PeerIdentity::daemon());
            return true;
        }
        if (mode == Handshake::ModeUserCredential) {
            UserCredential c;
            UserCredential::Result r = c.receive(t);
            // Verification runs only on a credential that arrived whole. It takes the replay
            // cache, the names of the peer and of this host, and the present time, so a credential
            // is judged by more than its own content.
            if (r == UserCredential::Ok)
                r = c.verify(*secret, layer().credentials, peerNameOf(&cs, peer),
                             HostResolver::localName().data(), ::time(nullptr));
            if (r != UserCredential::Ok) {
                why = UserCredential::resultText(r);
                return false;
            }
            cs.setSecured(SEC_QUARV, PeerIdentity::fromCredential(c));
            return true;
        }
        why = Handshake::resultText(Handshake::BadMode);
        return false;
    }
    if (h.security == SEC_NOT_SET) {
        if (cs.isLocal()) {
            PeerIdentity who;
            // A local peer sends no proof; its user is taken from the socket. A user program's
            // methodFor picks SEC_NOT_SET for UNIX sockets to match this branch.
            if (!PeerIdentity::fromUnixSocket(cs.get_fd(), who)) {
                why = "the local peer's user is unknown";
                return false;
            }
            cs.setSecured(SEC_NOT_SET, who);
            return true;
        }
        // With QV_NO_STREAM_HANDSHAKE defined, a daemon's methodFor gives SEC_NOT_SET, so the
        // receiving side has to accept it from a remote peer too. In other builds the same header
        // means that the proof was left out, and it is refused.
        if (!StreamSecurity::handshakeBuilt()) {
            cs.setSecured(SEC_NOT_SET, PeerIdentity::daemon());
            return true;
        }
        why = "the peer skipped the handshake";
        return false;
    }
    why = "security method " + std::to_string(h.security) + " is not supported";
    return false;
}

}  // namespace

bool StreamSecurity::handshakeBuilt() {
#ifdef QV_NO_STREAM_HANDSHAKE
    return false;
#else
    return true;
#endif
}

const char* StreamSecurity::configuredSecretFile() { return std::getenv(SecretFileVariable); }

int StreamSecurity::setupDaemon(const char* secretPath) {
    if (!secretPath) secretPath = configuredSecretFile();
    auto secret = std::make_shared<ClusterSecret>();
    std::string why;
    // Loading comes before any installation, so a failed start leaves the process's secret, role
    // and hooks as they were.
    if (!secret->load(secretPath, why)) {
        dprintfx(D_ALWAYS, "%s: %s; the program cannot start.\n", dprintf_command(), why.c_str());
        return -1;
    }
    ClusterSecret::install(secret);
    {
        Layer& l = layer();
        std::lock_guard<std::mutex> g(l.lock);
        l.role = DaemonRole;
        l.servicePath.clear();
    }
    // The hooks go in last because they read the secret and the role; installed earlier, a
    // transaction on another thread could run with the role still unset.
    TransactionSecurity::installMethod(methodFor);
    TransactionSecurity::install(outbound, inbound);
#ifdef QV_HAVE_DATAGRAM_SECURITY
    DatagramSecurity::install(sealDatagram, openDatagram, SEC_QUARV);
#endif
    return 0;
}

int StreamSecurity::setupUser(const char* servicePath) {
    // A user process holds no cluster secret and proves itself with credentials from the service
    // instead. One installed earlier is dropped here.
    ClusterSecret::install(nullptr);
    {
        Layer& l = layer();
        std::lock_guard<std::mutex> g(l.lock);
        l.role = UserRole;
        // A null path is stored as an empty one, which outbound later reports as ENOENT rather
        // than asking the service.
        l.servicePath = servicePath ? servicePath : "";
    }
    TransactionSecurity::installMethod(methodFor);
    TransactionSecurity::install(outbound, inbound);
    return 0;
}

void StreamSecurity::reset() {
#ifdef QV_HAVE_DATAGRAM_SECURITY
    DatagramSecurity::install(nullptr, nullptr, SEC_NOT_SET);
#endif
    // The hooks are removed before the secret and the role, the reverse of setup, so that new
    // transactions stop coming here before the state they need is gone.
    TransactionSecurity::installMethod(nullptr);
    TransactionSecurity::install(nullptr, nullptr);
    ClusterSecret::install(nullptr);
    Layer& l = layer();
    std::lock_guard<std::mutex> g(l.lock);
    l.role = NoRole;
    l.servicePath.clear();
}

SecurityMethod StreamSecurity::methodFor(QvStream& s) {
    // A method set on the stream beats the role: SslStreamQueue sets SEC_SSL, and its streams keep
    // it in a daemon and a user process alike.
    if (s.securityMethod() != SEC_NOT_SET) return s.securityMethod();
    switch (currentRole()) {
    case DaemonRole: return handshakeBuilt() ? SEC_QUARV : SEC_NOT_SET;
    case UserRole: return isUnixSocket(s) ? SEC_NOT_SET : SEC_QUARV;
    case NoRole: break;
    }
    return SEC_NOT_SET;
}

// Returns 1 when the transaction may go out and 0 when it may not. The first SEC_QUARV transaction
// on a connection pays for the handshake; later ones pass if their method equals the one settled
// then.
int StreamSecurity::outbound(QvStream& s, TransactionHeader& h) {
    if (h.security == SEC_NOT_SET) return 1;
    ConnectionStream* cs = connectionOf(s);
    if (cs && cs->secured()) return cs->securedMethod() == h.security;
    // Only a connection stream remembers that its handshake is done.
    if (h.security != SEC_QUARV || !cs) return 0;
    std::string servicePath;
    Role role = currentRole(&servicePath);
    StreamTransport t(s);
    // Only a failure names the server: a lookup that waits for a name
    // service must not hold up the handshake the peer is waiting for.
    auto serverName = [&s] {
        sockaddr_storage a;
        socklen_t len;
        return peerSockaddr(s, a, len) ? HostResolver::nameOf(reinterpret_cast<sockaddr*>(&a), len)
                                       : string("an unknown server");
    };
    if (role == DaemonRole) {
        std::shared_ptr<const ClusterSecret> secret = ClusterSecret::process();
        HandshakeHeader hh{h.command, h.route, h.version, h.security};
        Handshake::Result r = secret ? Handshake::runClient(t, *secret, hh) : Handshake::NoSecret;
        if (r != Handshake::Ok) {
            dprintfx(D_ALWAYS, "%s: Authentication of %s (%s) failed: %s.\n", dprintf_command(), serverName().data(),
                     addressText(s).data(), Handshake::resultText(r));
            return 0;
        }
        cs->setSecured(SEC_QUARV, PeerIdentity::daemon());
        return 1;
    }
    if (role == UserRole) {
        // The credential names the server it is for.
        string server = serverName();
        UserCredential c;
        int rc = servicePath.empty() ? ENOENT : CredentialService::request(servicePath.c_str(), server.data(), c);
        if (rc != 0) {
            char buf[128];
            // The message uses what strerror_r returns, not buf: the GNU form may return a fixed
            // text and leave buf unwritten.
            dprintfx(D_ALWAYS, "%s: No credential for %s from the credential service: %s.\n", dprintf_command(),
                     server.data(), strerror_r(rc, buf, sizeof buf));
            return 0;
        }
        if (!c.send(t)) return 0;
        cs->setSecured(SEC_QUARV, PeerIdentity());
        return 1;
    }
    return 0;
}

int StreamSecurity::inbound(QvStream& s, TransactionHeader& h, Machine* peer) {
    ConnectionStream* cs = connectionOf(s);
    if (!cs) return refuse(s, peer, "the stream is not a connection");
    // secured is the mark that the peer is known. SslListenInfo::admit sets it too, under SEC_SSL,
    // so such a connection goes straight to the comparison of methods.
    if (!cs->secured()) {
        std::string why;
        if (!establish(*cs, h, peer, why)) return refuse(s, peer, why.c_str());
    } else if (h.security != cs->securedMethod()) {
        return refuse(s, peer, "the security method changed within the connection");
    }
    const PeerIdentity& who = cs->peerIdentity();
    // Asked for each transaction and not just the first: a user admitted with one command may send
    // a daemons' command next on the same connection.
    if (!CommandPermission::process().admits(who, h.command)) {
        std::string why = "command " + std::to_string(h.command) + " is for daemons only and user " +
                          (who.userName.empty() ? std::string("(unknown)") : who.userName) + " sent it";
        return refuse(s, peer, why.c_str());
    }
    return 1;
}

// The pointer refers to the identity inside the stream, so it must not be kept beyond the stream's
// life. Null means that no peer has been established.
const PeerIdentity* StreamSecurity::peerOf(QvStream& s) {
    ConnectionStream* cs = connectionOf(s);
    return cs && cs->secured() ? &cs->peerIdentity() : nullptr;
}

// Returns 0 to accept and -1 to refuse. A user is held to the identity proved on the connection,
// and the seal is not looked at; a daemon may name other users, so there the seal has to vouch for
// command, uid, name and stamp.
int StreamSecurity::checkCmdParms(QvStream& s, int command, int uid, const char* name, time_t stamp,
                                  const std::vector<unsigned int>& seal) {
    const PeerIdentity* who = peerOf(s);
    std::string why;
    if (!who) {
        why = "the peer is not authenticated";
    } else if (who->isUser()) {
        if (!who->mayNameUser(uid, name))
            why = "user " + who->userName + " named user " + (name ? name : "") + " (uid " + std::to_string(uid) + ")";
    } else if (who->isDaemon()) {
        std::shared_ptr<const ClusterSecret> secret = ClusterSecret::process();
        ParmsSeal::Result r = secret ? ParmsSeal::check(*secret, command, uid, name ? name : "", stamp, seal,
                                                        ::time(nullptr), ParmsSeal::maxAge(NetRecordStream::timeout_interval))
                                     : ParmsSeal::NoSecret;
        if (r != ParmsSeal::Ok) why = ParmsSeal::resultText(r);
    } else {
        why = "the peer is not authenticated";
    }
    // An empty why is the mark of success, so a new branch above has to set a reason for whatever
    // it refuses.
    if (why.empty()) return 0;
    dprintfx(D_ALWAYS, "%s: Command parameters (command %d) from %s refused: %s.\n", dprintf_command(), command,
             addressText(s).data(), why.c_str());
    return -1;
}

int StreamSecurity::sealCmdParms(int command, int uid, const char* name, time_t stamp,
                                 std::vector<unsigned int>& out) {
    std::shared_ptr<const ClusterSecret> secret = ClusterSecret::process();
    // A null name is sealed as an empty one, as checkCmdParms does when it checks, so both sides
    // work on the same text. On failure out is emptied and no partial seal is left behind.
    if (!secret || !ParmsSeal::seal(*secret, command, uid, name ? name : "", stamp, out)) {
        out.clear();
        return -1;
    }
    return 0;
}

int StreamSecurity::checkJobOwner(QvStream& s, int ownerUid, const char* ownerName) {
    const PeerIdentity* who = peerOf(s);
    // Without an established peer the job is refused, whatever owner it names; otherwise the
    // stored identity decides by uid and name.
    if (who && who->jobOwnerCheck(ownerUid, ownerName) == 0) return 0;
    dprintfx(D_ALWAYS, "%s: A job owned by %s (uid %d) from %s refused: the submitter is %s.\n", dprintf_command(),
             ownerName ? ownerName : "", ownerUid, addressText(s).data(),
             who && who->isUser() ? who->userName.c_str() : "not authenticated");
    return -1;
}

int StreamSecurity::sealDatagram(const void* payload, size_t n, std::vector<unsigned char>& out) {
    std::shared_ptr<const ClusterSecret> secret = ClusterSecret::process();
    return secret && DatagramAuth::seal(*secret, payload, n, ::time(nullptr), out) ? 0 : -1;
}

int StreamSecurity::openDatagram(const unsigned char* d, size_t n, size_t& payloadLen, const char* from) {
    std::shared_ptr<const ClusterSecret> secret = ClusterSecret::process();
    DatagramAuth::Result r = secret ? DatagramAuth::open(*secret, layer().datagrams, d, n, ::time(nullptr), payloadLen)
                                    : DatagramAuth::NoSecret;
    if (r == DatagramAuth::Ok) return 0;
    // The length is cleared on failure, so a caller that looks at it finds no payload to read.
    payloadLen = 0;
    dprintfx(D_ALWAYS, "%s: Datagram from %s dropped: %s.\n", dprintf_command(), from ? from : "an unknown sender",
             DatagramAuth::resultText(r));
    return -1;
}
