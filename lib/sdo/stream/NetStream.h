#pragma once
// An XDR record stream (libtirpc record marking) and the routing of plain
// values on it. Every route call works in the handle's direction: encode
// writes the value, decode reads it into the argument, XDR_FREE releases what
// a decode allocated. Results: nonzero on success, 0 on failure.
#include <rpc/xdr.h>

#include <cstdint>
#include <string>

#include "sdo/stream/Datum.h"
#include "thread/SynchronizationEvent.h"

class string;

class NetStream : public SynchronizationEvent {
public:
    // Default bound on a decoded string or byte buffer.
    static constexpr unsigned DefaultMaxDecodeLength = 64u << 20;

    ~NetStream() override;
    NetStream(const NetStream&) = delete;
    NetStream& operator=(const NetStream&) = delete;

    void post_ready() override {}
    virtual int get_fd() const { return -1; }

    // The C library handle; xdr_* calls may be made on it directly.
    XDR* xdrs() { return &handle_.xdr; }

    void encode() { handle_.xdr.x_op = XDR_ENCODE; }
    void decode() { handle_.xdr.x_op = XDR_DECODE; }
    void setDirection(xdr_op op) { handle_.xdr.x_op = op; }
    xdr_op direction() const { return handle_.xdr.x_op; }

    // Ends the outgoing record; flush sends it now.
    bool_t endofrecord(bool_t flush);
    // Drops the rest of the incoming record and gets ready for the next one.
    // At a record boundary (a new stream, or nothing read since the last skip)
    // it does nothing, so a second skip never loses a whole record.
    bool_t skiprecord();
    bool atRecordBoundary() const { return at_boundary_; }
    // Decodes an int that begins a record, passing over records that end
    // before it (the empty record an older peer sends after its report).
    // Nothing is read ahead for it: an empty record is passed over only
    // where the int was to come. Elsewhere (encoding, inside a record) it is
    // route(v).
    virtual int routeAfterEmptyRecords(int& v);

    // The record layer's own word operations are called straight, without
    // xdr_int's dispatch; the bytes are xdr_int's.
    int route(int& v);
    int route(unsigned int& v);
    int route(int64_t& v) { return xdr_int64_t(xdrs(), &v); }
    int route(uint64_t& v) { return xdr_u_int64_t(xdrs(), &v); }
    int route(double& v) { return xdr_double(xdrs(), &v); }
    // n 64-bit integers in xdr_int64_t's bytes, passed to the record layer
    // in a few calls instead of two per integer.
    int putInt64s(const int64_t* v, int n);
    int takeInt64s(int64_t* v, int n);
    int route(bool& v);
    // Strings: XDR string (length, bytes, padding). Decoding is bounded by
    // maxDecodeLength() and by what the record holds; a failed decode leaves
    // the string empty.
    int route(string& s);
    int route(std::string& s);
    // Counted bytes (XDR opaque of variable length). Decoding allocates with
    // malloc and frees what the datum held before; a failed decode leaves it
    // empty. XDR_FREE frees the bytes and empties the datum.
    int route(datum* d);

    unsigned maxDecodeLength() const { return max_decode_; }
    void setMaxDecodeLength(unsigned n) { max_decode_ = n; }

protected:
    NetStream();

    typedef int (*IoFunc)(void* handle, void* buf, int len);
    // Builds the record layer; the previous one (if any) is destroyed. The
    // direction is kept and the stream is left at a record boundary.
    void createRecordLayer(unsigned sendsize, unsigned recvsize, void* handle, IoFunc rd, IoFunc wr);
    void destroyRecordLayer();
    // The skip itself; a stream kind with its own record framing overrides it.
    virtual bool_t skipInput();
    // True while bytes put on the handle have not been flushed out.
    bool outputBuffered() const { return out_buffered_; }
    // An empty record was passed over before an int.
    virtual void emptyRecordSkipped() {}
    // A sink that must take every fragment (so the record layer stays sound)
    // reports a lost record here; the next end of record fails.
    void noteLostRecord() { lost_record_ = true; }

private:
    struct Handle {
        XDR xdr;  // first: the handle's address is the Handle's
        NetStream* owner;
    };
    struct Ops;
    friend struct Ops;

    // Reads len bytes in bounded pieces, so a length the peer made up costs
    // no more memory than the bytes it actually sent.
    bool readCounted(unsigned len, std::string& out);
    // The sink's operations, through which the stream sees a failed read.
    static int readThunk(void* self, void* buf, int len);
    static int writeThunk(void* self, void* buf, int len);
    bool writeCounted(const char* p, unsigned len);

    Handle handle_;
    bool created_ = false;
    bool at_boundary_ = true;
    bool out_buffered_ = false;
    bool lost_record_ = false;
    bool read_failed_ = false;
    void* io_handle_ = nullptr;
    IoFunc read_fn_ = nullptr;
    IoFunc write_fn_ = nullptr;
    unsigned max_decode_ = DefaultMaxDecodeLength;
};
