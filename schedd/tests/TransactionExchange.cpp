#include "TransactionExchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include "fwork/AllCommands.h"
#include "schedd/JobStartInboundTransaction.h"
#include "schedd/RkStep.h"
#include "sdo/stream/FileDesc.h"
#include "util/Vector.h"

namespace scheddtest {

TransactionExchange::TransactionExchange(int version, RouteFlag_t peer_route, RouteFlag_t schedd_route) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) fds_[0] = fds_[1] = -1;
    peer_ = std::make_unique<QvStream>(new FileDesc(fds_[0]), 30);
    schedd_ = std::make_unique<QvStream>(new FileDesc(fds_[1]), 30);
    peer_->setCommonVersion(version);
    schedd_->setCommonVersion(version);
    if (peer_route != 0) peer_->routeFlag(peer_route);
    if (schedd_route != 0) schedd_->routeFlag(schedd_route);
    peer_->encode();
}

TransactionExchange::~TransactionExchange() = default;

TransactionExchange& TransactionExchange::send(const std::function<void(QvStream&)>& write) {
    peer_->encode();
    write(*peer_);
    return *this;
}

TransactionExchange& TransactionExchange::sendRecord(const std::vector<unsigned char>& body) {
    const uint32_t mark = 0x80000000u | static_cast<uint32_t>(body.size());
    const unsigned char head[4] = {static_cast<unsigned char>(mark >> 24), static_cast<unsigned char>(mark >> 16),
                                   static_cast<unsigned char>(mark >> 8), static_cast<unsigned char>(mark)};
    if (::write(fds_[0], head, 4) != 4 ||
        ::write(fds_[0], body.data(), body.size()) != static_cast<ssize_t>(body.size()))
        shutdown(fds_[0], SHUT_RDWR);
    return *this;
}

void TransactionExchange::peerDone() { shutdown(fds_[0], SHUT_WR); }

int TransactionExchange::answer() {
    shutdown(fds_[1], SHUT_WR);
    peer_->decode();
    int ack = NoAnswer;
    if (!xdr_int(peer_->xdrs(), &ack)) ack = NoAnswer;
    return ack;
}

int TransactionExchange::next() {
    int ack = NoAnswer;
    if (!peer_->skiprecord() || !xdr_int(peer_->xdrs(), &ack)) ack = NoAnswer;
    return ack;
}

std::vector<unsigned char> TransactionExchange::recordBody(int version, const std::function<void(QvStream&)>& write) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return {};
    {
        QvStream c(new FileDesc(sv[0]), 30);
        c.setCommonVersion(version);
        c.encode();
        write(c);
        c.endofrecord(TRUE);
    }
    std::vector<unsigned char> wire;
    unsigned char buf[4096];
    for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) wire.insert(wire.end(), buf, buf + n);
    close(sv[1]);
    // The record marks taken out, up to the record's last fragment.
    std::vector<unsigned char> out;
    size_t i = 0;
    while (i + 4 <= wire.size()) {
        const uint32_t mark = (uint32_t(wire[i]) << 24) | (uint32_t(wire[i + 1]) << 16) |
                              (uint32_t(wire[i + 2]) << 8) | uint32_t(wire[i + 3]);
        const size_t len = mark & 0x7fffffffu;
        i += 4;
        out.insert(out.end(), wire.begin() + i, wire.begin() + std::min(wire.size(), i + len));
        i += len;
        if (mark & 0x80000000u) break;
    }
    return out;
}

int startOrder(const char* cm, const std::string& id, RkStep* withStep, int command, int clusterItems) {
    TransactionExchange x(238, 0x32000000 | static_cast<RouteFlag_t>(command), static_cast<RouteFlag_t>(command));
    x.send([&](QvStream& c) {
        string sid(id.c_str());
        c.route(sid);
        if (command == ScaleAcrossDispatchTx && clusterItems > 0) {
            Vector<string> clusters(0, 5);
            clusters.insert(string("c1"));
            clusters.insert(string("c2"));
            c.route(static_cast<GenericVector&>(clusters));
        }
        if (withStep != nullptr) withStep->route(c);
        c.endofrecord(TRUE);
    });
    return x.run<JobStartInboundTransaction>(cm);
}

}  // namespace scheddtest
