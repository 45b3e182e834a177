// The same records through every kind of sink: socket, file, pipe, memory and
// datagram sockets; then what is particular to datagrams and to the buffer
// sizes that files and pipes take from the environment.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sdo/stream/QvStream.h"
#include "util/String.h"

namespace {

constexpr int kTimeout = 30;  // seconds; only a broken stream waits this long

// Byte i is (i * 31 + seed) mod 256, so seed 1 starts 1, 32, 63. Since 31 is odd, 256 bytes in a
// row hold 256 different values, zero among them: a string cut at a zero byte or shifted by a few
// bytes does not compare equal.
std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + seed) & 0xff);
    return s;
}

// Three records, in the order and with the types that readPayload expects; change the two
// together. A failed ASSERT returns from this function alone, so the caller goes on.
void writePayload(QvStream& s) {
    s.encode();
    int i = 42;
    unsigned u = 7;
    // Needs more than 32 bits, so a value cut to an int on the way would not compare equal.
    int64_t h = -5000000000LL;
    double d = 2.5;
    bool b = true;
    string str("hello");
    // With a 64-bit time_t, reading the 32-bit form back without its sign would give 4294967295
    // instead of -1.
    time_t t = -1;
    ASSERT_TRUE(s.route(i) && s.route(u) && s.route(h) && s.route(d) && s.route(b) && s.route(str) &&
                s.route32(t));
    ASSERT_TRUE(s.endofrecord(TRUE));

    std::string big = pattern(20000, 1);  // several fragments of any buffer size used here
    std::string bytes = pattern(5000, 2);
    // The datum points into bytes and owns nothing, so bytes has to live until the route call
    // returns.
    datum dat{bytes.data(), static_cast<int>(bytes.size())};
    ASSERT_TRUE(s.route(big) && s.route(&dat));
    ASSERT_TRUE(s.endofrecord(TRUE));

    string empty;
    int zero = 0;
    ASSERT_TRUE(s.route(empty) && s.route(zero));
    ASSERT_TRUE(s.endofrecord(TRUE));
}

// The variables start with values other than those sent, so a route that reports success without
// storing anything is noticed. That is why the last record is read into "x" and 9 when an empty
// string and 0 are expected.
void readPayload(QvStream& s) {
    s.decode();
    int i = 0;
    unsigned u = 0;
    int64_t h = 0;
    double d = 0;
    bool b = false;
    string str;
    time_t t = 0;
    ASSERT_TRUE(s.route(i) && s.route(u) && s.route(h) && s.route(d) && s.route(b) && s.route(str) &&
                s.route32(t));
    EXPECT_EQ(i, 42);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(h, -5000000000LL);
    EXPECT_EQ(d, 2.5);
    EXPECT_TRUE(b);
    EXPECT_STREQ(str.c_str(), "hello");
    EXPECT_EQ(t, -1);
    // Reading does not run on into the next record by itself: skiprecord moves there, once for
    // each endofrecord of the writer.
    ASSERT_TRUE(s.skiprecord());

    // Only the string of record 2; the skip drops its byte buffer.
    std::string big;
    ASSERT_TRUE(s.route(big));
    EXPECT_EQ(big, pattern(20000, 1));
    ASSERT_TRUE(s.skiprecord());

    string empty("x");
    int zero = 9;
    ASSERT_TRUE(s.route(empty) && s.route(zero));
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(zero, 0);
    ASSERT_TRUE(s.skiprecord());
}

// The two ends of one sink. The default cleanup is an empty lambda because calling a std::function
// that holds nothing throws.
struct Ends {
    std::unique_ptr<QvStream> out, in;
    bool concurrent = true;  // the reader may run while the writer writes
    std::function<void()> cleanup = [] {};
    ~Ends() {
        // Members would be destroyed after this body, too late for cleanup: the memory sink's
        // cleanup frees the datum that both streams use. So the streams go first, by hand.
        out.reset();
        in.reset();
        cleanup();
    }
};

// The port is left at 0, so the kernel picks a free one, and getsockname reads back which. The
// checks are EXPECTs because an ASSERT cannot be used in a function that returns a value.
sockaddr_in boundUdp(int fd) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return a;
}

