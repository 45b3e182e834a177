// The configuration requests to the masters' configuration service, against
// a peer playing that service on loopback, and the single-threaded queue that
// runs them on the caller's thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/MachineQueue.h"
#include "fwork/QvConfigOutboundTx.h"
#include "fwork/QvSingleNetProcess.h"
#include "fwork/StreamSecurity.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

// The eight buffers a server hands out: any bytes will do here.
std::vector<std::string> eightBuffers() {
    // Lengths run from 8 bytes for buffer 0 to 29 for buffer 7 (8 + 7 * 3), so buffers that are
    // swapped, cut or merged cannot compare equal.
    std::vector<std::string> b;
    for (int i = 0; i < 8; ++i) {
        std::string one = "buffer ";
        one += std::to_string(i);
        one.append(static_cast<size_t>(i) * 3, 'x');
        b.push_back(one);
    }
    return b;
}

Outgoing::Encoder buffersOf(std::vector<std::string> bufs) {
    // The encoder holds its own copy of the strings, because it may run long after the caller's
    // vector is gone.
    return [bufs](QvStream& s) {
        for (const std::string& b : bufs) {
            datum d;
            // The datum only borrows the bytes of b for the length of the route call; nothing here
            // frees them.
            d.dptr = const_cast<char*>(b.data());
            d.dsize = static_cast<int>(b.size());
            if (!s.route(&d)) return false;
        }
        return true;
    };
}

std::vector<std::string> texts(SimpleVector<datum>& list) {
    std::vector<std::string> out;
    // The length comes from dsize, as the bytes need not end in a zero: the entries made by hand
    // in the tests below have none.
    for (int i = 0; i < list.size(); ++i) out.emplace_back(list[i].dptr ? list[i].dptr : "", list[i].dsize);
    return out;
}

// Configuration servers by name: a and b are served by peers, c and d by
// nothing (their port is closed there).
class ConfigServers : public testing::Test {
protected:
    // Every server has a loopback address of its own, since fetch takes a single port for all of
    // them and the address is what tells them apart.
    void SetUp() override {
        char dir[] = "/tmp/fwork-cfgtx-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        const std::string hosts = dir_ + "/hosts";
        std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.81 cfga\n127.0.0.82 cfgb\n127.0.0.83 cfgc\n"
                                "127.0.0.84 cfgd\n";
        // Kept only if it was set; an empty saved_hosts_ makes TearDown remove the variable again.
        if (const char* h = std::getenv("QV_HOSTS_FILE")) saved_hosts_ = h;
        setenv("QV_HOSTS_FILE", hosts.c_str(), 1);
        saved_base_ = MachineQueue::retry_base_ms;
        // With the usual base the retrying tests would spend their time waiting between attempts.
        MachineQueue::retry_base_ms = 1;
        ASSERT_EQ(StreamSecurity::setupDaemon(), 0);
        port_ = a_.listenTcp("127.0.0.81");
        ASSERT_GT(port_, 0);
        // The second peer has to get the very port the kernel chose for the first, or a request
        // could not move from cfga to cfgb. Nothing listens on that port at the addresses of cfgc
        // and cfgd.
        ASSERT_EQ(b_.listenTcp("127.0.0.82", port_), port_);
    }
    void TearDown() override {
        a_.stop();
        b_.stop();
        StreamSecurity::reset();
        MachineQueue::retry_base_ms = saved_base_;
        if (saved_hosts_.empty())
            unsetenv("QV_HOSTS_FILE");
        else
            setenv("QV_HOSTS_FILE", saved_hosts_.c_str(), 1);
        // With an error code, remove_all reports a failure there instead of throwing out of
        // TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    static void serveBuffers(Peer& p, std::vector<std::string> bufs) {
        p.on(RawCfgCmd, [bufs](Exchange& x) {
            // A good answer is a zero status, the number of buffers, then the buffers themselves;
            // the cases further down each break one of these parts.
            x.reply(Outgoing::record().putInt(0).putInt(static_cast<int>(bufs.size())).put(buffersOf(bufs)));
        });
    }

    // The process is single-threaded while it lives.
    QvSingleNetProcess process_;
    // Members are destroyed in reverse order of declaration, so the peers go before process_ does.
    Peer a_, b_;
    int port_ = -1;
    // TearDown runs even when SetUp stops early, and then writes this start value back.
    int saved_base_ = 1000;
    std::string dir_, saved_hosts_;
};

