/*
 * Connects the record layer of NetStream to three kinds of sink. build() picks the read and write
 * callbacks for the kind the constructor set, and the record layer calls them with the stream as
 * handle when its buffers need filling or emptying. Connections pass bytes on to conn_, memory
 * streams copy from or append to mem_, and datagram streams keep buffers of their own so that one
 * record matches one datagram. There dg_fetch_ ties the layers together: DgramRead clears it on
 * taking a datagram and skipInput sets it again, so a reader must skip before the next record can
 * arrive.
 */
#include "sdo/stream/NetRecordStream.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// In seconds, and read when a stream's time-out is set: a later change leaves existing streams as
// they are.
int NetRecordStream::timeout_interval = 60;

namespace {
// The record layer keeps its sizes and lengths in 32-bit ints.
constexpr unsigned long long kMaxBlockSize = 1ULL << 30;
// Top bit of a fragment's 4-byte header; the other 31 bits are its length, so 0x80000005 heads a
// last fragment of 5 bytes.
constexpr uint32_t kLastFragment = 0x80000000u;
}  // namespace

unsigned NetRecordStream::blockSizeFrom(const char* value) {
    if (value == nullptr || *value == '\0')
        return MinBlockSize;
    errno = 0;
    long long v = std::strtoll(value, nullptr, 10);
    // Tested before ERANGE, so that a hugely negative number, which strtoll also flags, gives the
    // minimum and only one too large gives the maximum. Text without a number reads as 0 and gives
    // 4096; "8192k" gives 8192.
    if (v < static_cast<long long>(MinBlockSize))
        return MinBlockSize;
    if (errno == ERANGE || static_cast<unsigned long long>(v) > kMaxBlockSize)
        return static_cast<unsigned>(kMaxBlockSize);
    return static_cast<unsigned>(v);
}

unsigned NetRecordStream::xdrRecvBlockSize() { return blockSizeFrom(std::getenv("QV_XDR_RECV_BLOCKSIZE")); }

unsigned NetRecordStream::xdrSendBlockSize() { return blockSizeFrom(std::getenv("QV_XDR_SEND_BLOCKSIZE")); }

NetRecordStream::NetRecordStream(FileDesc* conn, int timeout)
    : NetRecordStream(conn, timeout, xdrSendBlockSize(), xdrRecvBlockSize()) {}

NetRecordStream::NetRecordStream(FileDesc* conn, int timeout, unsigned sendsize, unsigned recvsize)
    : kind_(Connection), conn_(conn) {
    setTimeout(timeout);
    build(sendsize, recvsize);
}

NetRecordStream::NetRecordStream(FileDesc* conn, const sockaddr* peer, socklen_t peerlen, int timeout)
    : kind_(Datagram), conn_(conn), dg_in_(MaxDatagram + 1) {
    setTimeout(timeout);
    setPeerAddress(peer, peerlen);
    build(MemoryBlockSize, MemoryBlockSize);
}

NetRecordStream::NetRecordStream(datum* buffer, xdr_op op) : kind_(Memory), mem_(buffer) {
    setTimeout(timeout_interval);
    // May come before build(), because createRecordLayer carries the direction over to the new
    // handle.
    setDirection(op);
    build(MemoryBlockSize, MemoryBlockSize);
}

NetRecordStream::~NetRecordStream() {
    // Goes before conn_, which its callbacks use; the base destructor then finds created_ false
    // and does nothing.
    destroyRecordLayer();
    delete conn_;
}

void NetRecordStream::build(unsigned sendsize, unsigned recvsize) {
    sendsize_ = sendsize;
    recvsize_ = recvsize;
    switch (kind_) {
    case Connection:
        createRecordLayer(sendsize, recvsize, this, FileRead, FileWrite);
        break;
    case Datagram:
        createRecordLayer(sendsize, recvsize, this, DgramRead, DgramWrite);
        break;
    case Memory:
        createRecordLayer(sendsize, recvsize, this, MemRead, MemWrite);
        break;
    }
}

int NetRecordStream::get_fd() const { return conn_ != nullptr ? conn_->fd() : -1; }

int NetRecordStream::read(void* buf, unsigned len) {
    return conn_ != nullptr ? conn_->read(buf, len, read_timeout_ms_) : -1;
}

