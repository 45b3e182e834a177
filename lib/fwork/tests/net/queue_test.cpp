// Machine queues: in-process delivery, a Unix-domain peer, retries against a
// server that starts late, transactions given up, and the queue's end.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fwork/Machine.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "net/ChildProgram.h"
#include "fwork/StreamSecurity.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"

namespace {

// What the test learns of one transaction's life.
struct Track {
    std::mutex m;
    std::condition_variable cv;
    int runs = 0, reinits = 0, dequeues = 0, deaths = 0, ack = -99;
    bool had_stream = false;
    std::thread::id ran_on;

    // Waits (bounded, so a broken queue fails the test instead of hanging it)
    // until done() holds.
    template <class F>
    bool waitFor(F done, int seconds = 30) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(seconds), done);
    }
};

class Tracked : public OutboundTransAction {
public:
    Tracked(Track& t, int reinit_rc, bool ask = true, int command = 22)
        : OutboundTransAction(command, SockStream), t_(t), reinit_rc_(reinit_rc), ask_(ask) {
        origin(QV_XactSchedd);
        destination(QV_XactResd);
    }
    ~Tracked() override { note([](Track& t) { ++t.deaths; }); }

    void do_command() override {
        bool ok = true;
        int ack = -99;
        if (stream && ask_) {
            stream->encode();
            ok = stream->endofrecord(TRUE) && receive_ack(ack);
        }
        if (!ok) status_ = 0;
        note([&](Track& t) {
            ++t.runs;
            t.had_stream = stream != nullptr;
            t.ran_on = std::this_thread::get_id();
            if (ok) t.ack = ack;
        });
        if (gate) gate->get_future().wait();
    }
    int reInit(int) override {
        note([](Track& t) { ++t.reinits; });
        return reinit_rc_;
    }
    void dequeued() override {
        note([](Track& t) { ++t.dequeues; });
        OutboundTransAction::dequeued();
    }

    std::promise<void>* gate = nullptr;  // holds the transaction in do_command
    // Told when the transaction is about to take the control token.
    std::function<void()> starting;
    int remoteVersion() override {
        if (starting) starting();
        return OutboundTransAction::remoteVersion();
    }

private:
    template <class F>
    void note(F f) {
        {
            std::lock_guard<std::mutex> g(t_.m);
            f(t_);
        }
        t_.cv.notify_all();
    }
    Track& t_;
    int reinit_rc_;
    bool ask_;
};

// A machine record of its own for each use, so repeated runs start from zero.
Machine* freshMachine(const char* prefix) {
    static std::atomic<int> serial{0};
    std::string name = std::string(prefix) + "-" + std::to_string(++serial);
    return Machine::get_machine(name.c_str());
}

