// Record boundaries and what a decoder does with records a peer cut short or
// filled with lengths it made up.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sdo/stream/QvStream.h"
#include "util/String.h"

namespace {

struct Buffer {
    datum d;
    Buffer() = default;
    explicit Buffer(const std::vector<unsigned char>& bytes) {
        d.dptr = static_cast<char*>(std::malloc(bytes.size() + 1));
        if (!bytes.empty())
            std::memcpy(d.dptr, bytes.data(), bytes.size());
        d.dsize = static_cast<int>(bytes.size());
    }
    ~Buffer() { std::free(d.dptr); }
};

// Records of ints, each ended with a flush.
void writeRecords(datum& d, const std::vector<std::vector<int>>& records) {
    QvStream out(&d, XDR_ENCODE);
    for (auto rec : records) {
        for (int& v : rec)
            ASSERT_TRUE(out.route(v));
        ASSERT_TRUE(out.endofrecord(TRUE));
    }
}

int readInt(QvStream& s) {
    int v = INT_MIN;
    EXPECT_TRUE(s.route(v));
    return v;
}

TEST(RecordBoundary, SecondSkipAtABoundaryLosesNothing) {
    Buffer buf;
    writeRecords(buf.d, {{1}, {2, 3}, {4, 5, 6}, {7}});
    QvStream in(&buf.d, XDR_DECODE);

    // A new stream is at a boundary: skipping there twice keeps record 1.
    EXPECT_TRUE(in.skiprecord());
    EXPECT_TRUE(in.skiprecord());
    EXPECT_EQ(readInt(in), 1);
    EXPECT_FALSE(in.atRecordBoundary());

    // Whole record read, then two skips: record 2 is next.
    EXPECT_TRUE(in.skiprecord());
    EXPECT_TRUE(in.skiprecord());
    EXPECT_EQ(readInt(in), 2);

    // Part of a record read (here straight through the handle): one skip
    // drops its rest, the second does nothing.
    EXPECT_TRUE(in.skiprecord());
    int v = 0;
    ASSERT_TRUE(xdr_int(in.xdrs(), &v));
    EXPECT_EQ(v, 4);
    EXPECT_FALSE(in.atRecordBoundary());
    EXPECT_TRUE(in.skiprecord());
    EXPECT_TRUE(in.skiprecord());
    EXPECT_EQ(readInt(in), 7);

    // Past the last record there is nothing to read.
    EXPECT_TRUE(in.skiprecord());
    in.decode();
    int none = 0;
    EXPECT_FALSE(in.route(none));
}

TEST(RecordBoundary, ReadingPastTheRecordEndFails) {
    Buffer buf;
    writeRecords(buf.d, {{1}, {2}});
    QvStream in(&buf.d, XDR_DECODE);
    EXPECT_EQ(readInt(in), 1);
    int v = 0;
    EXPECT_FALSE(in.route(v));  // record 1 holds one int; 2 stays unread
    EXPECT_TRUE(in.skiprecord());
    EXPECT_EQ(readInt(in), 2);
}

struct BadRecord {
    const char* name;
    std::vector<unsigned char> bytes;
    unsigned max;  // the stream's decode bound
};

// Each record announces more than it holds or more than the bound allows.
TEST(RecordBoundary, CutOrOverlongValuesFailCleanly) {
    const std::vector<BadRecord> cases = {
        {"string cut short", {0x80, 0, 0, 8, 0, 0, 0, 10, 'a', 'b', 'c', 'd'}, NetStream::DefaultMaxDecodeLength},
        {"string over the bound", {0x80, 0, 0, 12, 0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}, 4},
        {"string length made up", {0x80, 0, 0, 8, 0x7f, 0xff, 0xff, 0xf0, 'a', 'b', 'c', 'd'}, UINT_MAX},
        {"string length above the default bound", {0x80, 0, 0, 8, 0x10, 0, 0, 0, 'a', 'b', 'c', 'd'},
         NetStream::DefaultMaxDecodeLength},
        {"fragment longer than the buffer", {0x80, 0, 0, 40, 0, 0, 0, 10, 'a', 'b', 'c', 'd'}, 1024},
        {"no length at all", {0x80, 0, 0, 2, 0, 0}, 1024},
        {"empty buffer", {}, 1024},
    };
    for (const BadRecord& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Buffer buf(c.bytes);
            QvStream in(&buf.d, XDR_DECODE);
            in.setMaxDecodeLength(c.max);
            string s("old");
            EXPECT_FALSE(in.route(s));
            EXPECT_TRUE(s.empty());
        }
        {
            Buffer buf(c.bytes);
            QvStream in(&buf.d, XDR_DECODE);
            in.setMaxDecodeLength(c.max);
            std::string s("old");
            EXPECT_FALSE(in.route(s));
            EXPECT_TRUE(s.empty());
        }
        {
            Buffer buf(c.bytes);
            QvStream in(&buf.d, XDR_DECODE);
            in.setMaxDecodeLength(c.max);
            datum d;
            d.dptr = static_cast<char*>(std::malloc(3));
            d.dsize = 3;
            EXPECT_FALSE(in.route(&d));
            EXPECT_EQ(d.dptr, nullptr);
            EXPECT_EQ(d.dsize, 0);
        }
    }
}

