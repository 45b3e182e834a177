/*
 * Routes integers, bools, strings and datums through a libtirpc record handle, encoding, decoding
 * or freeing as the handle's direction says. A derived class calls createRecordLayer with its
 * sink's read and write functions; readThunk and writeThunk then stand between the record layer
 * and that sink. Ops replaces the handle's operations table so that at_boundary_ and out_buffered_
 * follow the transfers, and skiprecord, endofrecord and routeAfterEmptyRecords work with those
 * flags. Counted data goes through writeCounted and readCounted, with a decoded count checked
 * against max_decode_ before its bytes are read.
 */
#include "sdo/stream/NetStream.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "util/String.h"
#include "util/dprintf.h"

namespace {
// The operations table is declared inside the handle's struct.
using XdrOps = std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>>;
// Largest piece a counted decode reads (and allocates) at a time.
constexpr unsigned kReadPiece = 64u * 1024;
// Strings up to this length are read with their padding in one call, through
// the stack: most of a job's strings are short.
constexpr unsigned kShortText = 256;
}  // namespace

// The record layer's own operations wrapped, so the stream sees every byte
// that is taken from or put on the handle, whoever calls the xdr routines.
struct NetStream::Ops {
    static const XdrOps* rec;  // libtirpc's record operations
    static XdrOps wrapped;

    // Works only while the XDR is the first thing in Handle, so that a pointer to one is a pointer
    // to the other.
    static NetStream* owner(XDR* x) { return reinterpret_cast<Handle*>(x)->owner; }

    static bool_t getlong(XDR* x, long* lp) {
        // Set before the call, because a read that fails may have used up input too.
        owner(x)->at_boundary_ = false;
        return rec->x_getlong(x, lp);
    }
    static bool_t putlong(XDR* x, const long* lp) {
        owner(x)->out_buffered_ = true;
        return rec->x_putlong(x, lp);
    }
    static bool_t getbytes(XDR* x, char* p, u_int n) {
        owner(x)->at_boundary_ = false;
        return rec->x_getbytes(x, p, n);
    }
    static bool_t putbytes(XDR* x, const char* p, u_int n) {
        owner(x)->out_buffered_ = true;
        return rec->x_putbytes(x, p, n);
    }
    // The record layer's position takes its handle for a descriptor; ours is
    // not one, so positions are not offered.
    static u_int getpostn(XDR*) { return static_cast<u_int>(-1); }
    static bool_t setpostn(XDR*, u_int) { return FALSE; }
    static int32_t* inlined(XDR* x, u_int n) {
        // A null result means nothing was taken and the caller falls back on the other operations,
        // so the flags change only on success.
        int32_t* r = rec->x_inline(x, n);
        if (r != nullptr) {
            if (x->x_op == XDR_DECODE)
                owner(x)->at_boundary_ = false;
            else if (x->x_op == XDR_ENCODE)
                owner(x)->out_buffered_ = true;
        }
        return r;
    }

    static void install(XDR* x) {
        // The table is filled from the first handle and shared by all later ones; rec must be set
        // before a wrapper calls through it. A local static runs this once even when threads
        // create streams together.
        static const bool once = [x] {
            rec = x->x_ops;
            wrapped = *x->x_ops;
            wrapped.x_getlong = getlong;
            wrapped.x_putlong = putlong;
            wrapped.x_getbytes = getbytes;
            wrapped.x_putbytes = putbytes;
            wrapped.x_getpostn = getpostn;
            wrapped.x_setpostn = setpostn;
            wrapped.x_inline = inlined;
            return true;
        }();
        (void)once;
        x->x_ops = &wrapped;
    }
};

const XdrOps* NetStream::Ops::rec = nullptr;
XdrOps NetStream::Ops::wrapped;

NetStream::NetStream() {
    std::memset(&handle_.xdr, 0, sizeof handle_.xdr);
    handle_.owner = this;
}

NetStream::~NetStream() { destroyRecordLayer(); }