int NetRecordStream::write(void* buf, unsigned len) {
    return conn_ != nullptr ? conn_->write(buf, len, write_timeout_ms_) : -1;
}

int NetRecordStream::send(void* buf, unsigned len) {
    return conn_ != nullptr ? conn_->send(buf, len, 0, write_timeout_ms_) : -1;
}

int NetRecordStream::sendto(void* buf, unsigned len) {
    if (conn_ == nullptr)
        return -1;
    return conn_->sendto(buf, len, 0, peer_len_ != 0 ? peerAddress() : nullptr, peer_len_, write_timeout_ms_);
}

int NetRecordStream::recvfrom(void* buf, unsigned len) {
    if (conn_ == nullptr)
        return -1;
    sockaddr_storage from{};
    socklen_t fromlen = sizeof from;
    int n = conn_->recvfrom(buf, len, 0, reinterpret_cast<sockaddr*>(&from), &fromlen, read_timeout_ms_);
    if (n >= 0)
        setPeerAddress(reinterpret_cast<sockaddr*>(&from), fromlen);
    return n;
}

void NetRecordStream::close() {
    delete conn_;
    conn_ = nullptr;
}

// An address longer than peer_ is cut to fit. addr must not point into peer_, which is wiped
// before the copy.
void NetRecordStream::setPeerAddress(const sockaddr* addr, socklen_t len) {
    std::memset(&peer_, 0, sizeof peer_);
    if (addr == nullptr || len == 0) {
        peer_len_ = 0;
        return;
    }
    if (len > sizeof peer_)
        len = sizeof peer_;
    std::memcpy(&peer_, addr, len);
    peer_len_ = len;
}

void NetRecordStream::setTimeout(int seconds) {
    if (seconds <= 0)
        seconds = timeout_interval > 0 ? timeout_interval : 60;
    // Anything above 2147483 seconds would overflow the int of milliseconds and becomes INT_MAX.
    setTimeoutMs(seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000);
}

void NetRecordStream::setTimeoutMs(int ms) {
    if (ms <= 0) {
        // Ends after one round, since setTimeout calls back with a positive number.
        setTimeout(0);
        return;
    }
    read_timeout_ms_ = write_timeout_ms_ = connect_timeout_ms_ = ms;
}

// The record layer takes -1 as failure and 0 as "try again", so end of file
// must come back as -1.
int NetRecordStream::FileRead(void* handle, void* buf, int len) {
    auto* s = static_cast<NetRecordStream*>(handle);
    if (len <= 0)
        return -1;
    int n = s->read(buf, static_cast<unsigned>(len));
    return n > 0 ? n : -1;
}

int NetRecordStream::FileWrite(void* handle, void* buf, int len) {
    auto* s = static_cast<NetRecordStream*>(handle);
    if (len < 0)
        return -1;
    return s->write(buf, static_cast<unsigned>(len)) == len ? len : -1;
}

int NetRecordStream::MemRead(void* handle, void* buf, int len) {
    auto* s = static_cast<NetRecordStream*>(handle);
    datum* d = s->mem_;
    // The end of the bytes is -1, as in FileRead. dsize is read afresh on each call, so bytes
    // appended meanwhile are seen.
    if (d == nullptr || len <= 0 || d->dsize <= 0 || s->mem_rpos_ >= static_cast<size_t>(d->dsize))
        return -1;
    size_t left = static_cast<size_t>(d->dsize) - s->mem_rpos_;
    // With 10 bytes held and 8 already read, a request for 100 returns 2.
    size_t n = left < static_cast<size_t>(len) ? left : static_cast<size_t>(len);
    std::memcpy(buf, d->dptr + s->mem_rpos_, n);
    s->mem_rpos_ += n;
    return static_cast<int>(n);
}

int NetRecordStream::MemWrite(void* handle, void* buf, int len) {
    auto* s = static_cast<NetRecordStream*>(handle);
    datum* d = s->mem_;
    // Written as a subtraction because dsize + len could overflow an int.
    if (d == nullptr || len < 0 || d->dsize < 0 || len > INT_MAX - d->dsize)
        return -1;
    if (len == 0)
        return 0;
    // realloc on a null dptr acts as malloc. When it fails the old block is still the datum's, so
    // dptr and dsize change only after success.
    char* p = static_cast<char*>(std::realloc(d->dptr, static_cast<size_t>(d->dsize) + len));
    if (p == nullptr)
        return -1;
    std::memcpy(p + d->dsize, buf, static_cast<size_t>(len));
    d->dptr = p;
    d->dsize += len;
    return len;
}

