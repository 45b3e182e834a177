// Datagram transactions: queues send each one as a single datagram over UDP
// or a Unix-domain socket, listeners serve them, what is not a transaction is
// dropped and logged, and a send that fails reaches reInit.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/ConnectionStream.h"
#include "fwork/HostResolver.h"
#include "fwork/InboundTransAction.h"
#include "fwork/InetDgramListenInfo.h"
#include "fwork/InetListenInfo.h"
#include "fwork/Machine.h"
#include "fwork/MachineDgramQueue.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/QvNetProcess.h"
#include "fwork/RouteDaemon.h"
#include "fwork/UnixDgramListenInfo.h"
#include "sdo/stream/QvStream.h"
#include "thread/tests/LogCapture.h"

namespace {

// What the listening side saw.
struct Seen {
    int command;
    unsigned route;
    std::string from;
    // Stays -1 for a heartbeat, which has no body to read a value from.
    int value;
    int version;
    bool stream;  // it came on a stream connection
};

// Passes what the listener threads serve to the test's thread; the mutex guards the list.
struct Inbox {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Seen> seen;

    void add(const Seen& s) {
        {
            // The lock ends with this block, so a woken waiter does not run straight into a mutex
            // still held.
            std::lock_guard<std::mutex> g(m);
            seen.push_back(s);
        }
        cv.notify_all();
    }
    // Bounded, so a lost datagram fails the test instead of hanging it.
    bool waitCount(size_t n) {
        std::unique_lock<std::mutex> lk(m);
        // The predicate is checked before sleeping too, so entries added before the call count. It
        // accepts more than n; tests that need an exact number check the size after take.
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return seen.size() >= n; });
    }
    std::vector<Seen> take() {
        std::lock_guard<std::mutex> g(m);
        std::vector<Seen> out;
        // Swapping leaves the list empty, so the next waitCount counts from zero again.
        out.swap(seen);
        return out;
    }
};

// Global because the command driver builds each Beat from a stream and a machine alone, which
// leaves no way to hand it an inbox.
Inbox inbox;

// Reads one int. A heartbeat carries none: it reads nothing.
class Beat : public InboundTransAction {
public:
    Beat(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        // The low three bytes of the route word are the command: 0x990000C2 gives 0xC2, or 194.
        int command = static_cast<int>(routeFlag() & 0xFFFFFF);
        int v = -1;
        stream->decode();
        if (command != CMheartbeatCmd && !stream->route(v)) {
            // An unreadable body marks the transaction as failed and leaves no trace in the inbox;
            // tests recognise the case by the log and the counters.
            status_ = 0;
            return;
        }
        // The type of the stream is the only thing here that tells a connection from a datagram.
        inbox.add({command, routeFlag(), machine ? machine->name().data() : "", v, remoteVersion(),
                   dynamic_cast<ConnectionStream*>(stream) != nullptr});
    }
};

class Daemon : public QvNetProcess {
public:
    // The table has to exist before commands are entered. Only these two are served, so a test can
    // use any other number as an unknown command.
    Daemon() {
        initCommandTable();
        command_table->initCmd(CMheartbeatCmd, "CMheartbeat", CommandDriver<Beat>::run);
        command_table->initCmd(RESDheartbeatCmd, "RESDheartbeat", CommandDriver<Beat>::run);
    }
};

// Sends one int (none for a heartbeat); what becomes of it is written down.
struct Fate {
    // One fate may be shared by several transactions, as by a heartbeat and its successor. It
    // lives on the test's stack, so a test must wait for all their deaths before it goes out of
    // scope.
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> reinit_attempts;
    int deaths = 0;
    bool waitDeaths(int n) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return deaths >= n; });
    }
};

class Send : public OutboundTransAction {
public:
    Send(int command, SocketType type, int value, Fate* fate = nullptr, size_t padding = 0)
        : OutboundTransAction(command, type), value_(value), fate_(fate), padding_(padding) {
        origin(QV_XactMaster);
        destination(QV_XactMaster);
    }
    ~Send() override {
        if (!fate_) return;
        // Under the lock: the waiter may destroy the fate as soon as it sees this.
        std::lock_guard<std::mutex> g(fate_->m);
        ++fate_->deaths;
        fate_->cv.notify_all();
    }
    void do_command() override {
        stream->encode();
        bool ok = true;
        // A heartbeat is a header and nothing more.
        if (getCommand() != CMheartbeatCmd) ok = stream->route(value_);
        if (ok && padding_) {
            std::string pad(padding_, 'x');
            ok = stream->route(pad);
        }
        // Ending the record completes the datagram, so a failure to send can come up here. A zero
        // status is what leads to reInit.
        if (!ok || !stream->endofrecord(TRUE)) status_ = 0;
    }
    int reInit(int attempt) override {
        if (fate_) {
            // The lock is dropped before onFailure, which may queue another transaction on the
            // same fate; the destructor of that one takes this mutex too.
            std::lock_guard<std::mutex> g(fate_->m);
            fate_->reinit_attempts.push_back(attempt);
        }
        return onFailure();
    }
    // Giving up is the default, so a plain Send reaches reInit once at most.
    virtual int onFailure() { return DEQUEUE; }

private:
    int value_;
    Fate* fate_;
    size_t padding_;
};