void NetStream::createRecordLayer(unsigned sendsize, unsigned recvsize, void* handle, IoFunc rd,
                                  IoFunc wr) {
    // The memset below would turn the direction into XDR_ENCODE, whose value is 0, so it is saved
    // here and put back at the end.
    xdr_op op = handle_.xdr.x_op;
    destroyRecordLayer();
    std::memset(&handle_.xdr, 0, sizeof handle_.xdr);
    io_handle_ = handle;
    read_fn_ = rd;
    write_fn_ = wr;
    xdrrec_create(&handle_.xdr, sendsize, recvsize, this, readThunk, writeThunk);
    // xdrrec_create returns nothing; failure shows in x_ops still being null from the memset.
    if (handle_.xdr.x_ops == nullptr)
        throw std::bad_alloc();  // the record layer could not get its buffers
    Ops::install(&handle_.xdr);
    created_ = true;
    // A new record layer would read its first fragment header only after a
    // skip; take that step now so the stream starts at a record boundary.
    xdrrec_skiprecord(&handle_.xdr);
    at_boundary_ = true;
    out_buffered_ = false;
    lost_record_ = false;
    handle_.xdr.x_op = op;
}

void NetStream::destroyRecordLayer() {
    if (created_) {
        Ops::rec->x_destroy(&handle_.xdr);
        created_ = false;
    }
}

