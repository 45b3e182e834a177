#include "fwork/UnixListenInfo.h"

#include <unistd.h>

#include "fwork/QvSocket.h"

UnixListenInfo::UnixListenInfo(const char* path, SecurityMethod method)
    : ListenInfo((string("path ") + path).data(), method), path_(path) {}

UnixListenInfo::~UnixListenInfo() {
    // The socket file goes with the listener.
    if (socket_ && !path_.empty()) ::unlink(path_.data());
}

int UnixListenInfo::open() {
    socket_ = QvSocket::listenUnix(path_.data(), 128);
    return socket_ ? 0 : -1;
}