// The master's heartbeat: after a failed datagram it goes once more over a
// stream to the same master; a failed stream heartbeat is given up.
class Heartbeat : public Send {
public:
    Heartbeat(SocketType type, Fate* fate) : Send(CMheartbeatCmd, type, 0, fate), fate_(fate) {}
    int onFailure() override {
        // This test ends the chain: the successor is made with SockStream, so its own failure
        // skips the branch. Both write to the same fate, which therefore sees two deaths when the
        // datagram fails.
        if (socketType() == SockDgram && peerMachine())
            peerMachine()->queueStreamMaster(new Heartbeat(SockStream, fate_));
        return DEQUEUE;
    }

private:
    Fate* fate_;
};

typedef std::vector<unsigned char> Bytes;

void put(Bytes& b, uint32_t v) {
    // Most significant byte first: 0x990000C2 becomes 99 00 00 C2.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
}

// One whole record of these words.
Bytes record(std::vector<uint32_t> words) {
    Bytes b;
    // The first word has its top bit set to mark the last fragment, and the length in bytes below
    // it. Five words give 0x80000014, as 5 * 4 is 20.
    put(b, 0x80000000u | static_cast<uint32_t>(words.size() * 4));
    for (uint32_t w : words) put(b, w);
    return b;
}

std::vector<uint32_t> header(int command, int security = 0) {
    // Four words: command, route word, protocol version and security method. header(194) is 194,
    // 0x990000C2, 238, 0.
    return {static_cast<uint32_t>(command), 0x99000000u | static_cast<uint32_t>(command), 238u,
            static_cast<uint32_t>(security)};
}

