// A start order for a step with suspended machines: answered at once, the
// machines woken through the resource manager, the start going on or being
// rejected by its answer; other work goes on during the wait.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "RecordingDaemon.h"
#include "TransactionExchange.h"
#include "config/QvConfigReadLock.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/MachineQueue.h"
#include "schedd/ChgPowerStateCmdInboundTransaction.h"
#include "schedd/JobStartInboundTransaction.h"
#include "schedd/PowerStateChgOutboundTransaction.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"

using namespace scheddtest;

namespace {

constexpr const char* Cm = "pw-cm";
constexpr const char* Rm = "pw-rmgr";

// What a 258 put on the wire.
struct PowerRequest {
    int command = 0;
    // Both stay at -1 unless a ChangePowerModeCmd request was decoded that far, so a test can tell
    // a field that never came from one that was sent.
    int source = -1, state = -1;
    bool empty = false;  // an empty record came
    std::string id;
    std::vector<std::string> hosts;
};

// Stands in for both managers' queues: negotiator transactions are only noted by command number,
// resource manager ones are run and decoded on the calling thread. m guards requests, and cv tells
// waitRequest of a new one.
struct PowerDaemon : RecordingDaemon {
    Calls negotiator, rejected;
    std::mutex m;
    std::condition_variable cv;
    std::vector<PowerRequest> requests;
    int orders = 0;
    PowerDaemon() {
        setNegotiatorQueue(new MachineQueue(), Machine::get_machine(Cm));
        setResourceManagerQueue(new MachineQueue(), Machine::get_machine(Rm));
        powerCommandWait(2);
    }
    // The command number is taken first, because t is not used again once rel_ref has dropped the
    // reference.
    int queueNegotiator(OutboundTransAction* t) override {
        negotiator.add(std::to_string(t->getCommand()));
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return 1;
    }
    // Runs the request on a socket pair and reads back what it sent.
    int queueResourceManager(OutboundTransAction* t) override {
        // Held until t's last use below, the getCommand in the decoding condition.
        t->get_ref(nullptr);
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        {
            // The request is written to its end before the same thread reads it, so it has to fit
            // the socket's buffer and cannot wait for a reply.
            QvStream out(new FileDesc(sv[0]), 30);
            out.setCommonVersion(238);
            t->executeCommand(&out);
        }
        PowerRequest r;
        r.command = t->getCommand();
        QvStream in(new FileDesc(sv[1]), 30);
        in.decode();
        if (r.command == QueryMachineVersionCmd) {
            int any = 0;
            // An int that can still be decoded after the skip makes this false.
            r.empty = in.skiprecord() && !in.route(any);
        }
        string id;
        int n = 0;
        // The chain decodes in wire order: source, id, state, host count. It stops at the first
        // failure, which leaves id and hosts empty even if source was read.
        if (t->getCommand() == ChangePowerModeCmd && in.route(r.source) && in.route(id) && in.route(r.state) &&
            in.route(n)) {
            r.id = id.c_str();
            for (int i = 0; i < n; ++i) {
                string h;
                // A name that fails to decode is left out, so hosts can be shorter than n.
                if (in.route(h)) r.hosts.push_back(h.c_str());
            }
        }
        t->rel_ref(nullptr);
        {
            std::lock_guard<std::mutex> g(m);
            requests.push_back(r);
        }
        cv.notify_all();
        return 1;
    }
    bool waitRequest(size_t n) {
        std::unique_lock<std::mutex> g(m);
        // The predicate also covers a request that arrived before the wait began. After 30 seconds
        // the result is false, and callers assert on it before they index requests.
        return cv.wait_for(g, std::chrono::seconds(30), [&] { return requests.size() >= n; });
    }
    // Counting replaces the real start. orders is not guarded by m; the tests read it after
    // finish() has joined the transaction's thread.
    void hierarchicalJobStart(ScheddStep*, RkStep*, Vector<string>&, bool, QvMCluster*) override { ++orders; }
    void scheddRejectStep(ScheddStep* ss) override { rejected.add(ss->ssid().c_str()); }
    void startPreserveStepThread(ScheddStep*) override {}
};

// Files a one-step job with the daemon. suspended names those of its machines that must be woken
// before a start.
struct Filed {
    RkJob* job;
    RkStep* step;
    Filed(PowerDaemon& d, int number, std::vector<std::string> machines, std::vector<std::string> suspended) {
        job = makeJob(number, 1);
        job->schedulerId(string(RkDaemon::OwnSchedulerId));
        step = stepOf(job, 0);
        // Goes through the names backwards: for pw-a, pw-b it adds pw-b first, then pw-a.
        for (auto it = machines.rbegin(); it != machines.rend(); ++it)
            addMachine(step, it->c_str(), Status::STATE_IDLE)->setVersion(238);
        for (auto& s : suspended) step->suspendedMachines().insert(string(s.c_str()));
        EXPECT_EQ(0, d.insertJob(job, 0));
    }
    ~Filed() { job->rel_ref("test"); }
};

// The central manager's side of one start order: sends it, then reads the
// answers as they come (ack() blocks for the next one, -99 at the end).
struct CmConnection {
    int sv[2];
    std::unique_ptr<QvStream> client, server;
    std::thread schedd;
    CmConnection(const std::string& id, RkStep* step) {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        client.reset(new QvStream(new FileDesc(sv[0]), 30));
        server.reset(new QvStream(new FileDesc(sv[1]), 30));
        client->setCommonVersion(238);
        server->setCommonVersion(238);
        client->routeFlag(0x32000000 | JobStartCmd);
        server->routeFlag(JobStartCmd);
        client->encode();
        string sid(id.c_str());
        client->route(sid);
        step->route(*client);
        client->endofrecord(TRUE);
        // Closes only the sending direction: the server meets the end of input after this one
        // record, while answers can still come back on the same socket.
        shutdown(sv[0], SHUT_WR);
        // Started last, since the lambda uses the streams and socket set up above. The whole order
        // is already in the socket by then.
        schedd = std::thread([this] {
            // A transaction thread holds the configuration for reading.
            Semaphore& config = QvConfigReadLock::processLock();
            // Held around the whole transaction, so a configuration writer gets in during the wait
            // only if the start gives this lock up meanwhile.
            QvConfigReadLock::read(config, "test", __LINE__);
            server->decode();
            CommandDriver<JobStartInboundTransaction>::run(*server, Machine::get_machine(Cm), nullptr);
            QvConfigReadLock::release(config, "test", __LINE__);
            // Ends the answers, so that a further ack() returns -99 instead of blocking.
            shutdown(sv[1], SHUT_WR);
        });
        client->decode();
    }
    int ack() {
        int a = -99;
        if (!xdr_int(client->xdrs(), &a)) return -99;
        return a;
    }
    ~CmConnection() {
        // Locals are destroyed in reverse order, so in the tests this join comes before Filed
        // drops the job and before the daemon goes, also when an ASSERT returns early.
        if (schedd.joinable()) schedd.join();
    }
    // Call it at most once, as joining a thread twice throws. What the start did to the step and
    // the daemon is checked after this.
    void finish() { schedd.join(); }
};

// The resource manager's answer 259 naming the failed hosts.
void powerAnswer(const char* id, std::vector<std::string> failed) {
    TransactionExchange x;
    x.send([&](QvStream& client) {
        // Wire order is id, count, all names, then one state per name. For a failed pw-c that is
        // the id, 1, "pw-c", 0; with no failures just the id and 0.
        string sid(id);
        client.route(sid);
        int n = static_cast<int>(failed.size());
        client.route(n);
        for (auto& h : failed) {
            string s(h.c_str());
            client.route(s);
        }
        for (size_t i = 0; i < failed.size(); ++i) {
            int state = 0;
            client.route(state);
        }
        client.endofrecord(TRUE);
    });
    x.run<ChgPowerStateCmdInboundTransaction>(Rm);
}

}  // namespace