TEST_F(ConfigServers, EightBuffersArriveWholeOnTheCallersThread) {
    serveBuffers(a_, eightBuffers());
    // What the list held before gives way to the new set.
    SimpleVector<datum> out(0, 5);
    // One entry of other content is in the list beforehand, so the comparison with the eight
    // buffers also fails if new ones are merely appended.
    out[0].dptr = static_cast<char*>(std::malloc(3));
    std::memcpy(out[0].dptr, "old", 3);
    out[0].dsize = 3;
    LogCapture log(D_ALWAYS | D_MACHINE);
    ASSERT_EQ(RawConfigOutboundTx::fetch({"cfga"}, port_, false, out), 0) << log.text();
    EXPECT_EQ(texts(out), eightBuffers());
    // The request reached the service with the daemon's route word and no body.
    std::optional<Received> got = a_.next(RawCfgCmd, 0);
    ASSERT_TRUE(got);
    // The low three bytes of the route word are the command number, here 0x4F or 79.
    EXPECT_EQ(got->route, 0xD900004Fu);
    EXPECT_TRUE(got->complete);
    EXPECT_TRUE(got->body.empty());
    const std::string text = log.text();
    EXPECT_NE(text.find("ConfigStats transaction sent.\n"), std::string::npos) << text;
    EXPECT_NE(text.find(": Received raw buffer from cfga.\n"), std::string::npos) << text;
    clearDatumList(out);
}