TEST(RecordBoundary, StringAtTheBoundIsAccepted) {
    Buffer buf;
    {
        QvStream out(&buf.d, XDR_ENCODE);
        string s("abcd");
        ASSERT_TRUE(out.route(s));
        ASSERT_TRUE(out.route(s));
        ASSERT_TRUE(out.xdrbuf_flush());
    }
    QvStream in(&buf.d, XDR_DECODE);
    in.setMaxDecodeLength(4);
    string s;
    ASSERT_TRUE(in.route(s));
    EXPECT_STREQ(s.c_str(), "abcd");
    in.setMaxDecodeLength(3);
    EXPECT_FALSE(in.route(s));
}

TEST(RecordBoundary, FailedDecodeIsFollowedByTheNextRecord) {
    // A record whose string is cut by its end, then a sound record.
    std::vector<unsigned char> bytes = {0x80, 0, 0, 8, 0, 0, 0, 9, 'a', 'b', 'c', 'd',
                                        0x80, 0, 0, 4, 0, 0, 0, 42};
    Buffer buf(bytes);
    QvStream in(&buf.d, XDR_DECODE);
    std::string s;
    EXPECT_FALSE(in.route(s));
    EXPECT_TRUE(in.skiprecord());
    EXPECT_EQ(readInt(in), 42);
}

}  // namespace

TEST(RecordBoundary, EmptyRecordsArePassedOverOnlyWhereAnIntBegins) {
    // Records 2 and 3 are empty, as an older peer leaves after its report.
    Buffer buf;
    writeRecords(buf.d, {{1}, {}, {}, {5, 6}, {8}});
    QvStream in(&buf.d, XDR_DECODE);
    EXPECT_EQ(readInt(in), 1);
    ASSERT_TRUE(in.skiprecord());
    int v = 0;
    ASSERT_TRUE(in.routeAfterEmptyRecords(v));
    EXPECT_EQ(v, 5);
    // Inside a record it is a plain read: the record's end is not passed.
    ASSERT_TRUE(in.routeAfterEmptyRecords(v));
    EXPECT_EQ(v, 6);
    EXPECT_FALSE(in.routeAfterEmptyRecords(v));
    ASSERT_TRUE(in.skiprecord());
    // Without an empty record in front the next record's int comes at once.
    ASSERT_TRUE(in.routeAfterEmptyRecords(v));
    EXPECT_EQ(v, 8);
    // Past the last record the sink fails and nothing loops.
    ASSERT_TRUE(in.skiprecord());
    EXPECT_FALSE(in.routeAfterEmptyRecords(v));
}

TEST(RecordBoundary, EncodingThroughTheSkippingReadIsAPlainWrite) {
    Buffer buf;
    {
        QvStream out(&buf.d, XDR_ENCODE);
        int v = 41;
        ASSERT_TRUE(out.routeAfterEmptyRecords(v));
        ASSERT_TRUE(out.endofrecord(TRUE));
    }
    QvStream in(&buf.d, XDR_DECODE);
    EXPECT_EQ(readInt(in), 41);
}