std::vector<uint32_t> with(std::vector<uint32_t> a, std::vector<uint32_t> b) {
    // Joins words before they are framed, so header and body end up in one record. cat, by
    // contrast, joins finished bytes and can put two records into one datagram.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

sockaddr_in loopback(const char* address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A UDP socket of 127.0.0.2 (node "nodea").
int udpFromNodeA() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback("127.0.0.2", 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

long counter(const char* machine, countType kind) {
    Machine* m = Machine::find_machine(machine, 1);
    // A machine with no record yet counts as 0, so a starting value can be taken before the first
    // datagram creates it.
    if (!m) return 0;
    long v = m->transactionCounter().getData(kind);
    // find_machine took a reference for this caller, so it is given back once the value is read.
    m->rel_ref(nullptr);
    return v;
}

class Datagrams : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/fwork-dgram-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before anything looks up a name in it.
        std::ofstream(dir_ + "/hosts") << "127.0.0.2 nodea.test nodea\n127.0.0.6 nodef.test nodef\n";
        setenv("QV_HOSTS_FILE", (dir_ + "/hosts").c_str(), 1);
        // The inbox outlives each test; entries left by an earlier one would spoil the counts.
        inbox.take();
    }
    void TearDown() override {
        // Undoes the node name a test may have set, which would otherwise carry over into the next
        // one.
        HostResolver::setLocalName(nullptr);
        unsetenv("QV_HOSTS_FILE");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
};

TEST_F(Datagrams, TransactionsReachTheirListener) {
    struct Case {
        const char* what;
        bool unix_domain;
    } cases[] = {{"UDP", false}, {"Unix-domain", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Over UDP this process is node "nodea": the listener binds its
        // address and the datagrams leave from it.
        HostResolver::setLocalName(c.unix_domain ? nullptr : "nodea");
        // Read after setLocalName, since the Unix-domain case expects the sender to be this very
        // name.
        std::string local = HostResolver::localName().data();
        std::string peer = c.unix_domain ? local : "nodea.test";
        Daemon d;
        MachineQueue* q;
        if (c.unix_domain) {
            std::string path = dir_ + "/master.dgram";
            ASSERT_EQ(d.startListener(new UnixDgramListenInfo(path.c_str())), 0);
            q = new MachineQueue(path.c_str(), SockDgram);
        } else {
            auto* li = new InetDgramListenInfo(0, "master");
            ASSERT_EQ(d.startListener(li), 0);
            ASSERT_GT(li->port(), 0);
            // The listener asked for port 0, so its real port is known only after it has started;
            // the queue is built from that.
            q = new MachineDgramQueue("master", li->port());
        }
        // Machine records last for the whole process, so the totals are compared with their values
        // from before.
        long in_before = counter(peer.c_str(), TOTAL_IN_TRANSACTIONS);
        long out_before = counter(peer.c_str(), TOTAL_OUT_TRANSACTIONS);
        LogCapture log(D_ALWAYS);
        Machine* m = Machine::get_machine(c.unix_domain ? local.c_str() : "nodea.test");
        ASSERT_EQ(q->enQueue(new Send(CMheartbeatCmd, SockDgram, 0), m), 1);
        ASSERT_EQ(q->enQueue(new Send(RESDheartbeatCmd, SockDgram, 8), m), 1);
        ASSERT_TRUE(inbox.waitCount(2));
        // The inbox shows only that both have arrived. Draining lets the sending side finish as
        // well before its counters are read.
        q->drain();
        std::vector<Seen> seen = inbox.take();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].command, CMheartbeatCmd);
        EXPECT_EQ(seen[0].route, 0x99000044u);
        EXPECT_EQ(seen[1].command, RESDheartbeatCmd);
        EXPECT_EQ(seen[1].value, 8);
        for (const Seen& s : seen) {
            EXPECT_EQ(s.from, peer);
            EXPECT_EQ(s.version, 238);
            EXPECT_FALSE(s.stream);
        }
        EXPECT_EQ(counter(peer.c_str(), TOTAL_IN_TRANSACTIONS), in_before + 2);
        EXPECT_EQ(counter(peer.c_str(), FAILED_IN_TRANSACTIONS), 0);
        EXPECT_EQ(counter(peer.c_str(), TOTAL_OUT_TRANSACTIONS), out_before + 2);
        EXPECT_EQ(counter(peer.c_str(), FAILED_OUT_TRANSACTIONS), 0);
        // Nothing else came: no end of transmission, nothing dropped.
        EXPECT_EQ(log.take(), "");
        q->rel_ref(nullptr);
    }
}

TEST_F(Datagrams, EachTransactionIsOneDatagramWithoutAnEnd) {
    // A bare socket takes the daemon's place here, so the test sees the exact bytes of each
    // datagram.
    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback("127.0.0.1", 0);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    // Fetches the port the kernel picked for the bind to port 0.
    getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
    MachineQueue* q = new MachineDgramQueue("master", ntohs(a.sin_port));
    Machine* m = Machine::get_machine("127.0.0.1");
    ASSERT_EQ(q->enQueue(new Send(RESDheartbeatCmd, SockDgram, 5), m), 1);
    ASSERT_EQ(q->enQueue(new Send(CMheartbeatCmd, SockDgram, 0), m), 1);
    q->drain();
    std::vector<Bytes> got;
    for (;;) {
        // The two are sent by now; a third would follow at once.
        pollfd p{rx, POLLIN, 0};
        // The long wait is for the two that must come, the short one for a third that must not;
        // running into it is the normal way out of the loop.
        if (poll(&p, 1, got.size() < 2 ? 20000 : 300) <= 0) break;
        // Larger than the largest UDP datagram, so nothing can be cut off unnoticed.
        Bytes b(70000);
        ssize_t n = recv(rx, b.data(), b.size(), 0);
        ASSERT_GE(n, 0);
        b.resize(static_cast<size_t>(n));
        got.push_back(b);
    }
    ASSERT_EQ(got.size(), 2u);
    // Header and body make five words, 24 bytes with the fragment word. The heartbeat below has
    // four words and so 20 bytes.
    EXPECT_EQ(got[0], record(with({194, 0x990000C2u, 238, 0}, {5})));
    EXPECT_EQ(got[1], record({68, 0x99000044u, 238, 0}));
    q->rel_ref(nullptr);
    close(rx);
}

TEST_F(Datagrams, WhatIsNotATransactionIsDroppedAndLogged) {
    HostResolver::setLocalName("nodea");
    Daemon d;
    auto* li = new InetDgramListenInfo(0, "master");
    ASSERT_EQ(d.startListener(li), 0);
    sockaddr_in to = loopback("127.0.0.2", li->port());
    int tx = udpFromNodeA();
    ASSERT_GE(tx, 0);
    auto send = [&](const Bytes& b) {
        // An empty datagram is valid in UDP: sendto then returns 0, which equals the size and
        // counts as sent.
        return sendto(tx, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(b.size());
    };
    // A good datagram first, so the sender has a record to count on.
    ASSERT_TRUE(send(record(with(header(194), {1}))));
    ASSERT_TRUE(inbox.waitCount(1));
    inbox.take();

    // Read as a fragment word, the first four bytes "QV_H" are 0x51565F48: no last-fragment bit,
    // and a length far beyond the 20 bytes that follow.
    std::string text = "QV_HB\nnot a transaction\n";
    Bytes cut_fragment = record(with(header(194), {2}));
    // Raises the low byte of the length from 20 to 28 while the datagram still holds 20 bytes
    // after it.
    cut_fragment[3] += 8;  // promises eight bytes more than it holds
    Bytes two_fragments;
    // Without the top bit this is not the last fragment. Its 8 bytes and the 12 of the record
    // appended below form the same five words as an unbroken one, with the value 3, so it must be
    // served.
    put(two_fragments, 8);  // a first fragment of two words
    put(two_fragments, 194);
    put(two_fragments, 0x990000C2u);
    two_fragments = cat(two_fragments, record({238, 0, 3}));
    struct Case {
        const char* what;
        Bytes sent;
        const char* log;  // null: served
        int value;        // what the handler saw, -2: nothing
    } cases[] = {
        {"text", Bytes(text.begin(), text.end()), "(24 bytes) from nodea.test: not one whole record", -2},
        {"an empty datagram", Bytes(), "(0 bytes) from nodea.test: not one whole record", -2},
        {"a fragment cut short", cut_fragment, "not one whole record", -2},
        {"two records", cat(record(with(header(194), {4})), record(with(header(194), {5}))), "not one whole record",
         -2},
        {"a record too short for a header", record({194, 0x990000C2u}), "no transaction header", -2},
        {"command 0", record(header(0)), "command 0 in a datagram", -2},
        {"an unserved command", record(with(header(50), {6})),
         "Received unknown command 50 (route word 0x99000032) in a datagram from nodea.test; dropped.", -2},
        {"another security method", record(with(header(194, 3), {7})), "security method 3 is not the one", -2},
        {"a body the handler cannot read", record(header(194)),
         "Transaction RESDheartbeat (194) in a datagram from nodea.test failed", -2},
        {"one record in two fragments", two_fragments, nullptr, 3},
    };
    // The markers run from 100 to 109 over the ten cases, well away from the values 1 to 7 in the
    // datagrams under test.
    int next = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        long failed_before = counter("nodea.test", FAILED_CONNECTIONS);
        long failed_in_before = counter("nodea.test", FAILED_IN_TRANSACTIONS);
        LogCapture log(D_ALWAYS);
        ASSERT_TRUE(send(c.sent));
        // One listener thread serves them in order: once the good one that
        // follows is served, the one before it is done.
        ASSERT_TRUE(send(record(with(header(194), {static_cast<uint32_t>(next)}))));
        // A dropped datagram leaves only the marker in the inbox; a served one arrives ahead of
        // it.
        ASSERT_TRUE(inbox.waitCount(c.value == -2 ? 1 : 2));
        std::vector<Seen> seen = inbox.take();
        std::string logged = log.take();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().value, next++);
        if (c.log) {
            EXPECT_EQ(seen.size(), 1u);
            EXPECT_NE(logged.find(c.log), std::string::npos) << logged;
            // Each refusal raises the sender's failed connections by exactly one, whether the
            // framing, the header or the handler was at fault.
            EXPECT_EQ(counter("nodea.test", FAILED_CONNECTIONS), failed_before + 1);
        } else {
            ASSERT_EQ(seen.size(), 2u);
            EXPECT_EQ(seen[0].value, c.value);
            EXPECT_EQ(logged, "");
            EXPECT_EQ(counter("nodea.test", FAILED_CONNECTIONS), failed_before);
        }
        // Only this case gets as far as a handler, so only it also counts as a failed inbound
        // transaction.
        bool handler_failed = std::string(c.what) == "a body the handler cannot read";
        EXPECT_EQ(counter("nodea.test", FAILED_IN_TRANSACTIONS), failed_in_before + (handler_failed ? 1 : 0));
    }
    close(tx);
}