// Answers that bring no buffers: the caller's list stays as it was.
TEST_F(ConfigServers, AnswersWithoutBuffersLeaveTheListAsItWas) {
    struct Case {
        const char* name;
        Outgoing answer;
        int rc;             // of fetch
        size_t requests;    // that reached the one server
        const char* line;   // logged
    };
    // Seven good buffers serve two purposes: announced as 7 they make a wrong count, and announced
    // as 8 they put the failure at the very last buffer, after seven have been received. Even then
    // nothing of them may show up in the caller's list.
    std::vector<std::string> seven = eightBuffers();
    seven.pop_back();
    // The two results differ: 1 when the server answers properly but has no database or the wrong
    // number of buffers, -1 when it reports a failure or a buffer cannot be received. In the
    // oversized case the last buffer claims 64 bytes and 16 follow.
    const Case cases[] = {
        {"not a database source", Outgoing::record().putInt(-1), 1, 1,
         " Quarvel on cfga is not configured to use a database.\n"},
        {"seven buffers", Outgoing::record().putInt(0).putInt(7).put(buffersOf(seven)), 1, 1,
         ": cfga sent 7 raw configuration buffers, 8 were expected.\n"},
        {"no statistics", Outgoing::record().putInt(-2), -1, 1,
         " The master daemon on cfga was unable to provide configuration statistics.\n"},
        // The last buffer claims more bytes than its record holds.
        {"buffer beyond its record",
         Outgoing::record().putInt(0).putInt(8).put(buffersOf(seven)).putUInt(64).putRaw(std::vector<unsigned char>(16)),
         -1, 1, ": Error receiving raw buffer from cfga.\n"},
        // A length the stream refuses before reading a byte.
        {"buffer beyond the stream's limit",
         Outgoing::record().putInt(0).putInt(8).put(buffersOf(seven)).putUInt(0x7FFFFFF0u), -1, 1,
         ": Error receiving raw buffer from cfga.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler stays installed beyond this statement, so it captures a copy of the answer
        // and not the loop's reference.
        Outgoing answer = c.answer;
        a_.on(RawCfgCmd, [answer](Exchange& x) { x.reply(answer); });
        // The peer's list of requests grows over all the cases, so each one counts from where it
        // began.
        const size_t before = a_.received().size();
        SimpleVector<datum> out(0, 5);
        datum kept;
        kept.dptr = static_cast<char*>(std::malloc(4));
        std::memcpy(kept.dptr, "kept", 4);
        kept.dsize = 4;
        out[0] = kept;
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(RawConfigOutboundTx::fetch({"cfga"}, port_, false, out), c.rc) << log.text();
        EXPECT_EQ(texts(out), std::vector<std::string>{"kept"});
        EXPECT_TRUE(a_.waitForCount(before + c.requests, RawCfgCmd));
        // The wait above is satisfied by enough requests; this equality shows that there was no
        // further attempt after the bad answer.
        EXPECT_EQ(a_.received().size(), before + c.requests);
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
        clearDatumList(out);
    }
}

TEST_F(ConfigServers, TheNextServerServesWhenTheFirstIsDown) {
    serveBuffers(b_, eightBuffers());
    SimpleVector<datum> out(0, 5);
    // The connection to cfgc is refused, which uses up that server and moves the same request on
    // to cfgb.
    ASSERT_EQ(RawConfigOutboundTx::fetch({"cfgc", "cfgb"}, port_, false, out), 0);
    EXPECT_EQ(texts(out), eightBuffers());
    // The peer logs a request once its answer is out.
    EXPECT_TRUE(b_.waitForCount(1, RawCfgCmd));
    EXPECT_EQ(b_.received().size(), 1u);
    clearDatumList(out);
}

TEST_F(ConfigServers, NoServerAnswering) {
    SimpleVector<datum> out(0, 5);
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(RawConfigOutboundTx::fetch({"cfgc", "cfgd"}, port_, false, out), -1);
    // A fetch that fails on every server leaves an empty list empty.
    EXPECT_EQ(out.size(), 0);
    const std::string text = log.text();
    EXPECT_NE(text.find(": No server could be used to retrieve configuration data.\n"), std::string::npos) << text;
    EXPECT_NE(text.find(": No Quarvel daemon is available on the configuration hosts to provide configuration data "
                        "for this node.\n"),
              std::string::npos)
        << text;
    // No server names at all.
    EXPECT_EQ(RawConfigOutboundTx::fetch({}, port_, false, out), -1);
}

// A host registration allows five attempts; without it each server has one.
TEST_F(ConfigServers, RegistrationRaisesTheAttemptLimit) {
    // Both peers report a failure each time, so the attempts end only when the limit is reached.
    a_.on(RawCfgCmd, [](Exchange& x) { x.answer(-2); });
    b_.on(RawCfgCmd, [](Exchange& x) { x.answer(-2); });
    struct Case {
        bool register_host;
        size_t at_a, at_b;
    };
    // Without registration the limit is the number of servers, 2, so each gets one request. With
    // it the limit is 5, and taking the servers in turn (a, b, a, b, a) gives 3 and 2.
    for (const Case& c : {Case{false, 1, 1}, Case{true, 3, 2}}) {
        SCOPED_TRACE(c.register_host ? "-s" : "no -s");
        const size_t a0 = a_.received().size(), b0 = b_.received().size();
        SimpleVector<datum> out(0, 5);
        auto* t = new RawConfigOutboundTx({"cfga", "cfgb"}, out);
        // This reference keeps the transaction alive after the send is over, so that its limit and
        // attempt count can still be read. After the rel_ref below it must not be touched.
        t->get_ref(nullptr);
        EXPECT_EQ(QvConfigOutboundTx::sendToConfigServer(t, port_, c.register_host), -1);
        EXPECT_EQ(t->attemptLimit(), c.register_host ? 5 : 2);
        EXPECT_EQ(static_cast<size_t>(t->attempts()), c.at_a + c.at_b);
        t->rel_ref(nullptr);
        EXPECT_TRUE(a_.waitForCount(a0 + c.at_a, RawCfgCmd));
        EXPECT_TRUE(b_.waitForCount(b0 + c.at_b, RawCfgCmd));
        EXPECT_EQ(a_.received().size(), a0 + c.at_a);
        EXPECT_EQ(b_.received().size(), b0 + c.at_b);
    }
}

TEST_F(ConfigServers, DeregistrationReachesTheServiceWithAnEmptyBody) {
    LogCapture log(D_ALWAYS | D_MACHINE);
    // The first server named is down, so the request has to move on, and the log line must name
    // cfga, the one that took it.
    auto* t = new DeregisterHostTx({"cfgc", "cfga"});
    t->get_ref(nullptr);
    EXPECT_EQ(QvConfigOutboundTx::sendToConfigServer(t, port_, false), 0);
    t->rel_ref(nullptr);
    std::optional<Received> got = a_.next(DeregisterHostCmd);
    ASSERT_TRUE(got);
    // Again the command is in the low three bytes: 0xE0 is 224.
    EXPECT_EQ(got->route, 0xD90000E0u);
    EXPECT_TRUE(got->complete);
    EXPECT_TRUE(got->body.empty());
    EXPECT_NE(log.text().find("DeregisterHostTx transaction sent to cfga.\n"), std::string::npos) << log.text();
}

// Fails its first two attempts itself; the third reads the peer's answer.
class ThirdTimeLucky : public OutboundTransAction {
public:
    // Only a reference is kept, so the vector must outlive the transaction.
    explicit ThirdTimeLucky(std::vector<std::thread::id>& threads)
        : OutboundTransAction(PingCmd, SockStream), threads_(threads) {}
    void do_command() override {
        threads_.push_back(std::this_thread::get_id());
        // The request is completed even in the runs that then fail, which is why the peer counts
        // three requests and not one.
        stream->endofrecord(TRUE);
        // A retry runs the same object again, so the count carries over: runs 1 and 2 fail, run 3
        // goes on to read the answer.
        if (++runs_ <= 2) {
            setStatus(0);
            return;
        }
        int ack = 0;
        // Both the receive and the value must be right; ack starts at 0, so an answer that never
        // came cannot pass for 42.
        setStatus(receive_ack(ack) && ack == 42);
    }
    // Called after each failed run. It notes its thread as well, since a retry handed to another
    // thread would otherwise go unnoticed.
    int reInit(int) override {
        threads_.push_back(std::this_thread::get_id());
        return RETRY;
    }

private:
    std::vector<std::thread::id>& threads_;
    int runs_ = 0;
};

TEST_F(ConfigServers, QueuingRunsEveryAttemptOnTheCallersThread) {
    a_.on(PingCmd, [](Exchange& x) { x.answer(42); });
    std::vector<std::thread::id> threads;
    Machine* m = Machine::get_machine("cfga");
    ASSERT_EQ(m->queueTransaction(new ThirdTimeLucky(threads), "test", port_, SockStream), 1);
    // Three runs and two retries, all done before the call returned.
    ASSERT_EQ(threads.size(), 5u);
    for (std::thread::id id : threads) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_TRUE(a_.waitForCount(3, PingCmd));
}

}  // namespace