std::string tempPath() {
    // mkstemp writes the name it chose over the X's, so this must be an array and not a pointer to
    // a literal. It also creates the file, which the caller has to unlink.
    char path[] = "/tmp/qv_stream_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    ::close(fd);
    return path;
}

struct Sink {
    const char* name;
    // Fills in the Ends it is given. An ASSERT that fails inside leaves the streams null, which
    // the test checks before it uses them.
    std::function<void(Ends&)> make;
};

std::vector<Sink> sinks() {
    return {
        {"socketpair",
         [](Ends& e) {
             int sv[2];
             ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
             e.out = std::make_unique<QvStream>(new FileDesc(sv[0]), kTimeout, NetRecordStream::SocketBlockSize,
                                                NetRecordStream::SocketBlockSize);
             e.in = std::make_unique<QvStream>(new FileDesc(sv[1]), kTimeout, NetRecordStream::SocketBlockSize,
                                               NetRecordStream::SocketBlockSize);
         }},
        {"file",
         [](Ends& e) {
             std::string path = tempPath();
             // tempPath has already created the file, so O_CREAT is not needed.
             e.out = std::make_unique<QvStream>(FileDesc::open(path.c_str(), O_WRONLY | O_TRUNC, 0600), kTimeout);
             e.in = std::make_unique<QvStream>(FileDesc::open(path.c_str(), O_RDONLY, 0), kTimeout);
             // At the end of a regular file a read returns 0 instead of waiting for more, so a
             // reader that overtook the writer would see a record cut short.
             e.concurrent = false;
             // path is captured by value because the local is gone by the time cleanup runs.
             e.cleanup = [path] { ::unlink(path.c_str()); };
         }},
        {"pipe",
         [](Ends& e) {
             int p[2];
             ASSERT_EQ(pipe(p), 0);
             // pipe() puts the reading end in p[0] and the writing end in p[1].
             e.out = std::make_unique<QvStream>(new FileDesc(p[1]), kTimeout);
             e.in = std::make_unique<QvStream>(new FileDesc(p[0]), kTimeout);
         }},
        {"memory",
         [](Ends& e) {
             auto* d = new datum;
             e.out = std::make_unique<QvStream>(d, XDR_ENCODE);
             // Built on the same datum before anything is encoded, so this case works only if the
             // stream takes the bytes when it first reads, not when it is made.
             e.in = std::make_unique<QvStream>(d, XDR_DECODE);
             e.concurrent = false;
             e.cleanup = [d] {
                 std::free(d->dptr);
                 delete d;
             };
         }},
        {"unix datagram pair",
         [](Ends& e) {
             int sv[2];
             ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
             // The pair is already connected, so neither end needs an address.
             e.out = std::make_unique<QvStream>(new FileDesc(sv[0]), nullptr, 0, kTimeout);
             e.in = std::make_unique<QvStream>(new FileDesc(sv[1]), nullptr, 0, kTimeout);
         }},
        {"udp loopback",
         [](Ends& e) {
             int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
             ASSERT_GE(a, 0);
             ASSERT_GE(b, 0);
             boundUdp(a);
             sockaddr_in to = boundUdp(b);
             // The variable to ends with this lambda, before the first record is sent; the case
             // relies on the stream keeping its own copy of the address.
             e.out = std::make_unique<QvStream>(new FileDesc(a), reinterpret_cast<sockaddr*>(&to), sizeof to,
                                                kTimeout);
             e.in = std::make_unique<QvStream>(new FileDesc(b), nullptr, 0, kTimeout);
         }},
    };
}

TEST(Sinks, RecordsRoundTripThroughEverySink) {
    for (const Sink& sink : sinks()) {
        SCOPED_TRACE(sink.name);
        Ends e;
        sink.make(e);
        ASSERT_TRUE(e.out && e.in);
        if (e.concurrent) {
            // The payload is over 25000 bytes, and a socket or pipe may fill up before it is all
            // written. With a single thread the write would then wait for room that nobody makes.
            // A failed ASSERT in readPayload still comes back here, so the join is reached before
            // e is destroyed.
            std::thread writer([&] { writePayload(*e.out); });
            readPayload(*e.in);
            writer.join();
        } else {
            writePayload(*e.out);
            readPayload(*e.in);
        }
    }
}

