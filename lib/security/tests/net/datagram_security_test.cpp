// Datagrams between daemons over a real datagram listener: only a datagram
// with a good MAC, inside the replay window and not seen before, is
// dispatched; every other is dropped and logged.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/HostResolver.h"
#include "fwork/InboundTransAction.h"
#include "fwork/InetDgramListenInfo.h"
#include "fwork/Machine.h"
#include "fwork/MachineDgramQueue.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/QvNetProcess.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "fwork/UnixDgramListenInfo.h"
#include "sdo/stream/QvStream.h"
#include "security/ClusterSecret.h"
#include "security/DatagramAuth.h"
#include "security/tests/SecretForms.h"
#include "thread/tests/LogCapture.h"

namespace {

// The values the handler read, in order.
struct Inbox {
    // Guards seen, which the listener's thread fills while the test's thread waits and reads.
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> seen;

    void add(int v) {
        {
            std::lock_guard<std::mutex> g(m);
            seen.push_back(v);
        }
        // Notifying after the lock is released lets the woken waiter take the mutex at once.
        cv.notify_all();
    }
    // Bounded, so a lost datagram fails the test instead of hanging it.
    bool waitCount(size_t n) {
        std::unique_lock<std::mutex> lk(m);
        // The predicate is tested before the first wait, so values that arrived earlier count and
        // a spurious wakeup does no harm.
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return seen.size() >= n; });
    }
    std::vector<int> take() {
        std::lock_guard<std::mutex> g(m);
        std::vector<int> out;
        // The swap also empties seen, so the next waitCount() counts from zero.
        out.swap(seen);
        return out;
    }
};

// Global because Beat is constructed from a stream and a machine alone and has no other way to
// reach the test.
Inbox inbox;

class Beat : public InboundTransAction {
public:
    Beat(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        int v = -1;
        stream->decode();
        if (!stream->route(v)) {
            // A value that cannot be decoded is not added, so the test sees it as a missing
            // datagram.
            status_ = 0;
            return;
        }
        inbox.add(v);
    }
};

class Daemon : public QvNetProcess {
public:
    Daemon() {
        initCommandTable();
        // Registered after initCommandTable(), which has to set up the table first. From then on a
        // heartbeat runs Beat, which records the value.
        command_table->initCmd(RESDheartbeatCmd, "RESDheartbeat", CommandDriver<Beat>::run);
    }
};

class Send : public OutboundTransAction {
public:
    // Uses the same command and datagram socket type as the listener expects, so that the
    // framework's own sending path is tested against its receiving path.
    explicit Send(int value) : OutboundTransAction(RESDheartbeatCmd, SockDgram), value_(value) {
        origin(QV_XactMaster);
        destination(QV_XactMaster);
    }
    void do_command() override {
        stream->encode();
        if (!stream->route(value_) || !stream->endofrecord(TRUE)) status_ = 0;
    }
    int reInit(int) override { return DEQUEUE; }

private:
    int value_;
};

typedef std::vector<unsigned char> Bytes;

void put(Bytes& b, uint32_t v) {
    // Most significant byte first, as XDR wants: 238 becomes 00 00 00 EE.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
}

// A whole record holding one RESDheartbeat with value v, announcing SEC_QUARV.
Bytes beat(int v) {
    // Five words make 20 bytes, so the mark below is 0x80000014. The value must stay last, because
    // the test changes the final payload byte to spoil a datagram.
    const uint32_t words[] = {RESDheartbeatCmd, 0x99000000u | RESDheartbeatCmd, 238u, SEC_QUARV,
                              static_cast<uint32_t>(v)};
    Bytes b;
    put(b, 0x80000000u | static_cast<uint32_t>(sizeof words));
    for (uint32_t w : words) put(b, w);
    return b;
}

