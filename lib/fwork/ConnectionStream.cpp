/*
 * Watches a connection's reads to count bytes and notice the peer's end, fetches the peer's
 * credentials, and asks the listener which commands it serves.
 */
#include "fwork/ConnectionStream.h"

#include <sys/socket.h>

#include "fwork/ListenInfo.h"

ConnectionStream::ConnectionStream(FileDesc* conn, int timeout)
    : QvStream(conn, timeout, SocketBlockSize, SocketBlockSize) {}

int ConnectionStream::read(void* buf, unsigned len) {
    // A negative result changes neither field, so a failed read is not mistaken for the peer
    // closing.
    int n = QvStream::read(buf, len);
    if (n > 0)
        bytes_since_mark_ += static_cast<unsigned long>(n);
    else if (n == 0)
        peer_closed_ = true;
    return n;
}

int ConnectionStream::takePeerCredentials() {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (get_fd() < 0 || getsockopt(get_fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
    local_ = true;
    uid_ = cred.uid;
    gid_ = cred.gid;
    pid_ = cred.pid;
    return 0;
}

bool ConnectionStream::servesCommand(int command) const {
    return listener_ == nullptr || listener_->servesCommand(command);
}