namespace {

// Short strings are read with their padding at once, longer ones in pieces:
// lengths on both sides of that edge, each followed by an int that must come
// out whole, for both string kinds; and a last string whose padding was cut.
TEST(RecordBoundary, StringsOfEveryReadPathKeepWhatFollows) {
    const unsigned lengths[] = {0, 1, 3, 4, 5, 252, 253, 255, 256, 257, 259, 260, 300, 70001};
    Buffer buf;
    {
        QvStream out(&buf.d, XDR_ENCODE);
        int n = 0;
        for (unsigned len : lengths) {
            std::string text(len, 'x');
            for (unsigned i = 0; i < len; ++i) text[i] = static_cast<char>('a' + (i * 7 + len) % 26);
            for (int kind = 0; kind < 2; ++kind) {
                ASSERT_TRUE(out.route(text));
                ASSERT_TRUE(out.route(n));
                ++n;
            }
        }
        ASSERT_TRUE(out.endofrecord(TRUE));
    }
    QvStream in(&buf.d, XDR_DECODE);
    int n = 0;
    for (unsigned len : lengths) {
        SCOPED_TRACE(len);
        std::string want(len, 'x');
        for (unsigned i = 0; i < len; ++i) want[i] = static_cast<char>('a' + (i * 7 + len) % 26);
        std::string plain("old");
        ASSERT_TRUE(in.route(plain));
        EXPECT_EQ(plain, want);
        EXPECT_EQ(readInt(in), n++);
        string framework("old");
        ASSERT_TRUE(in.route(framework));
        EXPECT_EQ(std::string(framework.c_str(), static_cast<size_t>(framework.length())), want);
        EXPECT_EQ(readInt(in), n++);
    }

    // 255 bytes announced and present, the one byte of padding missing.
    std::vector<unsigned char> cut = {0x80, 0, 1, 3, 0, 0, 0, 255};
    cut.insert(cut.end(), 255, 'z');
    for (int kind = 0; kind < 2; ++kind) {
        Buffer b(cut);
        QvStream s(&b.d, XDR_DECODE);
        if (kind == 0) {
            std::string got("old");
            EXPECT_FALSE(s.route(got));
            EXPECT_TRUE(got.empty());
        } else {
            string got("old");
            EXPECT_FALSE(s.route(got));
            EXPECT_TRUE(got.empty());
        }
    }
}

}  // namespace

namespace {

std::vector<int64_t> int64Values(int n) {
    std::vector<int64_t> v;
    const int64_t edge[] = {0, -1, 1, INT64_MIN, INT64_MAX, 0x0123456789abcdefLL, -0x7edcba9876543210LL, 4294967296LL};
    for (int i = 0; i < n; ++i) v.push_back(edge[i % 8] ^ (static_cast<int64_t>(i) << 40));
    return v;
}

// Integers put in batches make the bytes that one route per integer makes,
// across batch edges, and are taken back either way; a record cut inside
// them fails.
TEST(RecordBoundary, Int64BatchesMatchOneIntegerAtATime) {
    for (int n : {0, 1, 18, 31, 32, 33, 65, 100}) {
        SCOPED_TRACE(n);
        const std::vector<int64_t> values = int64Values(n);
        Buffer one, batch;
        {
            QvStream out(&one.d, XDR_ENCODE);
            for (int64_t v : values) ASSERT_TRUE(out.route(v));
            int end = 77;
            ASSERT_TRUE(out.route(end));
            ASSERT_TRUE(out.endofrecord(TRUE));
        }
        {
            QvStream out(&batch.d, XDR_ENCODE);
            ASSERT_TRUE(out.putInt64s(values.data(), n));
            int end = 77;
            ASSERT_TRUE(out.route(end));
            ASSERT_TRUE(out.endofrecord(TRUE));
        }
        ASSERT_EQ(one.d.dsize, batch.d.dsize);
        EXPECT_EQ(0, std::memcmp(one.d.dptr, batch.d.dptr, static_cast<size_t>(one.d.dsize)));

        QvStream in(&one.d, XDR_DECODE);
        std::vector<int64_t> got(static_cast<size_t>(n) + 1, 5);
        ASSERT_TRUE(in.takeInt64s(got.data(), n));
        got.pop_back();
        EXPECT_EQ(got, values);
        EXPECT_EQ(readInt(in), 77);

        if (n == 0) continue;
        // The record ends four bytes before its last integer does.
        std::vector<unsigned char> bytes(reinterpret_cast<unsigned char*>(one.d.dptr) + 4,
                                         reinterpret_cast<unsigned char*>(one.d.dptr) + one.d.dsize - 8);
        const uint32_t len = static_cast<uint32_t>(bytes.size());
        bytes.insert(bytes.begin(), {static_cast<unsigned char>(0x80 | (len >> 24)), static_cast<unsigned char>(len >> 16),
                                     static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)});
        Buffer cut(bytes);
        QvStream short_in(&cut.d, XDR_DECODE);
        std::vector<int64_t> partial(static_cast<size_t>(n));
        EXPECT_FALSE(short_in.takeInt64s(partial.data(), n));
    }
}

}  // namespace
