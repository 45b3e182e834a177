// The heartbeat listener on a loopback port, fed by a UDP socket of the
// test, and the update and sending threads that carry the heartbeats on to
// the central manager and the resource manager (206).
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <sstream>

#include "config/QvAdapterConfig.h"
#include "config/QvConfigReadLock.h"
#include "fwork/AllCommands.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/QvSocket.h"
#include "regmgr/HeartbeatTransactions.h"
#include "regmgr/tests/HeartbeatKit.h"
#include "standins/peer/PeerDatagram.h"

using namespace regmgrkit;

namespace {

using Bytes = std::vector<unsigned char>;

// Builds the plain text as the six bytes "QV_HB\n", the interface name and a closing null, then
// seals it with the given secret and time stamp. The secret and the stamp are parameters so that a
// test can get either one wrong.
Bytes sealedBy(const ClusterSecret& s, const std::string& names, time_t at) {
    Bytes payload = {'Q', 'V', '_', 'H', 'B', '\n'};
    payload.insert(payload.end(), names.begin(), names.end());
    payload.push_back('\0');
    Bytes out;
    EXPECT_TRUE(DatagramAuth::seal(s, payload.data(), payload.size(), at, out));
    return out;
}

// The default stamp is the real clock at the moment of each call, not fake_now. The replay window
// is checked against real time, while queued arrival times and log intervals follow the fake
// clock.
Bytes heartbeat(const std::string& names, time_t at = time(nullptr)) {
    return sealedBy(*ClusterSecret::process(), names, at);
}

Bytes text(const std::string& t) { return Bytes(t.begin(), t.end()); }

// The log lines that hold part.
size_t lines(const std::string& log, const std::string& part) {
    // A line counts once however often it holds part. Text that smuggled in a newline would show
    // up here as an additional line.
    size_t n = 0;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) n += l.find(part) != std::string::npos;
    return n;
}

// The sum of the "(N datagram[s])" counts of the lines that hold part.
long counted(const std::string& log, const std::string& part) {
    long sum = 0;
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
        if (l.find(part) == std::string::npos) continue;
        const size_t open = l.rfind(" (");
        if (open != std::string::npos) sum += std::atol(l.c_str() + open + 2);
    }
    return sum;
}

// The datagrams the listener took from 127.0.0.161, by their first byte.
std::atomic<long> junk_taken{0};
std::atomic<long> bare_taken{0};
// Counts what was really received, so a datagram the kernel lost does not upset the totals
// compared later. 0x7F0000A1 is 127.0.0.161. The test for got > 0 comes first because after an
// error neither the address nor the buffer holds anything to look at; it also leaves out empty
// datagrams.
ssize_t countingRecv(int fd, void* buf, size_t n, int flags, sockaddr* from, socklen_t* len) {
    const ssize_t got = ::recvfrom(fd, buf, n, flags, from, len);
    const auto* in = reinterpret_cast<const sockaddr_in*>(from);
    if (got > 0 && in->sin_family == AF_INET && in->sin_addr.s_addr == htonl(0x7F0000A1))
        (static_cast<const unsigned char*>(buf)[0] == 'Q' ? bare_taken : junk_taken).fetch_add(1);
    return got;
}

// The receive fails once, then the real one is back.
std::atomic<int> failures{0};
ssize_t failingRecv(int fd, void* buf, size_t n, int flags, sockaddr* from, socklen_t* len) {
    // fetch_sub gives the value before the subtraction. With failures at 1 the first call sees 1
    // and fails, the second sees 0 and receives, and later calls see negative numbers and receive
    // too.
    if (failures.fetch_sub(1) > 0) {
        errno = EIO;
        return -1;
    }
    return ::recvfrom(fd, buf, n, flags, from, len);
}

}  // namespace

