#pragma once
// A helper's pipe end made non-blocking: a read or a write is tried first and
// waits (a poll bounded by the caller's time-out) only when the pipe is empty
// or full, and a write goes in whole, not in pieces of PIPE_BUF. A blocking
// FileDesc polls before every call and writes a pipe PIPE_BUF bytes at a
// time, which makes a file relayed through a helper cost two system calls
// every 4 KiB on each pipe it crosses.
//
// O_NONBLOCK belongs to the open pipe, shared by every descriptor of this
// end: only for ends that this process alone uses (the schedd's ends of a
// helper's pipes; the helper's standard input and output). Anything that is
// not a pipe or a socket is left blocking and behaves as a FileDesc.
#include "sdo/stream/FileDesc.h"

class PipeFileDesc : public FileDesc {
public:
    // Takes ownership of fd, as FileDesc does.
    explicit PipeFileDesc(int fd);

    int read(void* buf, unsigned len, int timeout_ms) override;
    int write(const void* buf, unsigned len, int timeout_ms) override;

    bool nonBlocking() const { return nonblocking_; }

private:
    // 1 when ready, -1 on error or time-out (errno set).
    int wait(short events, int timeout_ms);
    bool nonblocking_ = false;
};
