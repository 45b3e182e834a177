#include "fwork/ListenInfo.h"

#include <unistd.h>

#include "fwork/QvSocket.h"
#include "sdo/stream/FileDesc.h"

ListenInfo::ListenInfo(const char* id, SecurityMethod method) : security_method(method), _id(id) {}

ListenInfo::~ListenInfo() {
    if (socket_) {
        socket_->close();
        delete socket_;
    }
    socket_ = nullptr;
    for (int& fd : wake_fds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void ListenInfo::close() {
    if (socket_) socket_->close();
}

QvSocket* ListenInfo::localConnect() { return nullptr; }

FileDesc* ListenInfo::connectionDesc(int fd) { return new FileDesc(fd); }

const string& ListenInfo::identity() { return _id; }

void ListenInfo::wakeUpListenThread() {
    thread_state.store(2);
    if (wake_fds[1] >= 0) {
        char c = 0;
        (void)!::write(wake_fds[1], &c, 1);
    }
}

void ListenInfo::discardSocket() {
    if (socket_) {
        socket_->close();
        delete socket_;
    }
    socket_ = nullptr;
}