TEST(Sinks, DatagramReceiverAnswersTheSender) {
    int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from = boundUdp(a);
    sockaddr_in to = boundUdp(b);
    QvStream sender(new FileDesc(a), reinterpret_cast<sockaddr*>(&to), sizeof to, kTimeout);
    QvStream receiver(new FileDesc(b), nullptr, 0, kTimeout);

    int v = 17;
    // There is no encode() before this, so the test counts on a new stream starting in encoding
    // mode.
    ASSERT_TRUE(sender.route(v));
    ASSERT_TRUE(sender.endofrecord(TRUE));

    receiver.decode();
    int got = 0;
    ASSERT_TRUE(receiver.route(got));
    EXPECT_EQ(got, 17);
    ASSERT_EQ(receiver.peerAddressLength(), sizeof(sockaddr_in));
    auto* peer = reinterpret_cast<const sockaddr_in*>(receiver.peerAddress());
    // Both ports are in network byte order, so they compare without conversion.
    EXPECT_EQ(peer->sin_port, from.sin_port);
    EXPECT_EQ(peer->sin_addr.s_addr, from.sin_addr.s_addr);

    // The receiver was made without an address, so its answer can reach the sender only by the
    // address taken from the datagram it received.
    receiver.encode();
    int answer = 18;
    ASSERT_TRUE(receiver.route(answer));
    ASSERT_TRUE(receiver.endofrecord(TRUE));
    sender.decode();
    // got still holds 17 here, so 18 can only come from the answer.
    ASSERT_TRUE(sender.route(got));
    EXPECT_EQ(got, 18);
}

TEST(Sinks, DatagramCarriesAWholeRecord) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    QvStream sender(new FileDesc(sv[0]), nullptr, 0, kTimeout);
    FileDesc raw(sv[1]);

    std::string text = pattern(40000, 3);  // several fragments
    ASSERT_TRUE(sender.route(text));
    ASSERT_TRUE(sender.endofrecord(TRUE));

    // recv drops whatever part of a datagram does not fit the buffer, so the buffer has the
    // largest size a record may have.
    std::vector<char> buf(NetRecordStream::MaxDatagram);
    int n = static_cast<int>(recv(raw.fd(), buf.data(), buf.size(), MSG_DONTWAIT));
    // Besides the 40000 characters there are the string's four-byte length and at least one
    // four-byte fragment header, hence more than 40004.
    ASSERT_GT(n, 40000 + 4);
    EXPECT_EQ(recv(raw.fd(), buf.data(), buf.size(), MSG_DONTWAIT), -1);  // nothing else was sent

    // The datagram holds the record as a record stream reads it.
    datum d{buf.data(), n};
    QvStream in(&d, XDR_DECODE);
    std::string got;
    ASSERT_TRUE(in.route(got));
    EXPECT_EQ(got, text);
}

