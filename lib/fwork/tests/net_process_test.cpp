// The process frame: the order of start-up, exit codes, signal routing and
// the process's queues.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fwork/Machine.h"
#include "fwork/MachineQueue.h"
#include "fwork/NetProcess.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/QvNetProcess.h"

namespace {

// Each step appends its name; a step named in fail_at fails with code 7,
// and startThreads asks to exit with code 3.
class Steps : public NetProcess {
public:
    explicit Steps(std::string fail) : fail_at(std::move(fail)) {}
    // Runs the base class's step as well unless this one is to fail. The failing case still
    // expects the name "stepper", so main must set the name without relying on the base
    // initialize.
    int initialize(int argc, char** argv) override {
        log += "initialize ";
        return fail_at == "initialize" ? 7 : NetProcess::initialize(argc, argv);
    }
    int config() override {
        log += "config ";
        return fail_at == "config" ? 7 : 0;
    }
    void set_sigs() override { log += "set_sigs "; }
    // The exit called here has to return to its caller: main hands back 3 and the test goes on to
    // its next case, which the C library's exit would not allow.
    int startThreads() override {
        log += "startThreads ";
        if (fail_at == "startThreads") return 7;
        exit(3);
        return 0;
    }
    std::string fail_at;
    std::string log;
};

TEST(NetProcess, MainRunsTheStepsInOrder) {
    struct Case {
        const char* fail_at;
        int rc;
        const char* log;
    } cases[] = {
        {"", 3, "initialize config set_sigs startThreads "},
        {"initialize", 7, "initialize "},
        {"config", 7, "initialize config "},
        {"startThreads", 7, "initialize config set_sigs startThreads "},
    };
    for (const Case& c : cases) {
        Steps p(c.fail_at);
        // A writable array, because main takes char**. The directory part is cut off, so
        // "/some/dir/stepper" gives the name "stepper".
        char name[] = "/some/dir/stepper";
        char* argv[] = {name, nullptr};
        EXPECT_EQ(p.main(1, argv), c.rc) << c.fail_at;
        EXPECT_EQ(p.log, c.log);
        EXPECT_STREQ(p.myName(), "stepper");
        EXPECT_EQ(NetProcess::theNetProcess, &p);
    }
    // Each p ends with its round of the loop, and the global pointer must not outlive the last
    // one.
    EXPECT_EQ(NetProcess::theNetProcess, nullptr);
}

TEST(NetProcess, DefaultsListenOnNothing) {
    Steps p("");
    EXPECT_EQ(p.netprocessStreamPort(), -1);
    EXPECT_EQ(p.netprocessUnixPath(), nullptr);
    EXPECT_EQ(p.netprocessUnixDgramPath(), nullptr);
    // The qualified name bypasses the override in Steps, which would ask for exit code 3, and
    // reaches the base version.
    EXPECT_EQ(p.NetProcess::startThreads(), 0);
    p.setMyEffectiveUid(42);
    EXPECT_EQ(p.myEffectiveUid(), 42u);
    EXPECT_EQ(p.processEffectiveUid(), 42u);
}

class Daemon : public QvNetProcess {
public:
    void handleSigusr1() override { ++usr1; }
    // Atomic because the test polls the count while the handler may run on another thread.
    std::atomic<int> usr1{0};
};

TEST(QvNetProcess, RegisteredSignalReachesTheObject) {
    Daemon d;
    ASSERT_EQ(d.registerSignal(SIGUSR1, &QvNetProcess::handleSigusr1), 0);
    kill(getpid(), SIGUSR1);
    // Delivery is not immediate, so this polls for up to 2000 times 5 ms, about 10 seconds, and
    // stops at the first signal counted.
    for (int i = 0; i < 2000 && d.usr1 == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(d.usr1, 1);
    EXPECT_EQ(d.registerSignal(0, &QvNetProcess::handleSigusr1), -1);
    d.registerSignal(SIGUSR1, nullptr);
}

// These are globals because a Note is gone by the time the test looks at the result, so it cannot
// hold its own counts.
std::atomic<int> ran{0}, gone{0};

// A transaction that only leaves traces: ran counts the executions and gone the destructions.
// Comparing the two tells a transaction that was dropped from one that was carried out.
class Note : public OutboundTransAction {
public:
    Note() : OutboundTransAction(22, SockStream) {}
    ~Note() override { ++gone; }
    void do_command() override { ++ran; }
};

TEST(QvNetProcess, QueuesToThePeers) {
    Daemon d;
    // Each peer has its own pair of member functions. Wrapping them in one signature lets the same
    // loop body check all four.
    struct Peer {
        const char* what;
        std::function<int(QvNetProcess&, OutboundTransAction*)> queue;
        std::function<void(QvNetProcess&, MachineQueue*, Machine*)> set;
    } peers[] = {
        {"negotiator", [](QvNetProcess& p, OutboundTransAction* t) { return p.queueNegotiator(t); },
         [](QvNetProcess& p, MachineQueue* q, Machine* m) { p.setNegotiatorQueue(q, m); }},
        {"collector", [](QvNetProcess& p, OutboundTransAction* t) { return p.queueCollector(t); },
         [](QvNetProcess& p, MachineQueue* q, Machine* m) { p.setCollectorQueue(q, m); }},
        {"resource manager", [](QvNetProcess& p, OutboundTransAction* t) { return p.queueResourceManager(t); },
         [](QvNetProcess& p, MachineQueue* q, Machine* m) { p.setResourceManagerQueue(q, m); }},
        {"region manager", [](QvNetProcess& p, OutboundTransAction* t) { return p.queueRegionalManager(t); },
         [](QvNetProcess& p, MachineQueue* q, Machine* m) { p.setRegionalManagerQueue(q, m); }},
    };
    for (const Peer& peer : peers) {
        SCOPED_TRACE(peer.what);
        ran = 0;
        gone = 0;
        // Without a queue the transaction is released at once.
        EXPECT_EQ(peer.queue(d, new Note), 0);
        // Checked without waiting: the queueing call itself has to destroy the transaction, and
        // do_command must not have run.
        EXPECT_EQ(gone, 1);
        EXPECT_EQ(ran, 0);

        auto* q = new MachineQueue();
        peer.set(d, q, Machine::get_machine("peer-of-the-process"));
        // The result tells the two paths apart: 1 when a queue took the transaction, 0 above when
        // there was none.
        EXPECT_EQ(peer.queue(d, new Note), 1);
        q->drain();
        // Waits for the second destruction, the first being the Note released without a queue.
        // Destruction comes after do_command, so once gone is 2 the count in ran is final.
        for (int k = 0; k < 2000 && gone < 2; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(ran, 1);
        EXPECT_EQ(gone, 2);
        peer.set(d, nullptr, nullptr);
    }
    EXPECT_EQ(d.transactionOrigin(), 0u);
    // The base version hands back the value it was given.
    EXPECT_EQ(d.statusUpdateAck(5, nullptr), 5);
    string from("somewhere");
    EXPECT_EQ(d.addStartdListToVerify(nullptr, from), -1);
}

}  // namespace
