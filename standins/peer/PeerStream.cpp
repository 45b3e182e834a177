#include "standins/peer/PeerStream.h"

#include "sdo/stream/FileDesc.h"

PeerStream::PeerStream(int fd, int timeout) : ConnectionStream(new FileDesc(fd), timeout) {}

int PeerStream::read(void* buf, unsigned len) {
    int n = ConnectionStream::read(buf, len);
    if (n <= 0) io_failed_ = true;
    return n;
}

int PeerStream::write(void* buf, unsigned len) {
    const auto* p = static_cast<const unsigned char*>(buf);
    if (hold_last_ && len >= 4 && (p[0] & 0x80)) {
        held_back_ = true;
        return static_cast<int>(len);
    }
    return ConnectionStream::write(buf, len);
}

void PeerStream::takeRest(QvStream& s, std::vector<unsigned char>& out, size_t limit) {
    s.decode();
    unsigned char unit[4];
    size_t taken = 0;
    while (taken < limit && XDR_GETBYTES(s.xdrs(), reinterpret_cast<char*>(unit), sizeof unit)) {
        out.insert(out.end(), unit, unit + sizeof unit);
        taken += sizeof unit;
    }
}

bool PeerStream::readRestOfRecord(std::vector<unsigned char>& out, size_t limit) {
    io_failed_ = false;
    size_t before = out.size();
    takeRest(*this, out, limit);
    return !io_failed_ && out.size() - before < limit;
}