TEST(Sinks, DatagramStreamRecoversFromABadDatagram) {
    // A fragment starts with a four-byte big-endian header: the top bit marks the last fragment,
    // the other 31 bits give the length. The first case promises 0x40 = 64 bytes and brings 4; the
    // second ends its record after 4 bytes but has 8 more; the third has the top bit clear, so the
    // record is unfinished when the datagram ends.
    const std::vector<std::pair<const char*, std::vector<unsigned char>>> bad = {
        {"fragment longer than the datagram", {0x80, 0, 0, 0x40, 0, 0, 0, 1}},
        {"bytes after the last fragment", {0x80, 0, 0, 4, 0, 0, 0, 1, 0x80, 0, 0, 4, 0xde, 0xad, 0xbe, 0xef}},
        {"fragment that is not the last", {0, 0, 0, 4, 0, 0, 0, 1}},
    };
    for (const auto& [name, bytes] : bad) {
        SCOPED_TRACE(name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
        QvStream sender(new FileDesc(sv[0]), nullptr, 0, kTimeout);
        QvStream receiver(new FileDesc(sv[1]), nullptr, 0, kTimeout);
        // Sent directly on the sender's descriptor, so the bad datagram is queued ahead of the
        // good one.
        ASSERT_EQ(::send(sv[0], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        int v = 42;
        ASSERT_TRUE(sender.route(v));
        ASSERT_TRUE(sender.endofrecord(TRUE));

        receiver.decode();
        int first = 0, second = 0;
        // The result is left unchecked; what matters is that neither call takes the 42 out of the
        // good datagram and that skiprecord then gets there.
        receiver.route(first);
        receiver.route(second);  // fails: a record never reads into the next datagram
        EXPECT_NE(second, 42);
        ASSERT_TRUE(receiver.skiprecord());
        int got = 0;
        ASSERT_TRUE(receiver.route(got));
        EXPECT_EQ(got, 42);
    }
}

TEST(Sinks, DatagramTooLargeFailsOnlyItsRecord) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    QvStream sender(new FileDesc(sv[0]), nullptr, 0, kTimeout);
    QvStream receiver(new FileDesc(sv[1]), nullptr, 0, kTimeout);

    std::string huge = pattern(NetRecordStream::MaxDatagram + 1000, 4);
    // The result is ignored because the test asks for the failure at endofrecord, where the record
    // is complete.
    sender.route(huge);
    EXPECT_FALSE(sender.endofrecord(TRUE));

    int v = 5;
    ASSERT_TRUE(sender.route(v));
    ASSERT_TRUE(sender.endofrecord(TRUE));
    receiver.decode();
    int got = 0;
    ASSERT_TRUE(receiver.route(got));
    // The first value received is the 5, so no part of the huge record was sent before it.
    EXPECT_EQ(got, 5);
}

TEST(Sinks, BlockSizeComesFromTheEnvironment) {
    // Unset, empty, non-numeric, negative and below 4096 all give 4096; from 4096 up the value is
    // taken as it stands.
    const std::vector<std::pair<const char*, unsigned>> cases = {
        {nullptr, 4096}, {"", 4096},    {"100", 4096},   {"4095", 4096}, {"-1", 4096},
        {"abc", 4096},   {"4096", 4096}, {"8192", 8192}, {"65536", 65536},
    };
    for (const auto& [value, size] : cases) {
        SCOPED_TRACE(value ? value : "(unset)");
        for (const char* var : {"QV_XDR_RECV_BLOCKSIZE", "QV_XDR_SEND_BLOCKSIZE"}) {
            if (value)
                setenv(var, value, 1);
            else
                unsetenv(var);
        }
        // The variables change several times within one process, so a size remembered from the
        // first call would fail here.
        EXPECT_EQ(NetRecordStream::xdrRecvBlockSize(), size);
        EXPECT_EQ(NetRecordStream::xdrSendBlockSize(), size);

        // A file stream's fragments are as long as its send buffer allows.
        std::string path = tempPath();
        {
            // Made after the variables are set, and destroyed at the end of this block so that the
            // file is complete before it is read. Three times the buffer size makes sure that the
            // first fragment is a full one.
            QvStream out(FileDesc::open(path.c_str(), O_WRONLY | O_TRUNC, 0600), kTimeout);
            std::string text = pattern(3 * size, 5);
            ASSERT_TRUE(out.route(text));
            ASSERT_TRUE(out.endofrecord(TRUE));
        }
        unsigned char h[4] = {};
        int fd = ::open(path.c_str(), O_RDONLY);
        ASSERT_EQ(::read(fd, h, 4), 4);
        ::close(fd);
        ::unlink(path.c_str());
        // More fragments follow, so the top bit is clear and the header is the bare length. The
        // header takes four bytes of the buffer: for 4096 the length is 4092, bytes 0, 0, 0x0f,
        // 0xfc.
        uint32_t header = uint32_t{h[0]} << 24 | uint32_t{h[1]} << 16 | uint32_t{h[2]} << 8 | h[3];
        EXPECT_EQ(header, size - 4);
    }
    unsetenv("QV_XDR_RECV_BLOCKSIZE");
    unsetenv("QV_XDR_SEND_BLOCKSIZE");
}

TEST(Sinks, ClosedConnectionLeavesTheStreamWithoutOne) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    QvStream s(new FileDesc(sv[0]), kTimeout);
    FileDesc peer(sv[1]);
    EXPECT_EQ(s.get_fd(), sv[0]);
    s.close();
    EXPECT_EQ(s.connection(), nullptr);
    EXPECT_EQ(s.get_fd(), -1);
    char c = 0;
    // 0 means end of file; a time-out after the 5000 ms would give -1.
    EXPECT_EQ(peer.read(&c, 1, 5000), 0);  // the peer sees the end of the connection
}

}  // namespace