// The caller picks key and time stamp, so a datagram can be stale or foreign while its MAC is
// still correct for the key that sealed it.
Bytes sealed(const ClusterSecret& key, const Bytes& payload, time_t when) {
    Bytes out;
    EXPECT_TRUE(DatagramAuth::seal(key, payload.data(), payload.size(), when, out));
    return out;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

sockaddr_in loopback(const char* address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// Gives each test two cluster secrets: one that the process itself uses as a daemon, and another
// that stands for a foreign cluster. The hosts file, the local name and the installed secret are
// process-wide, so TearDown() takes them back.
class DatagramSecurityTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/datagram_security_testXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::ofstream(dir + "/hosts") << "127.0.0.2 nodea.test nodea\n";
        setenv("QV_HOSTS_FILE", (dir + "/hosts").c_str(), 1);
        ASSERT_EQ(ClusterSecret::create((dir + "/secret").c_str()), 0);
        ASSERT_EQ(ClusterSecret::create((dir + "/other").c_str()), 0);
        // The raw file content is kept so that the test can search the log for pieces of it.
        secretBytes = slurp(dir + "/secret");
        std::string why;
        ASSERT_TRUE(secret.load((dir + "/secret").c_str(), why)) << why;
        ASSERT_TRUE(other.load((dir + "/other").c_str(), why)) << why;
        // From here on the framework in this process seals and checks datagrams with the first
        // secret. It must match the one in the secret member, with which the tests seal by hand.
        ASSERT_EQ(StreamSecurity::setupDaemon((dir + "/secret").c_str()), 0);
        HostResolver::setLocalName("nodea");
        // The inbox outlives a test, so values left by an earlier one are thrown away.
        inbox.take();
    }
    void TearDown() override {
        StreamSecurity::reset();
        HostResolver::setLocalName(nullptr);
        unsetenv("QV_HOSTS_FILE");
        // dir is still empty when mkdtemp() failed, and then there is nothing to remove.
        if (!dir.empty()) {
            std::filesystem::remove_all(dir);
        }
    }

    std::string dir, secretBytes;
    ClusterSecret secret, other;
};

