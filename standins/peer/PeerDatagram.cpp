#include "standins/peer/PeerDatagram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fwork/DatagramSecurity.h"
#include "fwork/DatagramStream.h"
#include "fwork/HostResolver.h"
#include "fwork/QvSocket.h"
#include "sdo/stream/FileDesc.h"

int PeerDatagram::udpSocket(const char* host, int port, const char* from) {
    sockaddr_storage to;
    socklen_t to_len;
    if (HostResolver::addressOf(host, AF_INET, to, to_len) != 0) return -1;
    reinterpret_cast<sockaddr_in&>(to).sin_port = htons(static_cast<uint16_t>(port));
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    bool bad_from = from && (inet_pton(AF_INET, from, &src.sin_addr) != 1 ||
                             ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0);
    if (bad_from || ::connect(fd, reinterpret_cast<sockaddr*>(&to), to_len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool PeerDatagram::sendOn(int fd, const Outgoing& t) {
    if (fd < 0) return false;
    DatagramStream s(new FileDesc(fd), nullptr, 0, 0);
    s.encode();
    if (t.hasHeader()) {
        TransactionHeader h = t.datagramHeader();
        s.routeFlag(h.route);
        if (!h.route_header(s)) return false;
    }
    return t.encodeBody(s) && s.endofrecord(TRUE);
}

bool PeerDatagram::sendRawOn(int fd, const std::vector<unsigned char>& bytes, bool sealed) {
    if (fd < 0) return false;
    std::vector<unsigned char> out = bytes;
    bool ok = !sealed || DatagramSecurity::seal(bytes.data(), bytes.size(), out) == 0;
    ok = ok && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
    ::close(fd);
    return ok;
}

bool PeerDatagram::sendUdp(const char* host, int port, const Outgoing& t, const char* from) {
    return sendOn(udpSocket(host, port, from), t);
}

bool PeerDatagram::sendUnix(const std::string& path, const Outgoing& t) {
    return sendOn(QvSocket::connectDgramUnix(path.c_str()), t);
}

bool PeerDatagram::sendRawUdp(const char* host, int port, const std::vector<unsigned char>& bytes, const char* from,
                              bool sealed) {
    return sendRawOn(udpSocket(host, port, from), bytes, sealed);
}

bool PeerDatagram::sendRawUnix(const std::string& path, const std::vector<unsigned char>& bytes, bool sealed) {
    return sendRawOn(QvSocket::connectDgramUnix(path.c_str()), bytes, sealed);
}
