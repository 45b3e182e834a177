#include "fwork/ListenInfo.h"

#include <unistd.h>

#include "fwork/QvSocket.h"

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

const string& ListenInfo::identity() { return _id; }
