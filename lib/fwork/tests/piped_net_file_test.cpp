// File records across real pipes in bulk mode: the bytes arrive whole and in
// order, what follows a record is still there, gathered bytes go out when
// bulk mode ends, and a pipe whose reader is gone still fails as a stream.
#include "fwork/PipedNetFile.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "fwork/PipeFileDesc.h"
#include "fwork/tests/TempFile.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "util/QvError.h"

namespace {

constexpr int kTimeout = 120;

const bool kNoSigpipe = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// One pipe with a record stream at each end, as a helper's pipe is made: a
// PipeFileDesc with the default 4 KiB stream buffers.
struct Pipe {
    std::unique_ptr<QvStream> out, in;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        in = std::make_unique<QvStream>(new PipeFileDesc(fds[0]), kTimeout, 4096, 4096);
        out = std::make_unique<QvStream>(new PipeFileDesc(fds[1]), kTimeout, 4096, 4096);
        in->decode();
        out->encode();
    }
    PipeFileDesc& reader() { return *PipeFileDesc::of(*in); }
    PipeFileDesc& writer() { return *PipeFileDesc::of(*out); }
};

using fworktest::contents;
using fworktest::tempFile;

std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 4093);
    return bytes;
}

// The record after a file: an int and a text longer than a stream buffer,
// so that some of it is still read ahead when the file's record ends.
const std::string kTail(20000, 'q');

void sendInt(QvStream& s, int v) {
    s.encode();
    string tail(kTail.c_str());
    ASSERT_TRUE(s.route(v));
    ASSERT_TRUE(s.route(tail));
    ASSERT_TRUE(s.endofrecord(TRUE));
}

int readInt(QvStream& s) {
    s.decode();
    int v = -1;
    string tail;
    EXPECT_TRUE(s.skiprecord());
    EXPECT_TRUE(s.route(v));
    EXPECT_TRUE(s.route(tail));
    EXPECT_TRUE(std::string(tail.data()) == kTail) << "the text after the file is not whole";
    return v;
}

const size_t kSizes[] = {0,
                         1,
                         4095,
                         NetFile::PieceSize,
                         3 * NetFile::PieceSize + 17,
                         2 * PipeFileDesc::BulkSize + 5,
                         static_cast<size_t>(PipeFileDesc::PipeCapacity) * 3 + 1};

}  // namespace

// Helper to schedd and back: the sender's record and the int it sends after
// it both arrive, though the receiver read ahead past the record's end.
TEST(PipedNetFile, FilesOfEverySizeCrossAPipeWholeAndTheNextRecordFollows) {
    for (size_t size : kSizes) {
        SCOPED_TRACE(size);
        const std::string bytes = pattern(size);
        Pipe p;
        const int src = tempFile(bytes), dst = tempFile("");
        std::thread sender([&] {
            PipedNetFile f("src", src, nullptr, p.out.get());
            EXPECT_EQ(f.sendFile(), static_cast<int64_t>(size));
            EXPECT_FALSE(p.writer().inBulk());
            sendInt(*p.out, 4242);
        });
        // When both records fit in the pipe they are all there before the
        // first read, so the receiver reads the int ahead with the file.
        const int room = fcntl(p.reader().fd(), F_GETPIPE_SZ);
        if (static_cast<int64_t>(size + kTail.size()) + 8192 < room) sender.join();
        PipedNetFile f("dst", dst, p.in.get(), nullptr);
        EXPECT_EQ(f.receiveFile(), static_cast<int64_t>(size));
        EXPECT_FALSE(p.reader().inBulk());
        EXPECT_EQ(readInt(*p.in), 4242);
        if (sender.joinable()) sender.join();
        EXPECT_EQ(contents(dst), bytes);
        close(src);
        close(dst);
    }
}

// The schedd's two forwardings back to back, as the relay runs them: a
// helper's pipe into a connection, the connection into another helper's pipe.
TEST(PipedNetFile, ForwardingsCarryTheRecordFromPipeToSocketToPipe) {
    for (size_t size : kSizes) {
        SCOPED_TRACE(size);
        const std::string bytes = pattern(size);
        Pipe from, to;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        QvStream a(new FileDesc(sv[0]), kTimeout, 64 * 1024, 64 * 1024), b(new FileDesc(sv[1]), kTimeout, 64 * 1024,
                                                                             64 * 1024);
        const int src = tempFile(bytes), dst = tempFile("");
        std::thread sender([&] {
            PipedNetFile f("src", src, nullptr, from.out.get());
            EXPECT_EQ(f.sendFile(), static_cast<int64_t>(size));
            sendInt(*from.out, 7);
        });
        std::thread relayOut([&] {
            EXPECT_EQ(PipedNetFile::forwardFileToSocket(*from.in, a), static_cast<int64_t>(size));
            EXPECT_EQ(readInt(*from.in), 7);
        });
        std::thread relayIn([&] {
            EXPECT_EQ(PipedNetFile::forwardFileToPipe(b, *to.out), static_cast<int64_t>(size));
            sendInt(*to.out, 8);
        });
        PipedNetFile f("dst", dst, to.in.get(), nullptr);
        EXPECT_EQ(f.receiveFile(), static_cast<int64_t>(size));
        EXPECT_EQ(readInt(*to.in), 8);
        sender.join();
        relayOut.join();
        relayIn.join();
        EXPECT_EQ(contents(dst), bytes);
        close(src);
        close(dst);
    }
}

// Gathered bytes are held until bulk mode ends, then all go out; a reader
// that waited for them would otherwise wait for ever.
TEST(PipedNetFile, GatheredBytesGoOutWhenBulkEnds) {
    Pipe p;
    {
        PipeFileDesc::Bulk bulk(*p.out);
        sendInt(*p.out, 5);
        pollfd pf{p.reader().fd(), POLLIN, 0};
        EXPECT_EQ(poll(&pf, 1, 0), 0) << "a gathered write went out early";
        EXPECT_TRUE(bulk.end());
    }
    EXPECT_EQ(readInt(*p.in), 5);
}

// The reader gone: the failure found when the gathered bytes go out is the
// stream's (no FileFailed bit), on the side written to.
TEST(PipedNetFile, AReaderGoneFailsTheForwardingAsTheWriteSide) {
    for (size_t size : {size_t(10), size_t(3 * NetFile::PieceSize + 17)}) {
        SCOPED_TRACE(size);
        Pipe to;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        QvStream a(new FileDesc(sv[0]), kTimeout, 64 * 1024, 64 * 1024), b(new FileDesc(sv[1]), kTimeout, 64 * 1024,
                                                                             64 * 1024);
        const int src = tempFile(pattern(size));
        std::thread sender([&] {
            NetFile f("src");
            // The peer stops reading once its pipe fails, so this may fail.
            (void)f.sendFile(a, src);
            a.close();
        });
        to.in.reset();
        int code = 0;
        QvError::Severity severity = QvError::SEVFATAL;
        try {
            PipedNetFile::forwardFileToPipe(b, *to.out);
            ADD_FAILURE() << "the forwarding did not fail";
        } catch (const QvError& e) {
            code = e.code();
            severity = e.severity();
        }
        b.close();
        sender.join();
        EXPECT_EQ(code & QvError::FileFailed, 0);
        EXPECT_NE(code & PipedNetFile::WriteSide, 0);
        EXPECT_EQ(severity, QvError::SEVINFO);
        close(src);
    }
}
