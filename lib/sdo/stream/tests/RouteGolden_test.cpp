// Wire bytes of the routing primitives in a memory record stream, and the
// stream state that object routing starts from.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sdo/stream/QvStream.h"
#include "util/String.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Copies the datum's bytes, so the result outlives the buffer. A null dptr with dsize 0 gives an
// empty range.
Bytes bytesOf(const datum& d) {
    return Bytes(reinterpret_cast<unsigned char*>(d.dptr), reinterpret_cast<unsigned char*>(d.dptr) + d.dsize);
}

// Puts the record mark in front of the payload, high byte first: 0x80000008 becomes 80 00 00 08.
Bytes withHeader(uint32_t header, const Bytes& payload) {
    Bytes b{static_cast<unsigned char>(header >> 24), static_cast<unsigned char>(header >> 16),
            static_cast<unsigned char>(header >> 8), static_cast<unsigned char>(header)};
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Owns the bytes an encoding stream leaves in the datum. Declare it before the streams that use
// it, so that they are destroyed first.
struct Buffer {
    datum d;
    ~Buffer() { std::free(d.dptr); }
};

// One value's round trip: encode runs on an encoding stream, payload is the expected record body
// without its four-byte mark, and decodeAndCheck reads the same bytes back through a new decoding
// stream.
struct Case {
    const char* name;
    std::function<int(QvStream&)> encode;
    Bytes payload;
    std::function<bool(QvStream&)> decodeAndCheck;
};

template <class T>
Case valueCase(const char* name, T value, Bytes payload) {
    // The lambda is mutable because route takes a non-const reference, and the captured copy would
    // otherwise be const.
    return {name, [value](QvStream& s) mutable { return s.route(value); }, payload, [value](QvStream& s) {
                T got{};
                return s.route(got) && got == value;
            }};
}

// Takes the decoded time separately because clamping loses the original: 0x100000000 goes out as
// 7f ff ff ff and comes back as INT32_MAX.
Case time32Case(const char* name, time_t value, Bytes payload, time_t decoded) {
    return {name, [value](QvStream& s) mutable { return s.route32(value); }, payload, [decoded](QvStream& s) {
                // No case expects 12345, so a decode that reports success without storing a value
                // fails the comparison.
                time_t got = 12345;
                return s.route32(got) && got == decoded;
            }};
}

std::vector<Case> cases() {
    std::vector<Case> v;
    v.push_back(valueCase("int 1", 1, {0, 0, 0, 1}));
    v.push_back(valueCase("int -1", -1, {0xff, 0xff, 0xff, 0xff}));
    v.push_back(valueCase("unsigned", 0xDEADBEEFu, {0xde, 0xad, 0xbe, 0xef}));
    v.push_back(valueCase("hyper", int64_t{0x0102030405060708}, {1, 2, 3, 4, 5, 6, 7, 8}));
    v.push_back(valueCase("hyper -2", int64_t{-2}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}));
    v.push_back(valueCase("unsigned hyper", uint64_t{0x8000000000000001}, {0x80, 0, 0, 0, 0, 0, 0, 1}));
    v.push_back(valueCase("double 1.0", 1.0, {0x3f, 0xf0, 0, 0, 0, 0, 0, 0}));
    // -2.5 is -1.25 * 2^1: the sign bit with biased exponent 1024 gives 0xc00, and the fraction
    // .25 gives the 4 that follows.
    v.push_back(valueCase("double -2.5", -2.5, {0xc0, 0x04, 0, 0, 0, 0, 0, 0}));
    v.push_back(valueCase("bool true", true, {0, 0, 0, 1}));
    v.push_back(valueCase("bool false", false, {0, 0, 0, 0}));
    // The count is 3 without the padding; one zero byte fills the body up to a multiple of four.
    v.push_back(valueCase("string", string("abc"), {0, 0, 0, 3, 'a', 'b', 'c', 0}));
    v.push_back(valueCase("empty string", string(""), {0, 0, 0, 0}));
    v.push_back(valueCase("std string, no padding", std::string("abcd"), {0, 0, 0, 4, 'a', 'b', 'c', 'd'}));
    // The length is passed explicitly, since building from the literal alone would stop at the
    // NUL.
    v.push_back(valueCase("std string with NUL", std::string("a\0b", 3), {0, 0, 0, 3, 'a', 0, 'b', 0}));
    v.push_back({"bytes",
                 [](QvStream& s) {
                     char raw[] = {1, 2, 3, 4, 5};
                     // Points at a stack array, which works only because encoding reads the bytes
                     // and does not free them.
                     datum d{raw, 5};
                     return s.route(&d);
                 },
                 {0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0},
                 [](QvStream& s) {
                     datum d;
                     bool ok = s.route(&d) && d.dsize == 5 && std::memcmp(d.dptr, "\1\2\3\4\5", 5) == 0;
                     // Releases what the decode allocated, through the same route call, and checks
                     // that the datum ends up empty.
                     s.setDirection(XDR_FREE);
                     ok = ok && s.route(&d) && d.dptr == nullptr && d.dsize == 0;
                     s.decode();
                     return ok;
                 }});
    v.push_back({"empty bytes",
                 [](QvStream& s) {
                     datum d;
                     return s.route(&d);
                 },
                 {0, 0, 0, 0},
                 [](QvStream& s) {
                     datum d;
                     return s.route(&d) && d.dptr == nullptr && d.dsize == 0;
                 }});
    v.push_back(time32Case("route32 -1 stays -1", -1, {0xff, 0xff, 0xff, 0xff}, -1));
    v.push_back(time32Case("route32 too large clamps", time_t{0x100000000}, {0x7f, 0xff, 0xff, 0xff}, INT32_MAX));
    v.push_back(time32Case("route32 too small clamps", INT64_MIN, {0x80, 0, 0, 0}, INT32_MIN));
    return v;
}

