#pragma once
// An open descriptor that a stream talks through: a socket, a pipe or a file.
// Every wait for the peer is a poll bounded by the caller's time-out, so a
// stalled peer fails the call (errno ETIMEDOUT) instead of hanging the thread.
#include <sys/socket.h>
#include <sys/types.h>

class FileDesc {
public:
    // Takes ownership of fd; the destructor closes it.
    explicit FileDesc(int fd);
    virtual ~FileDesc();
    FileDesc(const FileDesc&) = delete;
    FileDesc& operator=(const FileDesc&) = delete;

    // Opens path; null on failure with errno kept.
    static FileDesc* open(const char* path, int flags, int mode);

    int fd() const { return fd_; }
    // Gives the descriptor up without closing it: the caller owns it, and
    // this object no longer has one (-1).
    int detach_fd() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // One read of up to len bytes: the count, 0 at end of file, -1 on error or
    // time-out.
    virtual int read(void* buf, unsigned len, int timeout_ms);
    // Writes all len bytes: len, or -1 on error or time-out.
    virtual int write(const void* buf, unsigned len, int timeout_ms);
    // Socket send of the whole buffer (never raises SIGPIPE): len or -1.
    virtual int send(const void* buf, unsigned len, int flags, int timeout_ms);
    // One datagram to `to`: len, or -1.
    int sendto(const void* buf, unsigned len, int flags, const sockaddr* to, socklen_t tolen,
               int timeout_ms);
    // One datagram into buf; from and fromlen (when given) receive the sender.
    // With MSG_TRUNC in flags the datagram's real length is returned.
    int recvfrom(void* buf, unsigned len, int flags, sockaddr* from, socklen_t* fromlen,
                 int timeout_ms);

    off_t lseek(off_t offset, int whence);
    int ftruncate(off_t length);
    int sync();
    // Closes now; later calls fail with EBADF.
    int close();

private:
    enum Kind { Socket, Pipe, Plain };
    // 1 when ready, -1 on error or time-out (errno set).
    int waitFor(short events, int timeout_ms);

    int fd_;
    Kind kind_;
};
