// Runs inside a node for the namespace tests; one line on standard output.
//   nsprobe hostname                   the name the node's UTS namespace gives
//   nsprobe serve ADDR PORT            "listening", then answers every
//                                      connection with "hello from <host> <pid>"
//   nsprobe connect ADDR PORT MS       "connected <answer>" or "failed <error>"
//   nsprobe route ADDR                 "route" when the node has one to the
//                                      address, else "failed <error>"; a UDP
//                                      connect, so nothing is sent
// It ends by itself after two minutes whatever it does.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

sockaddr_in at(const char* addr, const char* port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

int say(const std::string& line, int code) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return code;
}

int failed(const char* what) { return say(std::string("failed ") + what, 1); }

std::string host() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

int serve(const char* addr, const char* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = at(addr, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0)
        return failed(std::strerror(errno));
    say("listening", 0);
    const std::string hello = "hello from " + host() + " " + std::to_string(getpid()) + "\n";
    for (;;) {
        const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        if (write(c, hello.data(), hello.size()) < 0) {
        }
        close(c);
    }
}

int connectTo(const char* addr, const char* port, const char* ms) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = at(addr, port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
        return failed(std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, std::atoi(ms)) != 1) return failed("timeout");
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return failed(std::strerror(err));
    std::string answer;
    p.events = POLLIN;
    char buf[256];
    while (poll(&p, 1, std::atoi(ms)) == 1) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
    }
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return say("connected " + answer, 0);
}

int route(const char* addr) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = at(addr, "9");
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return failed(std::strerror(errno));
    return say("route", 0);
}

}  // namespace

int main(int argc, char** argv) {
    alarm(120);
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "hostname") return say(host(), 0);
    if (what == "serve" && argc == 4) return serve(argv[2], argv[3]);
    if (what == "connect" && argc == 5) return connectTo(argv[2], argv[3], argv[4]);
    if (what == "route" && argc == 3) return route(argv[2]);
    return say("usage: nsprobe hostname | serve ADDR PORT | connect ADDR PORT MS | route ADDR", 2);
}
