// A whole file as one record over a real socket pair.
#include "fwork/NetFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "fwork/tests/TempFile.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/NetRecordStream.h"

namespace {

// Two record streams on the ends of one socket pair: what is written to a is read from b, and the
// other way round. Each Pair makes its own sockets, so no bytes are left over from one case to the
// next.
struct Pair {
    int fds[2];
    NetRecordStream* a;
    NetRecordStream* b;
    Pair() {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        a = new NetRecordStream(new FileDesc(fds[0]), 10);
        b = new NetRecordStream(new FileDesc(fds[1]), 10);
    }
    ~Pair() {
        delete a;
        delete b;
    }
};

using fworktest::contents;
using fworktest::tempFile;

}  // namespace

TEST(NetFile, FilesOfEverySizeArriveWholeAndTheNextRecordFollows) {
    // The sizes are an empty file, a single byte, exactly one piece, and three full pieces with a
    // rest of 17 bytes.
    for (size_t size : {size_t(0), size_t(1), size_t(NetFile::PieceSize), size_t(3 * NetFile::PieceSize + 17)}) {
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
        Pair p;
        int src = tempFile(bytes);
        // The sender needs its own thread: a socket buffer is finite, so a large file blocks the
        // writer until the other end reads.
        std::thread sender([&] {
            EXPECT_EQ(NetFile("x").sendFile(*p.a, src), static_cast<int64_t>(size));
            int after = 99;
            p.a->encode();
            p.a->route(after);
            p.a->endofrecord(TRUE);
        });
        int dst = tempFile("");
        EXPECT_EQ(NetFile("x").receiveFile(*p.b, dst), static_cast<int64_t>(size)) << size;
        // Steps past the end of the file's record. The 99 then arrives only if receiveFile took
        // neither too much nor too little from the stream.
        EXPECT_TRUE(p.b->skiprecord());
        int after = 0;
        EXPECT_TRUE(p.b->route(after));
        EXPECT_EQ(after, 99);
        sender.join();
        EXPECT_EQ(contents(dst), bytes);
        close(src);
        close(dst);
    }
}

TEST(NetFile, ALargerFileThanTheLimitWritesNothing) {
    Pair p;
    int src = tempFile(std::string(5000, 'a'));
    std::thread sender([&] { NetFile().sendFile(*p.a, src); });
    int dst = tempFile("");
    // Cleared so that the EFBIG below can only come from this receive, where 5000 bytes meet a
    // limit of 4999.
    errno = 0;
    EXPECT_EQ(NetFile().receiveFile(*p.b, dst, 4999), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(contents(dst), "");
    sender.join();
    close(src);
    close(dst);
}

TEST(NetFile, ASenderThatStopsHalfWayFailsTheReceive) {
    Pair p;
    std::thread sender([&] {
        // Claims 100000 bytes, sends one piece of 10, then hangs up.
        int64_t size = 100000;
        char piece[10] = {};
        datum d{piece, 10};
        // The record is built by hand: the length as a 64-bit integer, then a counted piece. The
        // receiver gets 10 of the announced 100000 bytes and must return -1 instead of a short
        // count.
        p.a->encode();
        p.a->route(size);
        p.a->route(&d);
        p.a->endofrecord(TRUE);
        p.a->close();
    });
    int dst = tempFile("");
    EXPECT_EQ(NetFile().receiveFile(*p.b, dst), -1);
    sender.join();
    close(dst);
}
