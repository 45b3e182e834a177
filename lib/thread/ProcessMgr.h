#pragma once
// Starts child processes and reaps them.
//
// The manager reaps only the children it started (waitpid on each of their
// ids, never on any child), so other code's children are left alone. Its
// SIGCHLD handler is registered with the signal thread on first use (init,
// through lock); the program must have blocked the signals in all threads.
//
// lock_in_destructor, unlock and ready are hooks that do nothing here.
#include <condition_variable>
#include <map>
#include <mutex>

class FileDesc;
class Process;

class ProcessMgr {
public:
    ProcessMgr() = default;
    ProcessMgr(const ProcessMgr&) = delete;
    ProcessMgr& operator=(const ProcessMgr&) = delete;
    virtual ~ProcessMgr() = default;

    // Registers the SIGCHLD handler, once.
    virtual void init();
    virtual void lock();
    virtual void lock_in_destructor();
    virtual void unlock();
    virtual void ready();
    virtual int initial_code();
    // Starts the process's child and records it for reaping: its process id,
    // or -1 with errno set: init_failure has run when no child could be made;
    // a child whose exec failed has been reaped, with no post, and errno is
    // the exec's (a close-on-exec pipe carries it back).
    virtual int spawn(Process* p);
    // Forks the child; in the child runs the child side and never returns.
    virtual int fork(Process* p);
    // Posts the process's spawn event.
    virtual void post(Process* p);

    // Reaps every ended child of this manager (the SIGCHLD handler's work).
    void reap();
    // The process is being destroyed: its child, if still running, is reaped
    // without it. Waits while its end is being posted.
    void forget(Process* p);

    // Maps a descriptor object to its number, for the descriptors handed to a
    // child; set by the layer that defines FileDesc.
    static int (*descriptor_number)(FileDesc*);
    // Makes and frees descriptor objects for Process::open; set by the same layer.
    static FileDesc* (*make_descriptor)(int fd);
    static void (*free_descriptor)(FileDesc*);

protected:
    int did_init = 0;

private:
    struct Child {
        Process* process;
        bool posting;
        // Until the spawn has read the exec report: an end seen meanwhile is
        // kept (ended, status) and not posted yet.
        bool exec_pending;
        bool ended;
        int status;
    };

    // src: room for the descriptor count's sources, made before the fork.
    [[noreturn]] void child_side(Process* p, int* src);
    void reapFailedExec(Process* p, int pid);
    void execSucceeded(Process* p, int pid);
    // Async-signal-safe: writes err to fd and leaves it in errno.
    static void reportExecFailure(int fd, int err);

    // The write end of the exec report pipe, for the child being forked
    // (set under mtx_).
    int exec_report_fd_ = -1;

    std::mutex init_mtx_;
    std::mutex mtx_;
    std::condition_variable posted_cv_;
    std::map<int, Child> children_;
};
