/*
 * Builds the identity of a peer from a credential, a cluster name or a Unix socket, and decides
 * from it which user the peer may name. An identity starts as Unknown, which is refused every
 * name, so a failed lookup grants nothing.
 */
#include "security/PeerIdentity.h"

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "security/UserCredential.h"

PeerIdentity PeerIdentity::daemon() {
    PeerIdentity p;
    p.kind = Daemon;
    return p;
}

PeerIdentity PeerIdentity::fromCluster(const std::string& cluster) {
    PeerIdentity p = daemon();
    p.cluster = cluster;
    return p;
}

// Copies the fields without checking them, so the credential must have passed verify first. The
// kind is User even for uid 0.
PeerIdentity PeerIdentity::fromCredential(const UserCredential& c) {
    PeerIdentity p;
    p.kind = User;
    p.uid = static_cast<uid_t>(c.uid);
    p.gid = static_cast<gid_t>(c.gid);
    p.userName = c.userName;
    return p;
}

bool PeerIdentity::fromUnixSocket(int fd, PeerIdentity& out) {
    out = PeerIdentity();
    ucred peer{};
    socklen_t len = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer) return false;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 for no fixed limit; the fallback size then applies.
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw;
    passwd* found = nullptr;
    if (getpwuid_r(peer.uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    out.kind = peer.uid == 0 ? Daemon : User;
    out.uid = peer.uid;
    out.gid = peer.gid;
    // pw_name points into buf, so the name is copied before buf goes away.
    out.userName = found->pw_name;
    return true;
}

bool PeerIdentity::mayNameUser(int u, const char* name) const {
    if (kind == Daemon) return true;
    // Must precede the uid comparison: an Unknown peer's uid is the cast of -1, which u = -1 would
    // match.
    if (kind != User) return false;
    return static_cast<uid_t>(u) == uid && name && userName == name;
}

int PeerIdentity::jobOwnerCheck(int ownerUid, const char* ownerName) const {
    return mayNameUser(ownerUid, ownerName) ? 0 : -1;
}
