#pragma once
// Runs a program of the configurator's tests as a child: optionally as
// another user, with extra environment, its standard output and error in
// files. No shell: the words are the argument vector. And the segment of
// ours a test starts from.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/QvShmConfig.h"

extern char** environ;

namespace cfgtest {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Result {
    int rc = -1;
    std::string out, err;
};

// A child that is uid (and gid) uid when uid is not 0. 128 + signal when it
// died by one. stdout_fd, when given, is its standard output (out stays
// empty).
inline Result runAs(uid_t uid, const std::vector<std::string>& words, const std::vector<std::string>& env_extra,
                    const std::string& scratch, int stdout_fd = -1) {
    Result r;
    const std::string out = scratch + "/run.out", err = scratch + "/run.err";
    const int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const std::string& e : env_extra) env.push_back(e);
    std::vector<char*> argv, envp;
    std::vector<std::string> words_copy(words);
    for (std::string& w : words_copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(stdout_fd >= 0 ? stdout_fd : fo, 1);
        dup2(fe, 2);
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(fo);
    close(fe);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) break;
    r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A segment of ours at key, as a refresh leaves it (mode 0744, unlocked).
inline void ourSegment(int key) {
    QvShmConfig h(key, QvShmConfig::SHM_WRITE);
    ASSERT_EQ(h.lock(), 0);
    ASSERT_EQ(h.attachShm(), 0);
    ASSERT_EQ(h.setShmMode(0744), 0);
}

}  // namespace cfgtest
