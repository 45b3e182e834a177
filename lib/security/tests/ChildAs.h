#pragma once
// Runs a function in a child process under another uid and gid and hands
// back what it wrote into a pipe. For tests that need a non-root peer.
#include <sys/types.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <functional>
#include <string>

inline std::string runAs(uid_t uid, gid_t gid, const std::function<std::string()>& fn) {
    int p[2];
    if (pipe(p) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        ::close(p[0]);
        std::string out = "identity change failed";
        if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0) out = fn();
        ssize_t w = ::write(p[1], out.data(), out.size());
        (void)w;
        _exit(0);
    }
    ::close(p[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got;
}