// One datagram per record: a record never reads on into the next datagram,
// and a new datagram is taken only at a record boundary.
int NetRecordStream::DgramRead(void* handle, void* buf, int len) {
    auto* s = static_cast<NetRecordStream*>(handle);
    if (len <= 0)
        return -1;
    if (s->dg_in_pos_ >= s->dg_in_len_) {
        // This record has already had its datagram and did not end inside it; receiving again
        // would take the next record's datagram.
        if (!s->dg_fetch_)
            return -1;
        // One byte more than the largest datagram tells a cut one apart.
        int n = s->recvfrom(s->dg_in_.data(), static_cast<unsigned>(s->dg_in_.size()));
        if (n < 0)
            return -1;
        // Cleared before the size check, so an empty or oversized datagram uses up the record too,
        // while a failed receive may be tried again.
        s->dg_fetch_ = false;
        if (n == 0 || static_cast<unsigned>(n) > MaxDatagram)
            return -1;
        s->dg_in_len_ = static_cast<size_t>(n);
        s->dg_in_pos_ = 0;
    }
    size_t left = s->dg_in_len_ - s->dg_in_pos_;
    size_t n = left < static_cast<size_t>(len) ? left : static_cast<size_t>(len);
    std::memcpy(buf, s->dg_in_.data() + s->dg_in_pos_, n);
    s->dg_in_pos_ += n;
    return static_cast<int>(n);
}

// The record layer hands over whole fragments (several when records were
// ended without a flush). Fragments are collected until the last one of a
// record, which sends them as one datagram. Every call takes all it is given,
// so a lost datagram costs only its record; the loss fails the end of record.
int NetRecordStream::DgramWrite(void* handle, void* buf, int len) {
    auto* s = static_cast<NetRecordStream*>(handle);
    const char* p = static_cast<const char*>(buf);
    int pos = 0;
    while (pos + 4 <= len) {
        uint32_t header;
        std::memcpy(&header, p + pos, 4);
        header = ntohl(header);
        uint32_t fraglen = header & ~kLastFragment;
        if (fraglen > static_cast<uint32_t>(len - pos - 4))
            return -1;  // the record layer never does this
        // The datagram keeps the 4-byte headers: 0x80000008 gives fraglen 8 and take 12.
        size_t take = 4 + static_cast<size_t>(fraglen);
        if (!s->dg_out_dropping_) {
            // The limit counts headers as well. Once it is exceeded, the remaining fragments are
            // passed over until the last one resets the flag.
            if (s->dg_out_.size() + take > MaxDatagram) {
                s->dg_out_dropping_ = true;
                s->dg_out_.clear();
            } else {
                s->dg_out_.insert(s->dg_out_.end(), p + pos, p + pos + take);
            }
        }
        pos += static_cast<int>(take);
        if (header & kLastFragment) {
            bool sent = false;
            if (!s->dg_out_dropping_) {
                int n = s->sendto(s->dg_out_.data(), static_cast<unsigned>(s->dg_out_.size()));
                sent = n == static_cast<int>(s->dg_out_.size());
            }
            if (!sent)
                s->noteLostRecord();
            s->dg_out_.clear();
            s->dg_out_dropping_ = false;
        }
    }
    return pos == len ? len : -1;
}

int NetRecordStream::routeAfterEmptyRecords(int& v) {
    // The base version would skip to another record and so wait for another datagram.
    if (kind_ == Datagram)
        return route(v);
    return NetStream::routeAfterEmptyRecords(v);
}

bool_t NetRecordStream::skipInput() {
    if (kind_ != Datagram)
        return NetStream::skipInput();
    bool_t r = TRUE;
    if (outputBuffered()) {
        // A record is still being written: keep the record layer.
        r = NetStream::skipInput();
    } else {
        // Start the next datagram afresh, whatever was left of this one.
        build(sendsize_, recvsize_);
    }
    // Must follow the skip, which may still read the rest of the current datagram through
    // DgramRead.
    dg_in_len_ = dg_in_pos_ = 0;
    dg_fetch_ = true;
    return r;
}