// Runs the same cases over UDP and over a Unix-domain socket. For each transport it first lets the
// framework send to its own listener, then sends hand-made datagrams from a plain socket and
// compares both the dispatched values and the log.
TEST_F(DatagramSecurityTest, OnlyAnAuthenticDatagramIsDispatchedAndOnlyOnce) {
    struct Transport {
        const char* what;
        bool unixDomain;
        const char* from;  // how the log names the sender; null: not checked
    } transports[] = {{"UDP", false, "127.0.0.2"}, {"Unix-domain", true, nullptr}};
    std::string logged;
    for (const Transport& t : transports) {
        SCOPED_TRACE(t.what);
        Daemon d;
        const std::string path = dir + "/master.dgram";
        MachineQueue* q;
        int port = 0;
        if (t.unixDomain) {
            ASSERT_EQ(d.startListener(new UnixDgramListenInfo(path.c_str())), 0);
            q = new MachineQueue(path.c_str(), SockDgram);
        } else {
            auto* li = new InetDgramListenInfo(0, "master");
            ASSERT_EQ(d.startListener(li), 0);
            // Port 0 leaves the choice to the system, so the real port can be read only after the
            // listener has started.
            port = li->port();
            ASSERT_GT(port, 0);
            q = new MachineDgramQueue("master", port);
        }

        // The framework's own sender seals what it sends.
        ASSERT_EQ(q->enQueue(new Send(1), Machine::get_machine(t.unixDomain ? HostResolver::localName().data()
                                                                              : "nodea.test")),
                  1);
        // The value has to arrive before the queue is drained and released, and taking it out
        // below leaves the inbox empty for the hand-made cases.
        ASSERT_TRUE(inbox.waitCount(1));
        q->drain();
        q->rel_ref(nullptr);
        EXPECT_EQ(inbox.take(), std::vector<int>{1});

        // Hand-made datagrams from a socket of node nodea.
        sockaddr_storage to{};
        socklen_t toLen;
        int tx;
        if (t.unixDomain) {
            tx = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            auto* u = reinterpret_cast<sockaddr_un*>(&to);
            u->sun_family = AF_UNIX;
            // The strict comparison leaves room for the terminating null, which the copy below
            // includes.
            ASSERT_LT(path.size(), sizeof u->sun_path);
            std::memcpy(u->sun_path, path.c_str(), path.size() + 1);
            toLen = sizeof(sockaddr_un);
        } else {
            tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in from = loopback("127.0.0.2", 0);
            ASSERT_EQ(bind(tx, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
            *reinterpret_cast<sockaddr_in*>(&to) = loopback("127.0.0.2", port);
            toLen = sizeof(sockaddr_in);
        }
        ASSERT_GE(tx, 0);
        auto send = [&](const Bytes& b) {
            return sendto(tx, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), toLen) ==
                   static_cast<ssize_t>(b.size());
        };

        const time_t now = time(nullptr);
        const Bytes good = sealed(secret, beat(2), now);
        Bytes badMac = sealed(secret, beat(3), now);
        // The trailer sits behind the payload, so this index is the last byte of the value.
        // Flipping its low bit turns 3 into 2 and leaves the trailer as it was, so the MAC no
        // longer fits the payload.
        badMac[badMac.size() - DatagramAuth::TrailerSize - 1] ^= 1;  // the value, under the MAC
        // The order matters: the repeated datagram is a replay only because the identical bytes
        // were accepted one case earlier. The two time stamps an hour off lie outside the window
        // on either side, and both carry a correct MAC, so that the time alone is what rejects
        // them.
        struct Case {
            const char* what;
            Bytes sent;
            const char* why;  // null: dispatched
        } cases[] = {
            {"a good datagram", good, nullptr},
            {"the same datagram again", good, "the datagram was received before"},
            {"a changed datagram", badMac, "the datagram's MAC does not match the cluster secret"},
            {"another cluster's datagram", sealed(other, beat(4), now),
             "the datagram's MAC does not match the cluster secret"},
            {"an old datagram", sealed(secret, beat(5), now - 3600),
             "the datagram's time stamp is outside the replay window"},
            {"a datagram from the future", sealed(secret, beat(6), now + 3600),
             "the datagram's time stamp is outside the replay window"},
            {"a datagram without a MAC", beat(7), "the datagram is too short to carry a MAC"},
        };
        // Starts well above the values 1 to 7 used elsewhere in the test, so a follow-up cannot be
        // mistaken for the datagram under test.
        int next = 100;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // A fresh capture for each case, so a line logged for one case cannot satisfy the
            // next.
            LogCapture log(D_ALWAYS);
            ASSERT_TRUE(send(c.sent));
            // One listener thread serves them in order: once the good one
            // that follows is served, the one before it is done.
            ASSERT_TRUE(send(sealed(secret, beat(next), time(nullptr))));
            // A dispatched datagram and its follow-up give two values, a dropped one leaves just
            // the follow-up. The first case yields {2, 100}, and the repeated datagram after it
            // yields {101}.
            ASSERT_TRUE(inbox.waitCount(c.why ? 1 : 2));
            std::vector<int> seen = inbox.take();
            std::string text = log.take();
            logged += text;
            if (c.why) {
                EXPECT_EQ(seen, std::vector<int>{next});
                std::string line = std::string(" dropped: ") + c.why + ".\n";
                // Over UDP the line must also name the sender. Over the Unix-domain socket only
                // the reason is compared.
                if (t.from) line = std::string("Datagram from ") + t.from + line;
                EXPECT_NE(text.find(line), std::string::npos) << text;
            } else {
                EXPECT_EQ(seen, (std::vector<int>{2, next}));
                // An accepted datagram must leave no trace in the log.
                EXPECT_EQ(text, "");
            }
            ++next;
        }
        close(tx);
    }
    // Searches the log text of all cases on both transports, so that no refusal message gives away
    // a part of the secret.
    EXPECT_EQ(secretPieceIn(logged, secretBytes), "");
}

}  // namespace
