/*
 * Collects outgoing bytes until endRecord() sends them as one single-fragment record, keeping a
 * copy in sent so that a test can replay the session. Incoming records are loaded whole by the
 * first read() or nextRecord() that finds none loaded, and read() then serves bytes from that
 * buffer. The two directions have separate buffers but share one descriptor, which the object owns
 * and closes. A caller must use nextRecord() to get past a record, because read() does not cross
 * its end.
 */
#pragma once
// A hand-driven peer for the security tests: a TCP or Unix-domain client that
// writes and reads XDR records (record marking: a 32-bit fragment header
// whose top bit marks the last fragment) byte by byte, so a test can send
// exactly what a well-behaved, a replaying or a skipping peer would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "security/HandshakeTransport.h"

class XdrRecordPeer : public HandshakeTransport {
public:
    // From address from (port 0) to 127.0.0.x:port.
    static XdrRecordPeer tcp(const char* from, const char* to, int port) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, from, &a.sin_addr);
        // Binding before connect() fixes the source address, by which the server tells one
        // loopback node from another.
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        inet_pton(AF_INET, to, &a.sin_addr);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
        return XdrRecordPeer(fd);
    }

    explicit XdrRecordPeer(int fd) : fd(fd) {
        // A silent server makes recv() fail after 20 seconds instead of hanging the test.
        timeval tv{20, 0};
        if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // The source gives up the descriptor, or its destructor would close the new owner's
    // connection. The buffers are not carried over.
    XdrRecordPeer(XdrRecordPeer&& o) noexcept : fd(o.fd) { o.fd = -1; }
    ~XdrRecordPeer() override {
        if (fd >= 0) close(fd);
    }
    bool connected() const { return fd >= 0; }

    bool header(int command, unsigned route, int version, int security) {
        return writeInt(command) && writeInt(static_cast<int32_t>(route)) && writeInt(version) && writeInt(security);
    }

    bool write(const unsigned char* p, size_t n) override {
        out.insert(out.end(), p, p + n);
        return true;
    }
    bool endRecord() override {
        sent.push_back(out);
        bool ok = sendRecord(out);
        out.clear();
        return ok;
    }
    bool read(unsigned char* p, size_t n) override {
        if (!loaded && !loadRecord()) return false;
        // pos never passes in.size(), so the subtraction cannot wrap. A read beyond the record
        // fails and consumes nothing.
        if (n > in.size() - pos) return false;
        std::memcpy(p, in.data() + pos, n);
        pos += n;
        return true;
    }
    bool nextRecord() override {
        if (!loaded && !loadRecord()) return false;
        // Unread bytes are dropped here, but the next record is fetched only when needed, so this
        // does not wait for it.
        loaded = false;
        return true;
    }

    bool sendRecord(const std::vector<unsigned char>& r) {
        // A 16-byte record gets the mark 0x80000010: last fragment, length 16.
        uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(r.size()));
        return sendAll(reinterpret_cast<const unsigned char*>(&mark), 4) && sendAll(r.data(), r.size());
    }

    // The peer hung up (or sent nothing more) before another record.
    bool closedByPeer() {
        unsigned char b;
        return ::recv(fd, &b, 1, 0) <= 0;
    }

    std::vector<std::vector<unsigned char>> sent;

private:
    bool sendAll(const unsigned char* p, size_t n) {
        while (n > 0) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would end the test.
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
        in.clear();
        pos = 0;
        for (;;) {
            uint32_t mark;
            if (!recvAll(reinterpret_cast<unsigned char*>(&mark), 4)) return false;
            mark = ntohl(mark);
            size_t n = mark & 0x7fffffffu;
            // The limit of 1 MiB per fragment keeps a garbled mark from causing a huge allocation.
            if (n > (1u << 20)) return false;
            size_t at = in.size();
            in.resize(at + n);
            if (n && !recvAll(in.data() + at, n)) return false;
            if (mark & 0x80000000u) break;
        }
        loaded = true;
        return true;
    }

    int fd;
    std::vector<unsigned char> out;
    std::vector<unsigned char> in;
    size_t pos = 0;
    bool loaded = false;
};