TEST_F(Datagrams, AFailedSendReachesReInit) {
    HostResolver::setLocalName("nodea");
    Daemon d;
    auto* li = new InetDgramListenInfo(0, "master");
    ASSERT_EQ(d.startListener(li), 0);
    struct Case {
        const char* what;
        bool unix_path;
        size_t padding;
    } cases[] = {
        {"no socket at the path", true, 0},
        {"a record too big for a datagram", false, 70000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first case has no socket bound at its path. In the second the listener is there, but
        // 70000 bytes exceed what a UDP datagram can carry, so the send itself must fail.
        MachineQueue* q = c.unix_path ? new MachineQueue((dir_ + "/nobody.dgram").c_str(), SockDgram)
                                      : new MachineDgramQueue("master", li->port());
        Machine* m = Machine::get_machine("nodea.test");
        long failed_before = m->transactionCounter().getData(FAILED_OUT_TRANSACTIONS);
        Fate fate;
        ASSERT_EQ(q->enQueue(new Send(RESDheartbeatCmd, SockDgram, 9, &fate, c.padding), m), 1);
        // fate belongs to this pass of the loop, so the transaction has to be gone before the pass
        // ends.
        ASSERT_TRUE(fate.waitDeaths(1));
        // Attempts are numbered from 1, and DEQUEUE allows no second one.
        EXPECT_EQ(fate.reinit_attempts, std::vector<int>{1});
        EXPECT_EQ(m->transactionCounter().getData(FAILED_OUT_TRANSACTIONS), failed_before + 1);
        q->drain();
        EXPECT_EQ(q->queuedCount(), 0);
        q->rel_ref(nullptr);
    }
    EXPECT_TRUE(inbox.take().empty()) << "nothing of the failed ones arrived";
}

TEST_F(Datagrams, AHeartbeatWhoseDatagramFailsGoesOnceMoreOverAStream) {
    // Node "nodef" runs this master: a datagram socket and a stream listener.
    HostResolver::setLocalName("nodef");
    Daemon d;
    auto* dgram = new InetDgramListenInfo(0, "master");
    auto* stream = new InetListenInfo(0, "master");
    ASSERT_EQ(d.startListener(dgram), 0);
    ASSERT_EQ(d.startListener(stream), 0);
    // These ports are static and shared by the whole process: saved here, pointed at the test's
    // own listeners, and put back at the end.
    int saved_stream = Machine::master_stream_port, saved_dgram = Machine::master_dgram_port;
    Machine::master_stream_port = stream->port();
    Machine::master_dgram_port = dgram->port();
    Machine* m = Machine::get_machine("nodef.test");

    // Its master datagram queue delivers as datagrams.
    Fate sent;
    ASSERT_EQ(m->queueDgramMaster(new Heartbeat(SockDgram, &sent)), 1);
    ASSERT_TRUE(inbox.waitCount(1));
    // Arrival alone is not enough: once the sender is destroyed nothing writes to its fate any
    // more, and the list can be read without the lock.
    ASSERT_TRUE(sent.waitDeaths(1));
    std::vector<Seen> seen = inbox.take();
    EXPECT_EQ(seen[0].command, CMheartbeatCmd);
    EXPECT_FALSE(seen[0].stream);
    EXPECT_TRUE(sent.reinit_attempts.empty());

    // A datagram that cannot go makes exactly one stream heartbeat.
    Fate failed;
    // Only the path is dead. The transaction still belongs to m, so the stream heartbeat made from
    // it goes to the live listener above.
    MachineQueue* nowhere = new MachineQueue((dir_ + "/nobody.dgram").c_str(), SockDgram);
    ASSERT_EQ(nowhere->enQueue(new Heartbeat(SockDgram, &failed), m), 1);
    ASSERT_TRUE(inbox.waitCount(1));
    // Two deaths, the failed datagram heartbeat and its stream successor. The single entry in
    // reinit_attempts below then shows that the second did not fail.
    ASSERT_TRUE(failed.waitDeaths(2));
    seen = inbox.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].stream);
    EXPECT_EQ(seen[0].from, "nodef.test");
    EXPECT_EQ(failed.reinit_attempts, std::vector<int>{1});

    // When the stream heartbeat fails too, it is given up.
    d.wakeUpListenSockets();
    d.waitForListenSockets();
    Fate lost;
    ASSERT_EQ(nowhere->enQueue(new Heartbeat(SockDgram, &lost), m), 1);
    ASSERT_TRUE(lost.waitDeaths(2));
    // Two transactions each failed at their first attempt; a retry of one of them would show up as
    // a 2.
    EXPECT_EQ(lost.reinit_attempts, (std::vector<int>{1, 1}));
    nowhere->drain();
    nowhere->rel_ref(nullptr);
    EXPECT_TRUE(inbox.take().empty());
    Machine::master_stream_port = saved_stream;
    Machine::master_dgram_port = saved_dgram;
}

}  // namespace