TEST(PowerWakeUp, AnsweredAtOnceThenStartedWhenAllWake) {
    LogCapture log(D_ALWAYS | 0x20000);
    PowerDaemon d;
    Filed f(d, 301, {"pw-a", "pw-b"}, {"pw-b"});
    CmConnection cm("host.301.0", f.step);
    // Read before the wake-up answer is sent, which shows that the reply to the order does not
    // depend on it.
    EXPECT_EQ(1, cm.ack());
    ASSERT_TRUE(d.waitRequest(1));
    EXPECT_EQ(2, d.requests[0].source);
    EXPECT_EQ("host.301.0", d.requests[0].id);
    EXPECT_EQ(PowerStateChgOutboundTransaction::QVR_POWER_RESUME, d.requests[0].state);
    // pw-a is allocated too but not suspended, so the request must not name it.
    EXPECT_EQ(std::vector<std::string>{"pw-b"}, d.requests[0].hosts);
    // The answer comes while the start waits unlocked.
    powerAnswer("host.301.0", {});
    // Only the one early answer.
    EXPECT_EQ(-99, cm.ack());
    cm.finish();
    EXPECT_EQ(Step::STATE_PENDING, f.step->state());
    EXPECT_EQ(1, d.orders);
    EXPECT_EQ("", d.rejected.joined());
    EXPECT_NE(std::string::npos,
              log.text().find("JOB_START: All the nodes allocated for Step host.301.0 have been waken up, run the job."));
}

