#pragma once
// The stream of one accepted or opened connection. Besides the record stream
// it knows who the peer is (for a Unix-domain peer, its user from the
// socket's credentials) and whether the peer has closed, so a reader can tell
// a peer that hung up between records from one that broke a record off.
#include <sys/types.h>

#include <functional>
#include <utility>

#include "sdo/stream/QvStream.h"
#include "security/PeerIdentity.h"
#include "util/String.h"

class ListenInfo;

class ConnectionStream : public QvStream {
public:
    // Takes ownership of conn; 64 KiB buffers; timeout in seconds (0: the
    // framework's default).
    ConnectionStream(FileDesc* conn, int timeout);

    int read(void* buf, unsigned len) override;

    // Starts counting the bytes read from the connection.
    void markRead() { bytes_since_mark_ = 0; }
    unsigned long bytesSinceMark() const { return bytes_since_mark_; }
    // True once a read found the peer's end of the connection.
    bool peerClosed() const { return peer_closed_; }

    // Fills the peer's credentials from the socket (SO_PEERCRED) and marks
    // the peer local; 0, or -1 when the socket has none.
    int takePeerCredentials();
    bool isLocal() const { return local_; }
    uid_t peerUid() const { return uid_; }
    gid_t peerGid() const { return gid_; }
    pid_t peerPid() const { return pid_; }

    // What the security layer established for the connection: whether its
    // first transaction passed the check, with which method, and who the
    // peer is (on an outbound connection the peer is the server).
    bool secured() const { return secured_; }
    int securedMethod() const { return secured_method_; }
    const PeerIdentity& peerIdentity() const { return identity_; }
    void setSecured(int method, const PeerIdentity& who) {
        secured_ = true;
        secured_method_ = method;
        identity_ = who;
    }

    // The first transaction passed its security check: the peer is no
    // longer a stranger. The hook set by whoever accepted the connection
    // runs once, on the first call.
    void admit() {
        if (admitted_) return;
        admitted_ = true;
        if (on_admit_) on_admit_();
        on_admit_ = nullptr;
    }
    bool admitted() const { return admitted_; }
    void onAdmit(std::function<void()> hook) { on_admit_ = std::move(hook); }

    // The name the peer's address resolves to, for the checks and the log
    // while the peer has no machine record of its own yet.
    void peerName(const string& name) { peer_name_ = name; }
    const string& peerName() const { return peer_name_; }

    // The listener the connection came in on, which may serve only some
    // commands; it outlives the connection.
    void servedBy(const ListenInfo* listener) { listener_ = listener; }
    bool servesCommand(int command) const;

protected:
    // The bytes of a passed-over empty record do not count as broken off.
    void emptyRecordSkipped() override { markRead(); }

private:
    unsigned long bytes_since_mark_ = 0;
    bool peer_closed_ = false;
    bool local_ = false;
    uid_t uid_ = static_cast<uid_t>(-1);
    gid_t gid_ = static_cast<gid_t>(-1);
    pid_t pid_ = -1;
    bool secured_ = false;
    int secured_method_ = 0;
    PeerIdentity identity_;
    bool admitted_ = false;
    std::function<void()> on_admit_;
    string peer_name_;
    const ListenInfo* listener_ = nullptr;
};
