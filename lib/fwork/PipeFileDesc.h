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
//
// Bulk mode is for a file record crossing the pipe. The record layer hands
// the descriptor one buffer (4 KiB by default) at a time; in bulk mode a read
// takes up to BulkSize bytes from the pipe and gives them out in the
// caller's pieces, and writes are gathered into BulkSize bytes before they go
// out, so the pipe is crossed once per BulkSize rather than once per buffer.
// The bytes are the same and in the same order; only the calls are fewer.
// Bytes read ahead stay in this object and are given out first by later
// reads, in bulk mode or not, so nothing may read the descriptor around it
// (nor poll it to learn whether a record is waiting: readAhead() tells).
// Gathered bytes go out when bulk mode ends (or flush() is called): a sender
// ends bulk mode before it waits for its peer.
#include <vector>

#include "sdo/stream/FileDesc.h"

class NetStream;

class PipeFileDesc : public FileDesc {
public:
    static constexpr unsigned BulkSize = 256 * 1024;
    // What the pipe is grown to when it is smaller (best effort: an
    // unprivileged process may be held to less).
    static constexpr int PipeCapacity = 256 * 1024;

    // Takes ownership of fd, as FileDesc does.
    explicit PipeFileDesc(int fd);
    ~PipeFileDesc() override;

    int read(void* buf, unsigned len, int timeout_ms) override;
    int write(const void* buf, unsigned len, int timeout_ms) override;

    bool nonBlocking() const { return nonblocking_; }

    // Bulk mode on or off (a no-op on a blocking descriptor). Turning it off
    // writes what is gathered; false when that write failed.
    bool bulk(bool on);
    bool inBulk() const { return bulk_; }
    // Writes what is gathered now; false on failure (errno set).
    bool flush();
    // Bytes read ahead and not yet given out.
    size_t readAhead() const { return rend_ - rpos_; }

    // The pipe end under a record stream, when it is one; else null.
    static PipeFileDesc* of(NetStream& s);

    // Bulk mode for one scope, on the pipe end under a stream (nothing when
    // the stream is not over one). end() leaves it and tells whether the
    // gathered bytes went out; the destructor leaves it if end() was not
    // called, as on an error.
    class Bulk {
    public:
        explicit Bulk(NetStream& s);
        ~Bulk();
        Bulk(const Bulk&) = delete;
        Bulk& operator=(const Bulk&) = delete;
        bool end();

    private:
        PipeFileDesc* pipe_;
    };

private:
    // 1 when ready, -1 on error or time-out (errno set).
    int wait(short events, int timeout_ms);
    int writeWhole(const char* p, unsigned len, int timeout_ms);

    bool nonblocking_ = false;
    bool bulk_ = false;
    // Each made by its first use in bulk mode and kept with the descriptor.
    std::vector<char> rbuf_;
    size_t rpos_ = 0, rend_ = 0;
    std::vector<char> wbuf_;
    size_t wlen_ = 0;
    // The time-out of the last write, for the gathered bytes' own write.
    int wtimeout_ms_ = 0;
};
