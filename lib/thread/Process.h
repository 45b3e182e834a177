#pragma once
// A child process. spawnv hands the process to the process manager, which
// forks; the child runs initialize(), then execIt() (execv of the command),
// and exec_failure() when the exec fails, then exits with 127 (the spawn then
// answers -1 with the exec's errno). When the child
// has ended the manager stores its wait status, calls terminated() and posts
// the spawn record's event (on the signal thread).
//
// Deleting a Process whose child still runs is allowed: the child is reaped
// later without a post. terminated() must not delete the process.
#include "thread/ProcessArgs.h"
#include "thread/ProcessQueuedInterrupt.h"

#include <atomic>

class string;

class Process : public ProcessQueuedInterrupt {
public:
    Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process() override;

    virtual int execIt();
    // In the parent, when the child could not be created.
    virtual void init_failure();
    // In the child, before the exec.
    virtual void initialize();
    // In the child, when the exec failed (errno tells why).
    virtual void exec_failure();
    // When the child has ended, before the post.
    virtual void terminated();

    // Replaces the spawn record (SPAWNV, no environment) and spawns. The
    // child's process id, or -1 with errno set; also when the exec failed,
    // with the exec's errno (the child has then been reaped, without a post).
    int spawnv(SynchronizationEvent* sync, int count, FileDesc** fds, const char* path, char* const* argv);

    // With this set, a child whose exec failed counts as a child that ran
    // and ended (exit status 127): the spawn answers its pid and the end is
    // posted as any other. Only a child that could not be created answers -1.
    void setExecFailureEnds(bool on) { exec_failure_ends_ = on; }
    bool execFailureEnds() const { return exec_failure_ends_; }

    // spawnv with three pipes for the child's standard input, output and
    // error: fvec[0..2] receive the parent's ends (write, read, read), new
    // descriptor objects the caller owns. The child's pid, or -1 with errno
    // set (fvec then holds no descriptors).
    int open(SynchronizationEvent* sync, FileDesc** fvec, const char* path, char* const* argv);
    // Sends sig to the child: 0, or -1 with errno (ESRCH when it is not
    // running).
    int kill(int sig);
    // Reads what the child wrote to its standard error (fd, the read end of
    // its pipe) until the child closes it or timeout_s seconds have passed,
    // at most StdErrLimit bytes (the rest is cut with a note), appends it to
    // message and, when flag is nonzero, logs it as "<label>: <text>".
    // The bytes read.
    static constexpr int StdErrLimit = 64 * 1024;
    static int reportStdErr(FileDesc* fd, const char* label, int flag, string& message, int timeout_s = 60);

    // -1 until spawned.
    int pid() const { return pid_.load(); }
    // The wait status once the child has ended.
    int waitStatus() const { return wait_status_.load(); }
    ProcessArgs* processArgs() const { return process_args; }
    // Takes ownership of args, deleting the previous record.
    void setProcessArgs(ProcessArgs* args);

    // The SIGCHLD handler that the process manager registers.
    static void handle(int sig);

protected:
    ProcessArgs* process_args = nullptr;
    int code;  // the manager's initial code

private:
    friend class ProcessMgr;
    std::atomic<int> pid_{-1};
    std::atomic<int> wait_status_{0};
    bool exec_failure_ends_ = false;
};