// Runs the real listener thread against the test's own datagrams. Tests look at the status queue,
// the event and the log, and set fake_now to decide what arrival time the listener records.
class HeartbeatListener : public HeartbeatFixture {
protected:
    void SetUp() override {
        HeartbeatFixture::SetUp();
        ASSERT_EQ(d_->startHeartbeatListenThread(0), 0);
        // Port 0 leaves the choice to the system, so the number has to be waited for. Sending
        // before it is positive would have no destination.
        ASSERT_TRUE(eventually([&] { return d_->hb_listen_port.load() > 0; }));
        hb_port_ = d_->hb_listen_port.load();
    }
    void TearDown() override {
        // The receive function is a static of the daemon class and would outlast this test. It
        // goes back to the system's before the base class takes the daemon down.
        RegMgrDaemon::hbRecvfrom = &::recvfrom;
        HeartbeatFixture::TearDown();
    }
    size_t queued() {
        READ_LOCK(d_->hbStatusQueueLock, "test");
        const size_t n = d_->hbStatusQueue.size();
        RELEASE_LOCK(d_->hbStatusQueueLock, "test");
        return n;
    }
    // Copies and clears under one write lock, so a heartbeat that arrives meanwhile is either in
    // the result or still queued, but not lost. The status event is left as it is; a test that
    // checks it again must reset it.
    std::vector<std::pair<std::string, time_t>> takeQueue() {
        std::vector<std::pair<std::string, time_t>> out;
        WRITE_LOCK(d_->hbStatusQueueLock, "test");
        for (auto& [a, t] : d_->hbStatusQueue) out.emplace_back(a.data(), t);
        d_->hbStatusQueue.clear();
        RELEASE_LOCK(d_->hbStatusQueueLock, "test");
        return out;
    }
    void send(const Bytes& b, const char* from = "127.0.0.161") {
        ASSERT_TRUE(PeerDatagram::sendRawUdp("127.0.0.1", hb_port_, b, from, false));
    }
    // A valid heartbeat from 127.0.0.162 after b: once it is queued, b has
    // been dealt with.
    void sendAndSettle(const Bytes& b, const char* from = "127.0.0.161") {
        const size_t before = queued();
        send(b, from);
        send(heartbeat("127.0.0.162"), "127.0.0.162");
        ASSERT_TRUE(eventually([&] { return queued() > before; }));
    }
    int hb_port_ = 0;
};

TEST_F(HeartbeatListener, AValidHeartbeatIsQueuedWithItsSourceAndTime) {
    // Sealed separately from the first row's heartbeat. The same bytes with padding would be a
    // repeat of a datagram already taken and would be dropped as a replay.
    Bytes big = heartbeat("127.0.0.161");
    big.resize(200, 'x');
    struct Row {
        const char* what;
        Bytes bytes;
    } rows[] = {{"the sealed heartbeat", heartbeat("127.0.0.161")},
                {"200 bytes: what lies past the trailer is never looked at", big}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row gets its own second, so the time found in the queue must come from this row's
        // datagram.
        ++fake_now;
        send(r.bytes);
        ASSERT_TRUE(eventually([&] { return queued() == 1; }));
        const auto q = takeQueue();
        EXPECT_EQ(q[0].first, "127.0.0.161");
        EXPECT_EQ(q[0].second, fake_now);
        EXPECT_EQ(d_->hbStatusEvent.is_posted(), 1);
        // Without the reset the next row would find the event still posted by this one, and its
        // check would hold even if nothing had been posted.
        d_->hbStatusEvent.reset(0);
    }
}

