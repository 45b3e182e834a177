// A peer that stops reading or writing fails the call at the stream's
// time-out; nothing waits for ever.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "sdo/stream/QvStream.h"

namespace {

constexpr int kShortMs = 200;

struct Pair {
    int mine = -1, theirs = -1;
};

Pair socketPair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    return {sv[0], sv[1]};
}

Pair pipeForReading() {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    return {p[0], p[1]};
}

Pair pipeForWriting() {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    return {p[1], p[0]};
}

struct Stall {
    const char* name;
    std::function<Pair()> make;
    bool writing;
};

// More than any socket or pipe buffer holds.
const std::string& bulk() {
    static const std::string b(8 << 20, 'z');
    return b;
}

TEST(Stall, SilentPeerFailsTheCallAtTheTimeOut) {
    const std::vector<Stall> cases = {
        {"socket read", socketPair, false},
        {"socket write", socketPair, true},
        {"pipe read", pipeForReading, false},
        {"pipe write", pipeForWriting, true},
    };
    for (const Stall& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p = c.make();
        FileDesc peer(p.theirs);  // stays open and silent
        {
            FileDesc fd(p.mine);
            errno = 0;
            if (c.writing) {
                EXPECT_EQ(fd.write(bulk().data(), static_cast<unsigned>(bulk().size()), kShortMs), -1);
            } else {
                char buf[16];
                EXPECT_EQ(fd.read(buf, sizeof buf, kShortMs), -1);
            }
            EXPECT_EQ(errno, ETIMEDOUT);
        }

        // The same through a record stream.
        Pair q = c.make();
        FileDesc peer2(q.theirs);
        QvStream s(new FileDesc(q.mine), 60);
        s.setTimeoutMs(kShortMs);
        if (c.writing) {
            s.encode();
            std::string text = bulk();
            bool ok = s.route(text) && s.endofrecord(TRUE);
            EXPECT_FALSE(ok);
        } else {
            s.decode();
            int v = 0;
            EXPECT_FALSE(s.route(v));
        }
    }
}

TEST(Stall, PeerThatHangsUpEndsTheRecord) {
    Pair p = socketPair();
    QvStream s(new FileDesc(p.mine), 60);
    s.setTimeoutMs(5000);
    // A header promising eight bytes, four of them, then the peer is gone.
    const unsigned char partial[] = {0x80, 0, 0, 8, 0, 0, 0, 1};
    ASSERT_EQ(::write(p.theirs, partial, sizeof partial), static_cast<ssize_t>(sizeof partial));
    ::close(p.theirs);
    s.decode();
    int a = 0, b = 0;
    EXPECT_TRUE(s.route(a));
    EXPECT_EQ(a, 1);
    EXPECT_FALSE(s.route(b));
    EXPECT_FALSE(s.skiprecord());

    // Writing to a peer that is gone fails instead of raising SIGPIPE.
    s.encode();
    int v = 1;
    s.route(v);
    EXPECT_FALSE(s.endofrecord(TRUE));
}

TEST(Stall, TimeOutSettings) {
    datum d;
    QvStream s(&d, XDR_ENCODE);
    EXPECT_EQ(s.readTimeout(), NetRecordStream::timeout_interval * 1000);
    QvStream t(nullptr, 7);
    EXPECT_EQ(t.readTimeout(), 7000);
    EXPECT_EQ(t.writeTimeout(), 7000);
    EXPECT_EQ(t.connectTimeout(), 7000);
    t.setTimeout(0);  // never "no limit"
    EXPECT_EQ(t.readTimeout(), NetRecordStream::timeout_interval * 1000);
    t.setTimeoutMs(250);
    EXPECT_EQ(t.writeTimeout(), 250);
}

}  // namespace
