/*
 * Written bytes gather in one buffer until endRecord frames and sends them. Reading works on a
 * second buffer: the first read fetches one whole record, later reads take bytes from it, and
 * nextRecord lets it go so that the next read fetches another. A record the caller never ends is
 * never sent.
 */
#pragma once
// A handshake transport over a socket with simple record framing (a 32-bit
// length, then the bytes). It keeps every record it sent, so a test can
// replay them.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "security/HandshakeTransport.h"

class RecordPipe : public HandshakeTransport {
public:
    explicit RecordPipe(int fd) : fd(fd) {
        timeval tv{10, 0};  // a broken test fails instead of hanging
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RecordPipe() override { closeFd(); }
    void closeFd() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    bool write(const unsigned char* p, size_t n) override {
        out.insert(out.end(), p, p + n);
        return true;
    }
    bool endRecord() override {
        // Kept before the send, so a record whose send fails is still in the list.
        sent.push_back(out);
        bool ok = sendRecord(out);
        out.clear();
        return ok;
    }
    bool read(unsigned char* p, size_t n) override {
        if (!loaded && !loadRecord()) return false;
        // A read never crosses into the next record: with 4 bytes left, asking for 32 fails and
        // takes nothing.
        if (n > in.size() - pos) return false;
        std::memcpy(p, in.data() + pos, n);
        pos += n;
        return true;
    }
    // Drops whatever is unread in the current record. With none loaded it fetches one first, so a
    // call skips exactly one record.
    bool nextRecord() override {
        if (!loaded && !loadRecord()) return false;
        loaded = false;
        return true;
    }

    // Goes straight to the socket and does not add to sent, so replaying does not grow the list.
    bool sendRecord(const std::vector<unsigned char>& r) {
        unsigned char len[4] = {static_cast<unsigned char>(r.size() >> 24), static_cast<unsigned char>(r.size() >> 16),
                                static_cast<unsigned char>(r.size() >> 8), static_cast<unsigned char>(r.size())};
        return sendAll(len, 4) && sendAll(r.data(), r.size());
    }

    std::vector<std::vector<unsigned char>> sent;

private:
    bool sendAll(const unsigned char* p, size_t n) {
        while (n > 0) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end
            // the whole test program.
            ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    bool recvAll(unsigned char* p, size_t n) {
        while (n > 0) {
            ssize_t r = ::recv(fd, p, n, 0);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    bool loadRecord() {
        unsigned char len[4];
        if (!recvAll(len, 4)) return false;
        size_t n = (size_t(len[0]) << 24) | (size_t(len[1]) << 16) | (size_t(len[2]) << 8) | len[3];
        // The length is checked before the buffer is sized: a garbled prefix cannot ask for more
        // than 1 MiB.
        if (n > (1u << 20)) return false;
        in.assign(n, 0);
        if (n && !recvAll(in.data(), n)) return false;
        pos = 0;
        loaded = true;
        return true;
    }

    int fd;
    std::vector<unsigned char> out;
    std::vector<unsigned char> in;
    size_t pos = 0;
    bool loaded = false;
};
