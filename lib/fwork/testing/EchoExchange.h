#pragma once
// For tests and benchmarks of the transport: a transaction that answers one
// int with that int plus one, the raw request that drives it, and a loopback
// client for it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "fwork/InboundTransAction.h"

namespace echo_exchange {

constexpr int kCommand = 22;

// How many requests the handler has served, across the process.
inline std::atomic<int>& served() {
    static std::atomic<int> n{0};
    return n;
}

// The uid of the last request's peer (-1 for one over the network).
inline std::atomic<int>& lastPeerUid() {
    static std::atomic<int> uid{-2};
    return uid;
}

class EchoTransaction : public InboundTransAction {
public:
    EchoTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        ++served();
        lastPeerUid() = static_cast<int>(peerUid());
        int v = 0;
        stream->decode();
        if (!stream->route(v) || !send_ack(v + 1)) status_ = 0;
    }
};

// Command 22 carrying 5, then command 0, as raw records.
inline constexpr unsigned char kRequest[] = {
    0x80, 0, 0, 20, 0, 0, 0, 22, 0x2C, 0, 0, 22, 0, 0, 0, 238, 0, 0, 0, 0, 0, 0, 0, 5,
    0x80, 0, 0, 16, 0, 0, 0, 0,  0,    0, 0, 0,  0, 0, 0, 238, 0, 0, 0, 0};

// A connected loopback socket, or -1.
inline int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends the request on fd; the answer (6), or -1 when none came (or, with
// expectClose, when the server did not close the connection after command 0).
inline int exchange(int fd, bool expectClose = false) {
    if (write(fd, kRequest, sizeof kRequest) != static_cast<ssize_t>(sizeof kRequest)) return -1;
    unsigned char ack[8];
    size_t got = 0;
    ssize_t n;
    while (got < sizeof ack && (n = read(fd, ack + got, sizeof ack - got)) > 0) got += static_cast<size_t>(n);
    if (got != sizeof ack) return -1;
    char rest;
    if (expectClose && read(fd, &rest, 1) != 0) return -1;
    return (ack[4] << 24) | (ack[5] << 16) | (ack[6] << 8) | ack[7];
}

}  // namespace echo_exchange