// A port nothing listens on (until a server is told to use it), on address.
int freePort(const char* address = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

class Queues : public testing::Test {
protected:
    void SetUp() override {
        saved_base_ = MachineQueue::retry_base_ms;
        MachineQueue::retry_base_ms = 20;
        char dir[] = "/tmp/fwork-queue-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override {
        MachineQueue::retry_base_ms = saved_base_;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    int saved_base_ = 1000;
    std::string dir_;
};

TEST_F(Queues, LocalQueueRunsItsTransactionInTheProcess) {
    MachineQueue* q = new MachineQueue();
    EXPECT_STREQ(q->identify().data(), "path ");
    Machine* m = freshMachine("local-queue-peer");
    Track track;
    ASSERT_EQ(q->enQueue(new Tracked(track, OutboundTransAction::DEQUEUE), m), 1);
    ASSERT_TRUE(track.waitFor([&] { return track.deaths == 1; }));
    q->drain();
    EXPECT_EQ(track.runs, 1);
    EXPECT_FALSE(track.had_stream);
    EXPECT_NE(track.ran_on, std::this_thread::get_id()) << "the queue's own thread runs it";
    EXPECT_EQ(track.reinits, 0);
    EXPECT_EQ(track.dequeues, 1);
    EXPECT_EQ(m->transactionCounter().getData(TOTAL_OUT_TRANSACTIONS), 1);
    EXPECT_EQ(m->transactionCounter().getData(FAILED_OUT_TRANSACTIONS), 0);
    EXPECT_EQ(q->queuedCount(), 0);
    q->rel_ref(nullptr);
}

TEST_F(Queues, UnixDomainQueueCarriesABatchOnOneConnection) {
    std::string path = dir_ + "/server.sock";
    ChildProgram server({QV_TEST_SERVER, "-u", path, "-n", "queue-node", "-v"});
    std::string line;
    ASSERT_TRUE(server.readLine(line)) << server.errorOutput();

    LogCapture log(D_REFCOUNT);
    MachineQueue* q = new MachineQueue(path.c_str(), SockStream);
    EXPECT_NE(log.take().find("MachineQueue::MachineQueue(const char*, int, SocketType, SocketFamily): Machine Queue "
                              "path  reference count incremented to 1"),
              std::string::npos)
        << "the path is still empty when the constructor traces";
    EXPECT_STREQ(q->identify().data(), ("path " + path).c_str());
    Machine* m = freshMachine("unix-queue-peer");
    Track first, second;
    std::promise<void> gate;
    auto* t1 = new Tracked(first, OutboundTransAction::DEQUEUE);
    t1->gate = &gate;
    ASSERT_EQ(q->enQueue(t1, m), 1);
    ASSERT_TRUE(first.waitFor([&] { return first.runs == 1; }));
    // The second comes while the first still runs: it travels on the same connection.
    ASSERT_EQ(q->enQueue(new Tracked(second, OutboundTransAction::DEQUEUE), m), 1);
    gate.set_value();
    ASSERT_TRUE(second.waitFor([&] { return second.deaths == 1; }));
    q->drain();
    EXPECT_EQ(first.ack, 4242);
    EXPECT_EQ(second.ack, 4242);
    EXPECT_TRUE(first.had_stream);
    EXPECT_EQ(m->transactionCounter().getData(TOTAL_CONNECTIONS), 1);
    EXPECT_EQ(m->transactionCounter().getData(TOTAL_OUT_TRANSACTIONS), 2);
    q->rel_ref(nullptr);

    EXPECT_TRUE(server.readLine(line));
    EXPECT_EQ(line.rfind("route 0x2c000016 peer queue-node uid ", 0), 0u) << line;
    EXPECT_TRUE(server.readLine(line));
    server.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(server.wait(), 0));
    std::string text = server.errorOutput();
    size_t first_end = text.find("ended by command 0.");
    EXPECT_NE(first_end, std::string::npos) << text;
    EXPECT_EQ(text.find("ended by", first_end + 1), std::string::npos) << "one connection only: " << text;
}

TEST_F(Queues, RetryReachesAServerThatStartsLate) {
    // The server is a daemon: this sender proves the cluster secret to it.
    struct DaemonLayer {
        DaemonLayer() { EXPECT_EQ(StreamSecurity::setupDaemon(), 0); }
        ~DaemonLayer() { StreamSecurity::reset(); }
    } layer;
    // The server comes up later on a port found free now: on an address of
    // its own, so that no other process's outbound connection (from
    // 127.0.0.1) takes the port in between.
    const std::string hosts = dir_ + "/hosts";
    std::ofstream(hosts) << "127.0.0.1 localhost\n127.0.0.58 qvlate\n";
    const std::string saved_hosts = std::getenv("QV_HOSTS_FILE") ? std::getenv("QV_HOSTS_FILE") : "";
    setenv("QV_HOSTS_FILE", hosts.c_str(), 1);
    int port = freePort("127.0.0.58");
    MachineQueue* q = new MachineStreamQueue("test", port, AfInet, MachineQueue::QV_TOL);
    EXPECT_STREQ(q->identify().data(), ("port " + std::to_string(port)).c_str());
    Machine* m = Machine::get_machine("127.0.0.58");
    Track track;
    ASSERT_EQ(q->enQueue(new Tracked(track, OutboundTransAction::RETRY), m), 1);
    ASSERT_TRUE(track.waitFor([&] { return track.reinits >= 2; }));
    EXPECT_EQ(track.runs, 0) << "no connection, so nothing ran";

    ChildProgram server({QV_TEST_SERVER, "-p", std::to_string(port), "-n", "qvlate", "-a", "7"});
    if (saved_hosts.empty())
        unsetenv("QV_HOSTS_FILE");
    else
        setenv("QV_HOSTS_FILE", saved_hosts.c_str(), 1);
    std::string line;
    ASSERT_TRUE(server.readLine(line)) << server.errorOutput();
    ASSERT_TRUE(track.waitFor([&] { return track.deaths == 1; }));
    EXPECT_EQ(track.runs, 1);
    EXPECT_EQ(track.ack, 7);
    EXPECT_EQ(track.dequeues, 1);
    EXPECT_GE(m->transactionCounter().getData(FAILED_CONNECTIONS), 2);
    q->drain();
    q->rel_ref(nullptr);
    server.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(server.wait(), 0));
}