TEST(RouteGolden, PrimitivesEncodeToXdrBytesAndDecodeBack) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Buffer buf;
        {
            QvStream out(&buf.d, XDR_ENCODE);
            ASSERT_TRUE(c.encode(out));
            ASSERT_TRUE(out.xdrbuf_flush());
        }
        // The top bit marks the last fragment and the rest is the body length, so the eight bytes
        // of "abc" expect 0x80000008.
        EXPECT_EQ(bytesOf(buf.d), withHeader(0x80000000u | static_cast<uint32_t>(c.payload.size()), c.payload));

        QvStream in(&buf.d, XDR_DECODE);
        EXPECT_TRUE(c.decodeAndCheck(in));
    }
}

TEST(RouteGolden, RecordsAndFragmentsCarryTheirHeaders) {
    Buffer buf;
    {
        QvStream out(&buf.d, XDR_ENCODE);
        ASSERT_TRUE(out.endofrecord(TRUE));  // an empty record
        int one = 1;
        ASSERT_TRUE(out.route(one));
        ASSERT_TRUE(out.endofrecord(TRUE));
    }
    // The empty record is a bare mark of length 0; the int's own record follows it directly.
    EXPECT_EQ(bytesOf(buf.d), (Bytes{0x80, 0, 0, 0, 0x80, 0, 0, 4, 0, 0, 0, 1}));

    // A record longer than the memory stream's buffer leaves in fragments;
    // only the last one carries the last-fragment bit.
    Buffer big;
    // Three blocks of text plus the length word cannot fit in one buffer, so the encoder has to
    // send fragments before the string ends.
    std::string text(3 * NetRecordStream::MemoryBlockSize, 'x');
    {
        QvStream out(&big.d, XDR_ENCODE);
        ASSERT_TRUE(out.route(text));
        ASSERT_TRUE(out.xdrbuf_flush());
    }
    Bytes b = bytesOf(big.d);
    ASSERT_GE(b.size(), 4u);
    // Each byte is widened before the shift, because a promoted int would overflow when a byte
    // with its top bit set moves up by 24.
    uint32_t first = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    EXPECT_EQ(first & 0x80000000u, 0u);
    // The four-byte mark takes up part of the block, leaving MemoryBlockSize - 4 for data.
    EXPECT_EQ(first, NetRecordStream::MemoryBlockSize - 4);
    size_t pos = 0, fragments = 0;
    uint32_t header = 0;
    // Steps from mark to mark by the low 31 bits. Landing exactly on the end shows that the
    // lengths add up, and header is left holding the last mark for the check of its top bit.
    while (pos + 4 <= b.size()) {
        header = uint32_t{b[pos]} << 24 | uint32_t{b[pos + 1]} << 16 | uint32_t{b[pos + 2]} << 8 | b[pos + 3];
        pos += 4 + (header & 0x7fffffffu);
        ++fragments;
    }
    EXPECT_EQ(pos, b.size());
    EXPECT_GT(fragments, 1u);
    EXPECT_NE(header & 0x80000000u, 0u);

    QvStream in(&big.d, XDR_DECODE);
    std::string got;
    ASSERT_TRUE(in.route(got));
    EXPECT_EQ(got, text);
}

