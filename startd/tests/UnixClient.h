#pragma once
// A local client of a Unix-domain stream socket, in this process or in a
// child that became another user: one request of a transaction header (no
// security) and a step id, and the ints answered.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace unixclient {

// One XDR record with a transaction header (no security) and a step id.
inline std::vector<unsigned char> request(int command, const std::string& step_id) {
    std::vector<uint32_t> w = {static_cast<uint32_t>(command), static_cast<uint32_t>(command), 238u, 0u,
                               static_cast<uint32_t>(step_id.size())};
    // Sized first, then filled: growing a vector piecewise trips GCC 12's
    // -Wstringop-overflow at -O3.
    const size_t body_size = 4 * w.size() + ((step_id.size() + 3) & ~size_t(3));
    std::vector<unsigned char> rec(4 + body_size, 0);
    const uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(body_size));
    std::memcpy(rec.data(), &mark, 4);
    for (size_t i = 0; i < w.size(); ++i) {
        const uint32_t be = htonl(w[i]);
        std::memcpy(rec.data() + 4 + 4 * i, &be, 4);
    }
    if (!step_id.empty()) std::memcpy(rec.data() + 4 + 4 * w.size(), step_id.data(), step_id.size());
    return rec;
}

// What the user process saw: the ints the startd answered, then whatever
// arrived after them until the end of the connection.
struct Seen {
    std::vector<int> ints;
    std::string rest;
};

// The client's side, in this process or in a child that became uid.
inline Seen talk(const std::string& path, int command, const std::string& step_id, int answers) {
    Seen seen;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return seen;
    }
    std::vector<unsigned char> rec = request(command, step_id);
    if (write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) {
        close(fd);
        return seen;
    }
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (int i = 0; i < answers; ++i) {
        unsigned char b[8];
        size_t got = 0;
        while (got < sizeof b) {
            ssize_t n = read(fd, b + got, sizeof b - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got < sizeof b) break;
        uint32_t v;
        memcpy(&v, b + 4, 4);
        seen.ints.push_back(static_cast<int>(ntohl(v)));
    }
    // After -8 the startd waits for the next request: the client ends.
    if (seen.ints.size() == static_cast<size_t>(answers) && answers > 0 && seen.ints.back() == -8) {
        close(fd);
        return seen;
    }
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) seen.rest.append(buf, static_cast<size_t>(n));
    close(fd);
    return seen;
}

// The same from a child process running as uid; the result comes back on a pipe.
inline Seen talkAs(uid_t uid, const std::string& path, int command, const std::string& step_id, int answers) {
    int p[2];
    if (pipe(p) != 0) return Seen{};
    pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        if (setgid(uid) != 0 || setuid(uid) != 0) _exit(3);
        Seen s = talk(path, command, step_id, answers);
        std::string out = std::to_string(s.ints.size());
        // Appended piece by piece: " " + std::to_string(v) looks like an
        // overlapping copy to GCC 12 at -O3 (-Wrestrict).
        for (int v : s.ints) {
            out += " ";
            out += std::to_string(v);
        }
        out += "\n";
        out += s.rest;
        (void)!write(p[1], out.data(), out.size());
        _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(child, &status, 0);
    Seen s;
    std::istringstream in(out.substr(0, out.find('\n')));
    size_t k = 0;
    in >> k;
    for (size_t i = 0; i < k; ++i) {
        int v;
        in >> v;
        s.ints.push_back(v);
    }
    if (out.find('\n') != std::string::npos) s.rest = out.substr(out.find('\n') + 1);
    return s;
}

}  // namespace unixclient