TEST_F(Queues, TransactionsGivenUpLeaveTheQueue) {
    struct Case {
        int reinit_rc;
        const char* trace;
    } cases[] = {{OutboundTransAction::DEQUEUE, "dropped"}, {OutboundTransAction::REMOVE, "removed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trace);
        MachineQueue* q = new MachineStreamQueue("test", freePort(), AfInet, MachineQueue::QV_TOL);
        Machine* m = Machine::get_machine("127.0.0.1");
        Track a, b;
        LogCapture log(0x100000);
        ASSERT_EQ(q->enQueue(new Tracked(a, c.reinit_rc), m), 1);
        ASSERT_EQ(q->enQueue(new Tracked(b, c.reinit_rc), m), 1);
        // Both are tried in turn, each once.
        ASSERT_TRUE(b.waitFor([&] { return b.deaths == 1; }));
        q->drain();
        EXPECT_EQ(q->queuedCount(), 0);
        for (Track* t : {&a, &b}) {
            EXPECT_EQ(t->reinits, 1);
            EXPECT_EQ(t->runs, 0);
            EXPECT_EQ(t->dequeues, 1);
            EXPECT_EQ(t->deaths, 1);
        }
        EXPECT_NE(log.take().find(std::string("it is ") + c.trace), std::string::npos);
        q->rel_ref(nullptr);
    }
}

TEST_F(Queues, DestroyingAQueueReleasesEveryQueuedTransaction) {
    MachineQueue::retry_base_ms = 60000;  // the head waits to be retried
    for (int queued : {1, 3}) {
        SCOPED_TRACE(queued);
        MachineQueue* q = new MachineQueue((dir_ + "/nobody.sock").c_str(), SockStream);
        Machine* m = freshMachine("dead-peer");
        std::vector<Track> tracks(queued);
        for (Track& t : tracks) ASSERT_EQ(q->enQueue(new Tracked(t, OutboundTransAction::RETRY), m), 1);
        ASSERT_TRUE(tracks[0].waitFor([&] { return tracks[0].reinits == 1; }));
        EXPECT_EQ(q->queuedCount(), queued);
        q->rel_ref(nullptr);
        for (Track& t : tracks) {
            EXPECT_EQ(t.dequeues, 1);
            EXPECT_EQ(t.deaths, 1);
        }
    }
}

TEST_F(Queues, AStoppedQueueRefusesAndReleases) {
    MachineQueue* q = new MachineQueue();
    q->stop();
    Track refused, held;
    EXPECT_EQ(q->enQueue(new Tracked(refused, OutboundTransAction::DEQUEUE), nullptr), 0);
    EXPECT_EQ(refused.deaths, 1);
    // A caller that holds its own reference keeps the transaction.
    auto* keep = new Tracked(held, OutboundTransAction::DEQUEUE);
    keep->get_ref(nullptr);
    EXPECT_EQ(q->enQueue(keep, nullptr), 0);
    EXPECT_EQ(held.deaths, 0);
    keep->rel_ref(nullptr);
    EXPECT_EQ(held.deaths, 1);
    q->rel_ref(nullptr);
}

// A drained and blocked queue holds what comes until it is unblocked; a
// drain (the shutdown's) does not wait for what it holds.
TEST_F(Queues, ABlockedQueueHoldsItsTransactionsUntilUnblocked) {
    MachineQueue* q = new MachineQueue();
    Machine* m = freshMachine("blocked-peer");
    Track before, held;
    ASSERT_EQ(q->enQueue(new Tracked(before, OutboundTransAction::DEQUEUE), m), 1);
    q->drainAndBlock();
    EXPECT_EQ(before.runs, 1) << "what was queued went out first";
    EXPECT_TRUE(q->blocked());
    ASSERT_EQ(q->enQueue(new Tracked(held, OutboundTransAction::DEQUEUE), m), 1);
    EXPECT_FALSE(held.waitFor([&] { return held.runs > 0; }, 1));
    q->drain();
    EXPECT_EQ(q->queuedCount(), 1);
    q->unBlockQueue();
    ASSERT_TRUE(held.waitFor([&] { return held.deaths == 1; }));
    EXPECT_EQ(held.runs, 1);
    EXPECT_FALSE(q->blocked());
    q->rel_ref(nullptr);
}

// The last reference let go by a thread that holds the control token, while
// the queue's sender waits for that token to run its transaction: the stop
// gives the token up for its wait, so both go on.
TEST_F(Queues, ALastReleaseUnderControlLetsTheSenderFinish) {
    MachineQueue* q = new MachineQueue();
    Machine* m = freshMachine("control-peer");
    Track track;
    std::promise<void> at_token;
    std::atomic<bool> told{false};
    auto* t = new Tracked(track, OutboundTransAction::DEQUEUE);
    t->starting = [&] {
        if (!told.exchange(true)) at_token.set_value();
    };
    auto released = std::async(std::launch::async, [&] {
        Thread::gainControl();
        EXPECT_EQ(q->enQueue(t, m), 1);
        at_token.get_future().wait();
        q->rel_ref(nullptr);
        const bool still_held = Thread::hasControl();
        Thread::loseControl();
        return still_held;
    });
    if (released.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Both threads wait for each other for good: nothing can be cleaned.
        std::fprintf(stderr, "the queue's stop and its sender wait for each other\n");
        std::_Exit(1);
    }
    EXPECT_TRUE(released.get()) << "the releaser has the token back";
    EXPECT_EQ(track.deaths, 1);
}

}  // namespace