TEST(RouteGolden, FreeDirectionTouchesNothing) {
    datum empty;
    QvStream s(&empty, XDR_FREE);
    time_t t = 77;
    int i = 5;
    string str("kept");
    EXPECT_TRUE(s.route32(t));
    EXPECT_TRUE(s.route(i));
    // Freeing leaves a string alone, unlike a datum, whose bytes are released.
    EXPECT_TRUE(s.route(str));
    EXPECT_EQ(t, 77);
    EXPECT_EQ(i, 5);
    EXPECT_STREQ(str.c_str(), "kept");
    EXPECT_EQ(empty.dsize, 0);
}

TEST(RouteGolden, NewStreamStartsWithRoutingDefaults) {
    datum d;
    QvStream s(&d, XDR_ENCODE);
    EXPECT_EQ(s.routeFlag(), 0u);
    EXPECT_EQ(s.refreshRoute(), NetRecordStream::UPDATE_OR_APPEND);
    EXPECT_EQ(s.routeListLocate(), 2);
    EXPECT_EQ(s.routeListOwner(), 2);
    EXPECT_EQ(s.getCommonVersion(), 238);
    EXPECT_EQ(s.securityMethod(), SEC_NOT_SET);
    EXPECT_EQ(s.idleState(), 0u);
    EXPECT_TRUE(s.atRecordBoundary());
    EXPECT_EQ(s.direction(), XDR_ENCODE);
    // Source kind 12, destination kind 3, command 228. A source kind of 8 or more sets bit 31, so
    // the word has to come back unsigned and whole.
    s.routeFlag(0xC30000E4u);  // kinds above 7 use the top bit
    EXPECT_EQ(s.routeFlag(), 0xC30000E4u);
    std::free(d.dptr);
}

TEST(RouteGolden, StreamWithoutConnectionFailsEveryTransfer) {
    // With a null connection the sink has nowhere to send or read, so each direct transfer below
    // returns -1.
    QvStream s(nullptr, 1);
    char buf[8] = {};
    EXPECT_EQ(s.get_fd(), -1);
    EXPECT_EQ(s.read(buf, sizeof buf), -1);
    EXPECT_EQ(s.write(buf, sizeof buf), -1);
    EXPECT_EQ(s.send(buf, sizeof buf), -1);
    EXPECT_EQ(s.sendto(buf, sizeof buf), -1);
    EXPECT_EQ(s.recvfrom(buf, sizeof buf), -1);

    int v = 3;
    EXPECT_TRUE(s.route(v));  // buffered only
    // Flushing is the first step that needs the sink, so the failure shows here and not at the
    // route above.
    EXPECT_FALSE(s.endofrecord(TRUE));
    s.decode();
    // Decoding has to fill its buffer from the sink first, so even a single int fails.
    EXPECT_FALSE(s.route(v));
}

}  // namespace
