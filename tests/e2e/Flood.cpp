#include "tests/e2e/Flood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// What the slow ones send, a byte at a time: the start of a record that
// never ends in time.
constexpr unsigned char kTrickle[] = {0x80, 0, 0, 20, 0, 0, 0, 22, 0x2C, 0, 0, 22, 0, 0, 0, 238, 0, 0, 0, 0};

struct Conn {
    int fd = -1;
    bool slow = false;
    size_t sent = 0;
    Clock::time_point next_open{}, next_byte{};
};

int openTo(const sockaddr_in& to, const std::string& from) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0 ||
        (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

Flood::Flood(std::string to, int port, std::vector<std::string> from, int connections)
    : to_(std::move(to)), port_(port), from_(std::move(from)), connections_(connections) {
    thread_ = std::thread([this] { run(); });
}

Flood::~Flood() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void Flood::run() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, to_.c_str(), &to.sin_addr);
    std::vector<Conn> cs(static_cast<size_t>(connections_));
    for (size_t i = 0; i < cs.size(); ++i) cs[i].slow = i % 2 == 1;
    std::vector<pollfd> ps;
    std::vector<size_t> which;
    auto end = [&](Conn& c, Clock::time_point now) {
        close(c.fd);
        c.fd = -1;
        c.next_open = now + std::chrono::seconds(1);
        ++ended_;
    };
    while (!stop_) {
        Clock::time_point now = Clock::now();
        ps.clear();
        which.clear();
        for (size_t i = 0; i < cs.size(); ++i) {
            Conn& c = cs[i];
            if (c.fd < 0 && now >= c.next_open) {
                c.fd = openTo(to, from_[i % from_.size()]);
                c.sent = 0;
                c.next_byte = now + std::chrono::seconds(1);
                if (c.fd < 0)
                    c.next_open = now + std::chrono::seconds(1);
                else
                    ++opened_;
            }
            if (c.fd >= 0 && c.slow && now >= c.next_byte) {
                c.next_byte = now + std::chrono::seconds(1);
                ssize_t n = send(c.fd, &kTrickle[c.sent % sizeof kTrickle], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n == 1)
                    ++c.sent;
                else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)
                    end(c, now);
            }
            if (c.fd >= 0) {
                ps.push_back({c.fd, POLLIN, 0});
                which.push_back(i);
            }
        }
        if (poll(ps.data(), ps.size(), 100) <= 0) continue;
        now = Clock::now();
        for (size_t k = 0; k < ps.size(); ++k) {
            if (!ps[k].revents) continue;
            Conn& c = cs[which[k]];
            char buf[256];
            ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) end(c, now);
        }
    }
    for (Conn& c : cs)
        if (c.fd >= 0) close(c.fd);
}