TEST_F(HeartbeatListener, DatagramsThatAreNotHeartbeatsOrNotAuthenticAreDropped) {
    // 34 is the length of the text without its closing null.
    const ClusterSecret other("another cluster's secret, 32 bytes", 34);
    // Sealed once and kept, because the replay at the end needs the identical bytes twice; two
    // calls of heartbeat() would give two separate datagrams.
    Bytes once = heartbeat("127.0.0.161");
    struct Row {
        const char* what;
        Bytes bytes;
        std::string line;
    } rows[] = {
        {"too short", text("QV_HB"),
         "HB: RegMgrDaemon::adapterHeartbeatListen:: Unknown string \"QV_HB\" from 127.0.0.161 (1 datagram)\n"},
        {"other letter case", text("qv_hb\n"), "Unknown string \"qv_hb\\x0A\" from 127.0.0.161 (1 datagram)\n"},
        {"other bytes", text("abcde"), "Unknown string \"abcde\" from 127.0.0.161 (1 datagram)\n"},
        {"a quote and a backslash", text("a\"b\\c"), "Unknown string \"a\\x22b\\x5Cc\" from 127.0.0.161 (1 datagram)\n"},
        {"empty", Bytes(), "Unknown string \"\" from 127.0.0.161 (1 datagram)\n"},
        {"the bare six bytes", text("QV_HB\n"), "Datagram from 127.0.0.161 dropped: "},
        {"another cluster's secret", sealedBy(other, "127.0.0.161", time(nullptr)),
         "Datagram from 127.0.0.161 dropped: the datagram's MAC does not match the cluster secret. (1 datagram)\n"},
        {"an hour off", heartbeat("127.0.0.161", time(nullptr) - 3600),
         "Datagram from 127.0.0.161 dropped: the datagram's time stamp is outside the replay window. (1 datagram)\n"},
        {"another interface's name", heartbeat("127.0.0.163"),
         "Datagram from 127.0.0.161 dropped: the datagram names another interface (127.0.0.163). (1 datagram)\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A new interval for each row: none is held back as a repeat.
        fake_now += 30;
        LogCapture log(D_ALWAYS);
        sendAndSettle(r.bytes);
        const auto q = takeQueue();
        // The single entry is the settling heartbeat, so the row's datagram left nothing in the
        // queue.
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].first, "127.0.0.162");
        EXPECT_TRUE(has(log.take(), r.line)) << r.line;
    }
    // A replay: the first is taken, the second dropped.
    fake_now += 30;
    LogCapture log(D_ALWAYS);
    send(once);
    ASSERT_TRUE(eventually([&] { return queued() == 1; }));
    sendAndSettle(once);
    const auto q = takeQueue();
    // One entry is the first copy and the other the settling heartbeat. A replay that got through
    // would make it three.
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].first, "127.0.0.161");
    EXPECT_TRUE(
        has(log.take(), "Datagram from 127.0.0.161 dropped: the datagram was received before. (1 datagram)\n"));
}

TEST_F(HeartbeatListener, HeartbeatsKeepTheirOrderAndAnUnknownSenderIsReportedByTheUpdate) {
    // The loop advances the clock before it sends, so this is the arrival time of the first of the
    // three heartbeats. The last one arrives at first + 2, which is fake_now afterwards.
    const time_t first = fake_now + 1;
    for (int i = 0; i < 3; ++i) {
        fake_now += 1;
        send(heartbeat("127.0.0.161"));
        // Waiting after each heartbeat keeps the clock still until the listener has stamped it.
        // Otherwise two could get the same second, and the strict order checked below would not
        // hold.
        ASSERT_TRUE(eventually([&] { return queued() == static_cast<size_t>(i + 1); }));
    }
    {
        READ_LOCK(d_->hbStatusQueueLock, "test");
        time_t t = 0;
        for (auto& [a, when] : d_->hbStatusQueue) {
            EXPECT_GT(when, t);
            t = when;
        }
        RELEASE_LOCK(d_->hbStatusQueueLock, "test");
    }
    // No entry has the address: queued all the same; the update says so.
    LogCapture log(D_ALWAYS);
    // Called directly, so the update is complete when it returns and both the queue and the log
    // can be checked at once.
    d_->adapterStatusUpdateOnce();
    EXPECT_EQ(queued(), 0u);
    // One line for the three, within one interval; the two it held back
    // are told once the interval is over.
    std::string t = log.take();
    EXPECT_EQ(lines(t, "unknown interface 127.0.0.161 at "), 1u) << t;
    EXPECT_TRUE(has(t, "unknown interface 127.0.0.161 at " + std::to_string(static_cast<int>(first)) + " (1 datagram)\n"));
    // An address without an entry has no status that could change, so there is nothing to pass on
    // to the managers.
    EXPECT_TRUE(d_->statusChangeQueue.empty());
    string name;
    // This arrival 30 seconds later begins a new interval and causes two lines: the two held-back
    // heartbeats with the time of the latest, fake_now, and then itself with a count of 1.
    EXPECT_EQ(RegMgrAdapter::setAdapterHeartbeatReceived("127.0.0.161", fake_now + 30, name), nullptr);
    t = log.take();
    EXPECT_TRUE(has(t, "unknown interface 127.0.0.161 at " + std::to_string(static_cast<int>(fake_now)) +
                           " (2 datagrams)\n"))
        << t;
    EXPECT_TRUE(has(t, "unknown interface 127.0.0.161 at " + std::to_string(static_cast<int>(fake_now + 30)) +
                           " (1 datagram)\n"))
        << t;
}