bool_t NetStream::endofrecord(bool_t flush) {
    bool_t r = xdrrec_endofrecord(xdrs(), flush);
    // Without a flush the record may still sit in the buffer, so the flag stays set.
    if (r && flush)
        out_buffered_ = false;
    // A sink may report success for a record it lost, as DgramWrite does, so r alone cannot tell.
    // The loss is reported once; for records ended without a flush it shows at the later call that
    // sends them.
    if (lost_record_) {
        lost_record_ = false;
        r = FALSE;
    }
    dprintfx(D_XDR, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", get_fd());
    return r;
}

bool_t NetStream::skiprecord() {
    dprintfx(D_XDR, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
    // Makes a second call in a row do nothing, instead of throwing away a record not yet read.
    if (at_boundary_)
        return TRUE;
    bool_t r = skipInput();
    if (r)
        at_boundary_ = true;
    return r;
}

bool_t NetStream::skipInput() { return xdrrec_skiprecord(xdrs()); }

int NetStream::readThunk(void* self, void* buf, int len) {
    auto* s = static_cast<NetStream*>(self);
    int n = s->read_fn_(s->io_handle_, buf, len);
    // Lets routeAfterEmptyRecords tell a failed sink from a record that merely ended.
    if (n < 0)
        s->read_failed_ = true;
    return n;
}

int NetStream::writeThunk(void* self, void* buf, int len) {
    auto* s = static_cast<NetStream*>(self);
    return s->write_fn_(s->io_handle_, buf, len);
}

int NetStream::routeAfterEmptyRecords(int& v) {
    // Past the start of a record, a missing int is a broken value and not an empty record, so it
    // must fail.
    if (direction() != XDR_DECODE || !at_boundary_)
        return route(v);
    for (;;) {
        read_failed_ = false;
        // Goes through the wrapped operations, which clear at_boundary_; otherwise skiprecord
        // below would return at once and the loop would never move on.
        if (xdr_int(xdrs(), &v))
            return 1;
        // The sink failed: there is no record to pass over.
        if (read_failed_)
            return 0;
        // The record ended before the int did.
        if (!skiprecord())
            return 0;
        emptyRecordSkipped();
    }
}

int NetStream::route(int& v) {
    XDR* x = xdrs();
    // Calls the record layer directly instead of through the wrapped table, so the two flags must
    // be set here by hand.
    if (created_) {
        long l;
        switch (x->x_op) {
        case XDR_ENCODE:
            l = v;
            out_buffered_ = true;
            return Ops::rec->x_putlong(x, &l);
        case XDR_DECODE:
            at_boundary_ = false;
            if (!Ops::rec->x_getlong(x, &l))
                return 0;
            // Only the low 32 bits count, so -1 comes back as -1 whether the long holds 0xFFFFFFFF
            // or is sign-extended.
            v = static_cast<int>(l);
            return 1;
        default:
            break;
        }
    }
    return xdr_int(x, &v);
}

namespace {
constexpr int kWordBatch = 32;  // 64-bit integers per call to the record layer
}

int NetStream::putInt64s(const int64_t* v, int n) {
    uint32_t words[2 * kWordBatch];
    for (int done = 0; done < n;) {
        // 70 values go as batches of 32, 32 and 6, the last one 48 bytes.
        const int k = n - done < kWordBatch ? n - done : kWordBatch;
        for (int i = 0; i < k; ++i) {
            const uint64_t u = static_cast<uint64_t>(v[done + i]);
            // High half first, as in an XDR hyper: 0x0000000100000002 becomes the words 1 and 2.
            words[2 * i] = htonl(static_cast<uint32_t>(u >> 32));
            words[2 * i + 1] = htonl(static_cast<uint32_t>(u));
        }
        if (!XDR_PUTBYTES(xdrs(), reinterpret_cast<char*>(words), static_cast<u_int>(k) * 8u))
            return 0;
        done += k;
    }
    return 1;
}

int NetStream::takeInt64s(int64_t* v, int n) {
    uint32_t words[2 * kWordBatch];
    for (int done = 0; done < n;) {
        const int k = n - done < kWordBatch ? n - done : kWordBatch;
        // When a later batch fails, the values of earlier ones are already in v.
        if (!XDR_GETBYTES(xdrs(), reinterpret_cast<char*>(words), static_cast<u_int>(k) * 8u))
            return 0;
        for (int i = 0; i < k; ++i)
            v[done + i] = static_cast<int64_t>((static_cast<uint64_t>(ntohl(words[2 * i])) << 32) |
                                               ntohl(words[2 * i + 1]));
        done += k;
    }
    return 1;
}

int NetStream::route(unsigned int& v) {
    XDR* x = xdrs();
    if (created_) {
        long l;
        switch (x->x_op) {
        case XDR_ENCODE:
            l = static_cast<long>(static_cast<uint32_t>(v));
            out_buffered_ = true;
            return Ops::rec->x_putlong(x, &l);
        case XDR_DECODE:
            at_boundary_ = false;
            if (!Ops::rec->x_getlong(x, &l))
                return 0;
            v = static_cast<unsigned int>(static_cast<uint32_t>(l));
            return 1;
        default:
            break;
        }
    }
    return xdr_u_int(x, &v);
}

int NetStream::route(bool& v) {
    bool_t b = v ? TRUE : FALSE;
    if (!xdr_bool(xdrs(), &b))
        return 0;
    if (direction() == XDR_DECODE)
        v = b != FALSE;
    return 1;
}

bool NetStream::writeCounted(const char* p, unsigned len) {
    u_int n = len;
    // xdr_opaque adds zero bytes up to a multiple of 4: 5 bytes of text take 4 + 5 + 3 = 12 on the
    // wire.
    return xdr_u_int(xdrs(), &n) && xdr_opaque(xdrs(), const_cast<char*>(p), len);
}

bool NetStream::readCounted(unsigned len, std::string& out) {
    if (len <= kShortText) {
        char buf[kShortText + BYTES_PER_XDR_UNIT];
        // Rounds up to whole units, padding included: 5 becomes 8 and 256 stays 256, so buf has
        // room.
        const unsigned whole = (len + BYTES_PER_XDR_UNIT - 1) / BYTES_PER_XDR_UNIT * BYTES_PER_XDR_UNIT;
        if (whole != 0 && !XDR_GETBYTES(xdrs(), buf, whole)) {
            out.clear();
            return false;
        }
        out.assign(buf, len);
        return true;
    }
    out.clear();
    unsigned done = 0;
    while (done < len) {
        // out grows by at most 64 KiB before the bytes for it must arrive, whatever the count
        // claims.
        unsigned piece = len - done < kReadPiece ? len - done : kReadPiece;
        out.resize(done + piece);
        if (!XDR_GETBYTES(xdrs(), out.data() + done, piece)) {
            out.clear();
            return false;
        }
        done += piece;
    }
    char pad[BYTES_PER_XDR_UNIT];
    // The outer remainder turns 4 into 0 for lengths that are already whole: 301 needs 3, 304
    // none.
    unsigned padlen = (BYTES_PER_XDR_UNIT - len % BYTES_PER_XDR_UNIT) % BYTES_PER_XDR_UNIT;
    if (padlen != 0 && !XDR_GETBYTES(xdrs(), pad, padlen)) {
        out.clear();
        return false;
    }
    return true;
}

int NetStream::route(std::string& s) {
    switch (direction()) {
    case XDR_ENCODE:
        if (s.size() > UINT32_MAX)
            return 0;
        return writeCounted(s.data(), static_cast<unsigned>(s.size()));
    case XDR_DECODE: {
        u_int n = 0;
        if (!xdr_u_int(xdrs(), &n) || n > max_decode_) {
            s.clear();
            return 0;
        }
        return readCounted(n, s);
    }
    default:
        return 1;
    }
}

int NetStream::route(string& s) {
    switch (direction()) {
    case XDR_ENCODE:
        return writeCounted(s.data(), static_cast<unsigned>(s.length()));
    case XDR_DECODE: {
        u_int n = 0;
        if (!xdr_u_int(xdrs(), &n) || n > max_decode_) {
            s = "";
            return 0;
        }
        // The same wire form as readCounted, but short text goes straight from the stack into s.
        if (n <= kShortText) {
            char buf[kShortText + BYTES_PER_XDR_UNIT];
            const unsigned whole = (n + BYTES_PER_XDR_UNIT - 1) / BYTES_PER_XDR_UNIT * BYTES_PER_XDR_UNIT;
            if (whole != 0 && !XDR_GETBYTES(xdrs(), buf, whole)) {
                s = "";
                return 0;
            }
            s.assign(buf, static_cast<int>(n));
            return 1;
        }
        std::string tmp;
        int r = readCounted(n, tmp) ? 1 : 0;
        // The framework string counts its length in an int.
        if (r && tmp.size() > static_cast<size_t>(INT32_MAX))
            r = 0;
        if (r)
            s.assign(tmp.data(), static_cast<int>(tmp.size()));
        else
            s = "";
        return r;
    }
    default:
        return 1;
    }
}

int NetStream::route(datum* d) {
    if (d == nullptr)
        return 0;
    switch (direction()) {
    case XDR_ENCODE:
        if (d->dsize < 0 || (d->dsize > 0 && d->dptr == nullptr))
            return 0;
        return writeCounted(d->dptr, static_cast<unsigned>(d->dsize));
    case XDR_DECODE: {
        // The old buffer goes first, so dptr must be null or from malloc, and a failure below
        // leaves an empty datum.
        std::free(d->dptr);
        d->dptr = nullptr;
        d->dsize = 0;
        u_int n = 0;
        if (!xdr_u_int(xdrs(), &n) || n > max_decode_ || n > static_cast<u_int>(INT32_MAX))
            return 0;
        std::string tmp;
        if (!readCounted(n, tmp))
            return 0;
        // Zero bytes succeed with dptr null, without asking for malloc(0).
        if (n == 0)
            return 1;
        char* p = static_cast<char*>(std::malloc(n));
        if (p == nullptr)
            return 0;
        std::memcpy(p, tmp.data(), n);
        d->dptr = p;
        d->dsize = static_cast<int>(n);
        return 1;
    }
    default:
        std::free(d->dptr);
        // Resetting the fields makes a second XDR_FREE harmless.
        d->dptr = nullptr;
        d->dsize = 0;
        return 1;
    }
}
