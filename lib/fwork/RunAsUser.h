#pragma once
// Work that must be done as a user runs in a child process that has dropped
// to the user's ids, so the files it makes get the right owner and the
// daemon's own threads never see their effective user change.
//
// The child is forked from a process that may run many threads: the work
// should stay small (open, create, remove or change files) and must not wait
// for locks that other threads of the parent could have held at the fork:
// nor allocate memory, since not every allocator (a sanitizer's) makes its
// locks safe across a fork.
#include <sys/types.h>

#include <functional>
#include <vector>

class RunAsUser {
public:
    // The work of call: returns its result and may set fd to a descriptor it
    // opened, which is handed to the parent.
    typedef std::function<int(int& fd)> Work;

    // Runs work as uid and gid (and no other groups). result receives what
    // it returned and fd the descriptor it handed back (-1 when none).
    // 0 when the work ran; -1 with errno when no child could run it as that
    // user (then result and fd are left alone).
    static int call(uid_t uid, gid_t gid, const Work& work, int& result, int& fd);

    // Runs the program at path with argv (no shell) as uid and gid and waits
    // for it. status receives its wait status. 0 when it ran (an exec that
    // failed gives exit status 127), -1 with errno when no child could start.
    static int program(uid_t uid, gid_t gid, const char* path, char* const argv[], int& status);
    // The same with these supplementary groups (the user's own, looked up
    // or taken by the caller; empty: none). exec_error, when given,
    // receives the errno of an exec that failed, else 0.
    static int program(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const char* path, char* const argv[],
                       int& status, int* exec_error = nullptr);
};
