#pragma once
// The startd's Unix socket served in the test process with the startd's
// command table, one thread per connection, each with the peer's
// credentials.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fwork/CommandDispatcher.h"
#include "fwork/CommandTable.h"
#include "fwork/ConnectionStream.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "sdo/stream/FileDesc.h"

class UnixServer {
public:
    // as_node: connections come from this node's machine record, as the
    // daemon's own listener has them (the peer's protocol version is then
    // learned); otherwise from no machine.
    UnixServer(const std::string& path, CommandTable& table, bool as_node = false) : table_(table), as_node_(as_node) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        ok = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd_, 128) == 0;
        if (ok) accepting_ = std::thread([this] { loop(); });
    }
    ~UnixServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (accepting_.joinable()) accepting_.join();
        for (std::thread& t : served_) t.join();
    }
    bool ok = false;

private:
    void loop() {
        while (!stop_) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            served_.emplace_back([this, c] {
                ConnectionStream s(new FileDesc(c), 30);
                s.takePeerCredentials();
                Machine* peer = as_node_ ? Machine::get_machine(HostResolver::localName().data()) : nullptr;
                CommandDispatcher::serve(s, peer, table_, nullptr);
            });
        }
    }
    CommandTable& table_;
    bool as_node_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread accepting_;
    std::vector<std::thread> served_;
};