TEST_F(HeartbeatListener, AFloodOfBadDatagramsLogsALineForEachSourceAndKindPerInterval) {
    RegMgrDaemon::hbRecvfrom = &countingRecv;
    // The counters have namespace scope and must start from zero here, because the sums below are
    // compared with them exactly.
    junk_taken = 0;
    bare_taken = 0;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7F0000A1);  // 127.0.0.161
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(hb_port_));
    // src has port 0, so the system picks one. What matters is the address: it is the source the
    // listener reports and the one countingRecv looks for.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // Junk that would write a line of its own if printed as it is.
    const Bytes junk = text("junk\n03/04 05:06:07 HB: forged line\r\x01");
    // It has the right first bytes but no seal, so it lands under "dropped", while junk lands
    // under "Unknown string". One source thus produces two kinds of line.
    const Bytes bare = text("QV_HB\n");
    LogCapture log(D_ALWAYS);
    for (int i = 0; i < 10000; ++i) {
        // 5000 of each kind are sent in turn. fake_now stands still meanwhile, so the whole flood
        // falls into one interval.
        const Bytes& b = i % 2 == 0 ? junk : bare;
        EXPECT_EQ(::send(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
        // Paced so that the socket's buffer does not overflow.
        if (i % 100 == 99) sendAndSettle(Bytes(), "127.0.0.164");
    }
    ::close(fd);
    sendAndSettle(Bytes(), "127.0.0.164");
    std::string t = log.take();
    // The control bytes of junk are expected in their written form, \x0A, \x0D and \x01, so the
    // newline cannot begin a log line.
    const std::string unknown = "Unknown string \"junk\\x0A03/04 05:06:07 HB: forged line\\x0D\\x01\" from 127.0.0.161 (";
    const std::string dropped = "Datagram from 127.0.0.161 dropped: ";
    EXPECT_EQ(lines(t, unknown), 1u);
    EXPECT_EQ(lines(t, dropped), 1u);
    // The forged text stays inside the one line that quotes it.
    EXPECT_EQ(lines(t, "forged"), 1u);
    // The other source has its own line, with its own count.
    EXPECT_EQ(lines(t, "Unknown string \"\" from 127.0.0.164 ("), 1u);
    EXPECT_GT(junk_taken.load(), 0);
    EXPECT_GT(bare_taken.load(), 0);
    // An interval later the held-back datagrams are told in one line each,
    // and every datagram taken is counted once.
    d_->takeHeartbeat(junk.data(), static_cast<int>(junk.size()), "127.0.0.161", fake_now + 30);
    t += log.take();
    // The three lines are the first datagram, the summary of those held back, and the new one. The
    // other kind got no new datagram and so has two.
    EXPECT_EQ(lines(t, unknown), 3u) << t;
    EXPECT_EQ(lines(t, dropped), 2u) << t;
    // If 5000 were taken, the lines say 1, 4999 and 1, which is 5001: the extra one is the
    // datagram handed over directly.
    EXPECT_EQ(counted(t, unknown), junk_taken.load() + 1);
    EXPECT_EQ(counted(t, dropped), bare_taken.load());
    // The table kept no entry of the old interval.
    WRITE_LOCK(d_->hb_noise_lock, "test");
    EXPECT_EQ(d_->hb_noise.size(), 1u);
    RELEASE_LOCK(d_->hb_noise_lock, "test");
}

TEST_F(HeartbeatListener, AFailedReceiveOpensANewSocket) {
    LogCapture log(D_ALWAYS);
    // Set before the function is switched, so the first receive through failingRecv already finds
    // a failure to give.
    failures = 1;
    RegMgrDaemon::hbRecvfrom = &failingRecv;
    send(heartbeat("127.0.0.161"));
    // 5 is the value of EIO on Linux, the error failingRecv sets.
    ASSERT_TRUE(eventually([&] { return has(log.text(), "returned error. errno=5\n"); }));
    EXPECT_TRUE(has(log.text(), "recvfrom() on " + std::to_string(hb_port_)));
    // The datagram that met the failure is lost; the new socket takes the next.
    // Sent until the new socket is bound.
    ASSERT_TRUE(eventually([&] {
        // The queue is looked at before sending, so the sending ends once a heartbeat has got
        // through. Each attempt seals a new one; a repeated datagram could be refused as a replay.
        if (queued() > 0) return true;
        send(heartbeat("127.0.0.161"));
        return false;
    }));
}

TEST_F(HeartbeatListener, AReconfigurationRunsWhileTheListenerWaitsAndAShutdownEndsIt) {
    // The listener holds no configuration lock while it waits.
    auto reconfig = std::async(std::launch::async, [] {
        Semaphore& lock = QvConfigReadLock::processLock();
        // The write lock can be had only while nobody holds the lock for reading. Taking it on
        // another thread lets the test limit the wait to 20 seconds.
        CONFIG_WRITE_LOCK(lock);
        CONFIG_RELEASE_LOCK(lock);
    });
    ASSERT_EQ(reconfig.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    LogCapture log(D_ALWAYS);
    // The flag has to be up before the wake-up: a listener woken earlier would find no reason to
    // return and would wait again, and the join would hang.
    d_->shutting_down = true;
    d_->wakeUpListenSockets();
    d_->hb_thread.join();
    EXPECT_TRUE(has(log.take(),
                    "HB: RegMgrDaemon::adapterHeartbeatListen:: Returning because Regional manager is shutting down\n"));
    d_->shutting_down = false;
}

// Tests the way from queued heartbeats to the 206 reports without a listener: the heartbeats are
// put into the queue directly. Two peers play the resource manager and the central manager, and
// rgs1 is watched on three interfaces so that several changes fall on one machine.
class HeartbeatReports : public HeartbeatFixture {
protected:
    void SetUp() override {
        HeartbeatFixture::SetUp();
        cm_port_ = cm_.listenTcp("127.0.0.165");
        ASSERT_GT(cm_port_, 0);
        rm_.on(SendHeartbeatStatusCmd, [](Exchange& x) { x.answer(1); });
        cm_.on(SendHeartbeatStatusCmd, [](Exchange& x) { x.answer(1); });
        d_->setNegotiatorQueue(new MachineStreamQueue("cm", cm_port_, AfInet, MachineQueue::QV_TOL),
                               Machine::get_machine("rgrm2"));
        watch("rgs1", {adapter("eth0", "127.0.1.1"), adapter("eth1", "127.0.2.1"), adapter("eth2", "127.0.3.1")});
        watch("rgs2", {adapter("eth0", "127.0.1.2")});
    }
    void TearDown() override {
        // The threads stop first, since the sending thread may still be using the negotiator queue
        // that is removed next.
        d_->stopHeartbeatThreads();
        d_->setNegotiatorQueue(nullptr, nullptr);
        HeartbeatFixture::TearDown();
    }
    // Heartbeats as the listener queues them, all before the update thread
    // can look.
    void queue(std::vector<const char*> addresses) {
        WRITE_LOCK(d_->hbStatusQueueLock, "test");
        for (const char* a : addresses) {
            d_->hbStatusQueue.emplace_back(string(a), fake_now);
            d_->hbStatusEvent.post(0);
        }
        RELEASE_LOCK(d_->hbStatusQueueLock, "test");
    }
    // The machine names of a received 206, in order.
    static std::vector<std::string> names(const Received& r, int& n) {
        std::vector<std::string> out;
        // Stays -1 if the record cannot be decoded, so a failure is not mistaken for a report of
        // zero machines.
        n = -1;
        r.reader().read([&](QvStream& s) {
            // The report is a block of bytes with its own encoded stream inside, so it is decoded
            // twice. The inner stream gets the route flag of the record, and the block is freed
            // once the name has been copied out.
            datum d{};
            if (!s.route(&d)) return false;
            QvStream in(&d, XDR_DECODE);
            in.routeFlag(r.route);
            if (in.route(n)) {
                string name;
                // At most one name is read. The caller learns from n whether the report claims
                // more, so both have to be checked.
                if (n > 0 && in.route(name)) out.push_back(name.data());
            }
            std::free(d.dptr);
            return true;
        });
        return out;
    }
    Peer cm_;
    int cm_port_ = 0;
};

TEST_F(HeartbeatReports, OneBatchGivesAnEntryPerInterfaceAndEachMachineOnceInBothReports) {
    const size_t rm_before = count(rm_, SendHeartbeatStatusCmd);
    const size_t cm_before = count(cm_, SendHeartbeatStatusCmd);
    d_->startAdapterStatusUpdateThread();
    LogCapture log(D_DAEMON);
    queue({"127.0.1.1", "127.0.2.1", "127.0.3.1"});
    // This message comes once the batch has been worked through, so the change queue can be
    // counted after it.
    ASSERT_TRUE(eventually([&] { return has(log.text(), "Posting status change event"); }));
    EXPECT_TRUE(has(log.text(), "Heartbeat queue size is 3\n"));
    {
        WRITE_LOCK(d_->statusChangeQueueLock, "test");
        // There is one change per interface here, although all three belong to rgs1. They become
        // one name when the report is built.
        EXPECT_EQ(d_->statusChangeQueue.size(), 3u);
        RELEASE_LOCK(d_->statusChangeQueueLock, "test");
    }
    d_->sendAdapterStatusOnce();
    ASSERT_TRUE(rm_.waitForCount(rm_before + 1, SendHeartbeatStatusCmd));
    ASSERT_TRUE(cm_.waitForCount(cm_before + 1, SendHeartbeatStatusCmd));
    for (Peer* p : {&rm_, &cm_}) {
        Received r;
        for (const Received& one : p->received())
            if (one.command == SendHeartbeatStatusCmd) r = one;
        // The low part 0xCE is 206, the command; the upper part differs with the destination.
        EXPECT_EQ(r.route, p == &rm_ ? 0xBC0000CEu : 0xB30000CEu);
        int n = 0;
        EXPECT_EQ(names(r, n), std::vector<std::string>{"rgs1"});
        EXPECT_EQ(n, 1);
    }
    // An emptied queue sends nothing.
    const size_t after = count(rm_, SendHeartbeatStatusCmd);
    d_->sendAdapterStatusOnce();
    // The drain gives an unwanted report time to arrive before the count is compared.
    rmDrained();
    EXPECT_EQ(count(rm_, SendHeartbeatStatusCmd), after);
}

TEST_F(HeartbeatReports, AReportToADestinationThatFailsIsTriedThreeTimes) {
    const int base = MachineQueue::retry_base_ms.load();
    // A base of 1 ms keeps the waits between attempts short. The value is shared by all queues of
    // the process.
    MachineQueue::retry_base_ms = 1;
    cm_.on(SendHeartbeatStatusCmd, [](Exchange& x) { x.hangUp(); });
    const size_t before = count(cm_, SendHeartbeatStatusCmd);
    LogCapture log(D_DAEMON);
    queueStrStrPairs_t changes = {{"rgs1", "127.0.1.1"}};
    d_->queueNegotiator(new SendHeartbeatStatus(changes, QV_XactCM));
    const bool gone = eventually([&] { return has(log.text(), "failed (attempt 3); it is dropped.\n"); });
    // Restored before the assertion, because a failing ASSERT leaves the test at once and would
    // pass the short wait on to later tests.
    MachineQueue::retry_base_ms = base;
    ASSERT_TRUE(gone) << log.text();
    // Three is the number of attempts including the first, not the number of retries after it.
    EXPECT_EQ(count(cm_, SendHeartbeatStatusCmd), before + 3);
    EXPECT_FALSE(has(log.text(), "(attempt 3); it will be retried"));
}

TEST_F(HeartbeatReports, AReportNamesEachMachineOnceAndItsDestinationInItsFailures) {
    // rgs1 appears twice and ghost has no machine record. The four changes therefore give two
    // machines, in the order in which they first appear.
    queueStrStrPairs_t changes = {{"rgs1", "127.0.1.1"}, {"rgs2", "127.0.1.2"}, {"rgs1", "127.0.2.1"}, {"ghost", "x"}};
    struct Row {
        int kind;
        const char* name;
    } rows[] = {{QV_XactCM, "central manager"}, {QV_XactResd, "resource manager"}, {7, "invalid daemon name"}};
    for (const Row& r : rows) {
        SendHeartbeatStatus t(changes, r.kind);
        EXPECT_STREQ(t.destinationStr(), r.name);
        ASSERT_EQ(t.machines().size(), 2u);
        EXPECT_EQ(t.machines()[0]->name(), "rgs1");
        EXPECT_EQ(t.machines()[1]->name(), "rgs2");
    }
}

TEST_F(HeartbeatReports, AnOwnInterfaceDownIsMailedOncePerEpisode) {
    QvMachine* own = rec("rgm");
    auto* lo = new QvAdapter("lo");
    lo->setInterfaceName("lo");
    own->addAdapter(lo);
    // The system's interface gives what the stanza left out.
    EXPECT_EQ(QvAdapterConfig::buildLocalAdapters(own, AfInet), 1);
    EXPECT_EQ(std::string(lo->interfaceAddressIpv4().data()), "127.0.0.1");
    EXPECT_EQ(std::string(lo->interfaceNetmaskIpv4().data()), "255.0.0.0");
    // The system has no interface of this name, so the check finds it down for as long as it is
    // listed.
    own->addAdapter(adapter("qvgone0", "127.0.7.1"));
    struct Row {
        const char* what;
        time_t advance;
        bool listed;  // qvgone0 among the own adapters
        size_t mails;
        const char* line;
    } rows[] = {
        {"first check", 0, true, 1, "The region manager interface qvgone0 with IP address 127.0.7.1 connected to subnet 127.0.7.0 is down.\n"},
        {"within the interval: no check", 1, true, 1, nullptr},
        {"still down", 30, true, 1, nullptr},
        {"gone from the list", 30, false, 1, "Region manager adapter qvgone0 has been Up now.\n"},
        {"down again", 30, true, 2, nullptr},
    };
    // With the last check at 0 the first row is due at once, although it does not advance the
    // clock.
    d_->local_down_adapters_check = 0;
    const size_t before = mails().size();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The advances add up: the rows run at 0, 1, 31, 61 and 91 seconds. At 1 second no check
        // is due; from then on each row lies 30 seconds after the previous one.
        fake_now += r.advance;
        QvAdapter* gone = machineAdapter("rgm", "qvgone0");
        if (!r.listed && gone != nullptr) {
            QvAdapterList::cursor_t c = nullptr;
            // Taking the adapter off the list ends the episode, since the check no longer finds it
            // down. Adding it again in the last row starts a new one, which brings the second
            // mail.
            own->adapterList().delete_elem(gone, c);
        } else if (r.listed && gone == nullptr) {
            own->addAdapter(adapter("qvgone0", "127.0.7.1"));
        }
        LogCapture log(D_ALWAYS | D_DAEMON);
        d_->sendAdapterStatusOnce();
        // mails is a running total since before the loop, so an unchanged number means that the
        // row sent none.
        EXPECT_EQ(mails().size(), before + r.mails);
        if (r.line != nullptr) {
            EXPECT_TRUE(has(log.take(), r.line)) << r.line;
        }
    }
}
