/*
 * Binds a datagram socket at a path and unlinks that path on destruction, but only if socket_ is
 * set, so a failed open removes nothing.
 */
#include "fwork/UnixDgramListenInfo.h"

#include <unistd.h>

#include "fwork/QvSocket.h"

UnixDgramListenInfo::UnixDgramListenInfo(const char* path, SecurityMethod method)
    : ListenInfo((string("datagram path ") + path).data(), method), path_(path) {}

UnixDgramListenInfo::~UnixDgramListenInfo() {
    // The socket file goes with the listener.
    if (socket_ && !path_.empty()) ::unlink(path_.data());
}

int UnixDgramListenInfo::open() {
    socket_ = QvSocket::bindDgramUnix(path_.data());
    return socket_ ? 0 : -1;
}
