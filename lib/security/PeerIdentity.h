#pragma once
// Who is at the other end of a connection, as the security layer established
// it: a daemon (it proved the cluster secret, or it is root on this node's
// Unix socket) or a user (the uid that the operating system reports on a
// Unix socket, or a verified credential across hosts). Nothing the peer
// merely claims ever lands here.
#include <sys/types.h>

#include <string>

class UserCredential;

struct PeerIdentity {
    enum Kind { Unknown = 0, Daemon = 1, User = 2 };

    Kind kind = Unknown;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::string userName;
    // A daemon of a cluster that proved its cluster key over TLS: that
    // cluster's name (this cluster's own name for its own key); empty for
    // every other peer.
    std::string cluster;

    bool isDaemon() const { return kind == Daemon; }
    bool isUser() const { return kind == User; }

    static PeerIdentity daemon();
    static PeerIdentity fromCredential(const UserCredential& c);
    static PeerIdentity fromCluster(const std::string& cluster);
    // The peer of a connected Unix-domain socket (SO_PEERCRED): root is a
    // daemon, anyone else a user named from the password database. False
    // when the socket does not tell, or the uid has no password entry.
    static bool fromUnixSocket(int fd, PeerIdentity& out);

    // Parameters that name a user: a user peer may only name itself (both
    // uid and name); a daemon speaks for whom it forwards.
    bool mayNameUser(int uid, const char* name) const;
    // A submitted job: its owner must be the submitting user, or the
    // submitter a daemon that forwards it. 0 when it holds, -1 otherwise.
    int jobOwnerCheck(int ownerUid, const char* ownerName) const;
};