TEST(PowerWakeUp, FailedHostsOrSilenceRejectTheStepOnce) {
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "no answer" : "failed hosts");
        PowerDaemon d;
        // Keeps the silent case short, where only the end of this wait lets the start finish.
        d.powerCommandWait(1);
        const int number = silent ? 311 : 310;
        Filed f(d, number, {"pw-c"}, {"pw-c"});
        const std::string id = "host." + std::to_string(number) + ".0";
        CmConnection cm(id, f.step);
        EXPECT_EQ(1, cm.ack());
        ASSERT_TRUE(d.waitRequest(1));
        if (!silent) powerAnswer(id.c_str(), {"pw-c"});
        // The rejection goes through scheddRejectStep; the connection carries no second answer.
        EXPECT_EQ(-99, cm.ack());
        cm.finish();
        // Equality with the single id also rules out a second rejection.
        EXPECT_EQ(id, d.rejected.joined());
        EXPECT_EQ(0, d.orders);
        EXPECT_EQ(Step::STATE_IDLE, f.step->state());
        string text;
        EXPECT_NE(std::string::npos,
                  std::string(f.step->getMessages(text).c_str())
                      .find("This Job is not run, because not all the nodes allocated to Job are waken up.\n"));
    }
}

TEST(PowerWakeUp, OtherWorkGoesOnDuringTheWait) {
    PowerDaemon d;
    // A longer wait than in the other tests, so the first start is still waiting while the token,
    // the writer and the second order are tried.
    d.powerCommandWait(30);
    Filed f(d, 320, {"pw-d"}, {"pw-d"});
    CmConnection cm("host.320.0", f.step);
    EXPECT_EQ(1, cm.ack());
    ASSERT_TRUE(d.waitRequest(1));
    // The control token and a configuration writer (a SIGHUP's reread) get in.
    auto token = std::async(std::launch::async, [] {
        // Blocks for as long as another thread has control, so a start that kept it while waiting
        // would run this into the 20 second limit.
        Thread::gainControl();
        Thread::loseControl();
        return true;
    });
    ASSERT_EQ(std::future_status::ready, token.wait_for(std::chrono::seconds(20)));
    auto writer = std::async(std::launch::async, [] {
        Semaphore& config = QvConfigReadLock::processLock();
        // A writer excludes readers, so this returns only once the waiting start has let go of its
        // read lock.
        QvConfigReadLock::write(config, "test", __LINE__);
        QvConfigReadLock::release(config, "test", __LINE__);
        return true;
    });
    ASSERT_EQ(std::future_status::ready, writer.wait_for(std::chrono::seconds(20)));
    // A second start order while the first waits: not idle, the manager reset.
    {
        CmConnection again("host.320.0", f.step);
        EXPECT_EQ(-1, again.ack());
        again.finish();
    }
    EXPECT_NE(std::string::npos, d.negotiator.joined().find(std::to_string(ScheddResetCmd)));
    // Ends the first order's wait, which the refused second order must have left intact.
    powerAnswer("host.320.0", {});
    cm.finish();
    EXPECT_EQ(Step::STATE_PENDING, f.step->state());
    EXPECT_EQ(1, d.orders);
    // The second order was turned away before it could ask for the machines again.
    EXPECT_EQ(1u, d.requests.size());
}

TEST(PowerWakeUp, TheRequestIsTriedAtMostThreeTimes) {
    Vector<string> hosts(0, 5);
    hosts.insert(string("pw-e"));
    RkStep step;
    PowerStateChgOutboundTransaction t(3, PowerStateChgOutboundTransaction::QVR_POWER_RESUME, &step, hosts);
    // The argument counts the tries: after 1 and 2 the transaction stays for another, at 3 it
    // leaves the queue.
    EXPECT_EQ(OutboundTransAction::RETRY, t.reInit(1));
    EXPECT_EQ(OutboundTransAction::RETRY, t.reInit(2));
    EXPECT_EQ(OutboundTransAction::DEQUEUE, t.reInit(3));
}

TEST(VersionQuery, AnEmptyRecordToTheResourceManager) {
    PowerDaemon d;
    RkStep step;
    d.askNodesVersion(&step);
    ASSERT_TRUE(d.waitRequest(1));
    EXPECT_EQ(QueryMachineVersionCmd, d.requests[0].command);
    EXPECT_TRUE(d.requests[0].empty);
}
