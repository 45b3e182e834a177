#include "fwork/UnixListenInfo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fwork/QvSocket.h"

UnixListenInfo::UnixListenInfo(const char* path, SecurityMethod method)
    : ListenInfo((string("path ") + path).data(), method), path_(path) {}

UnixListenInfo::~UnixListenInfo() {
    // The socket file goes with the listener.
    if (socket_ && !path_.empty()) ::unlink(path_.data());
}

int UnixListenInfo::open() {
    socket_ = QvSocket::listenUnix(path_.data(), 128);
    if (!socket_) return -1;
    // Connecting needs write permission on the file, which the umask takes.
    if (all_users_ && ::chmod(path_.data(), 0666) != 0) {
        const int e = errno;
        delete socket_;
        socket_ = nullptr;
        ::unlink(path_.data());
        errno = e;
        return -1;
    }
    return 0;
}
