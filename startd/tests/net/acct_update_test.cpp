// The accounting update (60) to a peer playing the schedd: the wire at both
// sides of the peer-version gate and of step version 220 (golden bytes that
// the schedd's decoder tests read back), each answer, which failures are
// tried again, and the periodic accounting of a running step that sends it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/MachineQueue.h"
#include "job/DispatchUsage.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "startd/AcctUpdateCommand.h"
#include "startd/Startd.h"
#include "startd/tests/StatusStep.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

#ifndef QV_GOLDEN_DIR
#error QV_GOLDEN_DIR names the directory of the golden byte files
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Sends the startd's accounting update from a HeldStatusStep to a Peer that listens at the
// schedd's address, all in one process. The fixture sets up the names, machine versions and short
// retry delays; scheddOn opens the peer and fill gives the step its content. An update then starts
// with queueAcctUpdate or send_acct_totals, and a test reads what the peer received, what was
// logged and, through settled, whether the transaction has let go of the job. Host names,
// versions, the status port and retry delays are process-wide, so SetUp and TearDown must keep one
// test from leaking into the next.
bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// Polls every 2 ms on the calling thread. The condition is tested before the deadline, so one that
// already holds returns true without a sleep; false means the limit ran out. The steady clock
// keeps a change of the wall time from shortening or stretching the wait.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// These names and the address must agree with the hosts file that SetUp writes.
constexpr const char* Local = "node90";
constexpr const char* Schedd = "schedd91";
constexpr const char* ScheddAddress = "127.0.0.91";
constexpr time_t Dispatch = 1700000300;

class AcctUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        Thread::init_origin_thread();
        char tmpl[] = "/tmp/qv-acct-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        std::ofstream(root + "/hosts") << "127.0.0.90 node90\n127.0.0.91 schedd91\n";
        setenv("QV_HOSTS_FILE", (root + "/hosts").c_str(), 1);
        HostResolver::setLocalName(Local);
        // The retry delays are process-wide, so the old values are kept for TearDown. With 5 and
        // 20 ms the repeated sends of a test end long before the 20 s limit of waitFor.
        saved_base = MachineQueue::retry_base_ms.load();
        saved_max = MachineQueue::retry_max_ms.load();
        MachineQueue::retry_base_ms = 5;
        MachineQueue::retry_max_ms = 20;
        // 238 lies above both gates (232 for the peer, 220 for the step). The wire test lowers
        // these versions and leaves them lowered, so they have to be set afresh for each test.
        QvMachine::get_machine(Local)->setVersion(238);
        QvMachine::get_machine(Schedd)->setVersion(238);
    }
    void TearDown() override {
        QvMachine::schedd_status_port = -1;
        MachineQueue::retry_base_ms = saved_base;
        MachineQueue::retry_max_ms = saved_max;
        HostResolver::setLocalName(nullptr);
        unsetenv("QV_HOSTS_FILE");
        fs::remove_all(root);
    }
    // The schedd machine's status queue keeps the port it was made with.
    static int scheddPort() {
        // The first call lets a probe listen on a port, closes it and remembers the number; later
        // calls return that number without probing. Each new peer therefore listens on the same
        // port, and the one before it must be gone by then, which is why the looping tests declare
        // their peer inside the loop body.
        static int port = [] {
            Peer probe;
            int n = probe.listenTcp(ScheddAddress);
            probe.stop();
            return n;
        }();
        return port;
    }
    // Must run before an update is queued, as it also points the status port at the peer. Callers
    // check that the result is above 0 before they go on.
    int scheddOn(Peer& p) {
        int n = p.listenTcp(ScheddAddress, scheddPort());
        QvMachine::schedd_status_port = n;
        return n;
    }
    // A queued transaction holds the job too. When the count is back to 1, only the test's own
    // reference is left and the transaction has finished, whether it succeeded or gave up.
    static bool settled(HeldStatusStep& h) {
        return waitFor([&] { return h.job->display_ref() == 1; });
    }
    // This machine's status of the step, with a dispatch usage of fixed
    // content shared with the step.
    static void fill(HeldStatusStep& h, Status::state_code state) {
        h.st().state(state);
        auto* du = new DispatchUsage;
        du->dispatchTime(Dispatch);
        // The step's total has 11 seconds of user time and the event below has 1, so a decoder
        // that took one for the other would fail the check for 11 in the wire test.
        du->stepRusage().usage().ru_utime = {11, 5};
        du->starterRusage().usage().ru_stime = {2, 7};
        du->addEvent(1, string("started"), Dispatch)->stepRusage().usage().ru_utime.tv_sec = 1;
        h.st().dispatchUsage(du);
        h.step->dispatchUsage(du);
        h.step->real_acct_update = true;
    }

    // Constructed with the fixture, thus before SetUp has written the hosts file or set the local
    // name.
    Startd d{1};
    std::string root;
    int saved_base = 0, saved_max = 0;
};

// A file that cannot be opened gives an empty vector, not an error, so a missing golden file shows
// up as a failed comparison.
std::vector<unsigned char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST_F(AcctUpdateTest, WireAtBothGatesMatchesItsGoldenFiles) {
    struct Case {
        // One value on either side of each gate, in all four pairings. The step version is not a
        // property of the step here: it is set as the version of the local machine.
        int peer_version, step_version;
    } cases[] = {{232, 219}, {232, 220}, {233, 219}, {233, 220}};
    for (const Case& c : cases) {
        const std::string tag = "peer" + std::to_string(c.peer_version) + "_step" + std::to_string(c.step_version);
        SCOPED_TRACE(tag);
        Peer schedd;
        schedd.on(AcctUpdateCmd, [](Exchange& x) { x.answer(1); });
        ASSERT_GT(scheddOn(schedd), 0);
        QvMachine::get_machine(Schedd)->setVersion(c.peer_version);
        QvMachine::get_machine(Local)->setVersion(c.step_version);
        // The id is part of the body, so it belongs to the golden bytes: versions 232 and 219 give
        // acctgold.232219.0. Changing its form means writing all four files again.
        const std::string id = "acctgold." + std::to_string(c.peer_version) + std::to_string(c.step_version) + ".0";
        HeldStatusStep h(id.c_str(), Local, Schedd);
        fill(h, Status::STATE_RUNNING);
        {
            LogCapture log(0x100000ULL);
            h.step->queueAcctUpdate(QvMachine::get_machine(Schedd));
            auto got = schedd.next(AcctUpdateCmd);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->route, 0x4200003Cu);
            BodyReader b = got->reader();
            EXPECT_EQ(b.readString(), id);
            // A peer at 232 or below gets no version number. Reading one regardless would eat the
            // first bytes of the status and shift everything after it.
            if (c.peer_version > 232) {
                EXPECT_EQ(b.readInt(), c.step_version);
            }
            Status sent;
            // The step version alone picks the form of the status: 220 and up goes through
            // routeFastPath, 219 through the generic element decoder. That decoder takes its
            // pointer by reference, hence the local e.
            ASSERT_TRUE(b.read([&](QvStream& s) {
                if (c.step_version >= 220) return sent.routeFastPath(s) != 0;
                Element* e = &sent;
                return Element::route_decode(s, e) != 0;
            }));
            // Reaching the end matters as much as the values: a surplus field after the status
            // would pass every other read.
            EXPECT_TRUE(b.ok() && b.atEnd());
            EXPECT_EQ(sent.state(), Status::STATE_RUNNING);
            ASSERT_NE(sent.dispatchUsage(), nullptr);
            EXPECT_EQ(sent.dispatchUsage()->stepRusage().usage().ru_utime.tv_sec, 11);
            const std::string path = std::string(QV_GOLDEN_DIR) + "/startd_acct_60_" + tag + ".bin";
            // Only the exact value 1 rewrites the file. The comparison below then reads back what
            // was just written, so it is a real check only in a run without the variable.
            if (const char* w = std::getenv("QV_GOLDEN_WRITE"); w != nullptr && std::string(w) == "1") {
                std::ofstream(path, std::ios::binary)
                    .write(reinterpret_cast<const char*>(got->body.data()),
                           static_cast<std::streamsize>(got->body.size()));
            }
            EXPECT_EQ(got->body, readFile(path)) << path;
            // The body arrives before the answer goes back, so the log line about the
            // acknowledgement may not exist yet. Waiting for the transaction to end comes first.
            EXPECT_TRUE(settled(h));
            EXPECT_TRUE(has(log.take(), "ACCT_SEND: sent to schedd for " + id + "; acknowledgement received.\n"));
        }
    }
}

TEST_F(AcctUpdateTest, AnswersAndRetries) {
    struct Case {
        const char* what;
        Status::state_code state;
        int failures;  // connections hung up before the answer
        int answer;
        // How many updates the peer counts in the end. A running step is not sent again after a
        // hang-up, so one failure still gives 1; a completed step goes on until it is answered, so
        // two failures give 3.
        size_t received;
        const char* log;
    } cases[] = {
        {"unknown step", Status::STATE_RUNNING, 0, -1, 1, "ACCT_SEND: Schedd(schedd91) does not recognize step(r.1.0).\n"},
        {"running, fails once", Status::STATE_RUNNING, 1, 1, 1,
         "ACCT_SEND: Error receiving acknowledgement for step r.1.0.\n"},
        {"terminated, fails twice", Status::STATE_COMPLETED, 2, 1, 3,
         "ACCT_SEND: sent to schedd for r.1.0; acknowledgement received.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer schedd;
        std::atomic<int> seen{0};
        schedd.on(AcctUpdateCmd, [&](Exchange& x) {
            // With failures at 2 the counter reads 0 and 1 for the connections that are hung up,
            // and 2 for the one that is answered.
            if (seen++ < c.failures) {
                x.hangUp();
                return;
            }
            x.answer(c.answer);
        });
        ASSERT_GT(scheddOn(schedd), 0);
        HeldStatusStep h("r.1.0", Local, Schedd);
        fill(h, c.state);
        LogCapture log(D_ALWAYS | 0x100000ULL);
        h.step->queueAcctUpdate(QvMachine::get_machine(Schedd));
        ASSERT_TRUE(schedd.waitForCount(c.received, AcctUpdateCmd));
        // The transaction is gone once the step's job has only our reference.
        EXPECT_TRUE(settled(h));
        // The wait above ends as soon as the count is reached. Checking again after the
        // transaction has gone proves that no further attempt followed.
        EXPECT_EQ(schedd.received().size(), c.received);
        EXPECT_TRUE(has(log.take(), c.log));
    }
}

TEST_F(AcctUpdateTest, WhichFailuresAreTriedAgain) {
    struct Case {
        Status::state_code state;
        bool with_status, shutting_down;
        int want;
    } cases[] = {
        {Status::STATE_RUNNING, true, false, OutboundTransAction::DEQUEUE},
        {Status::STATE_COMPLETED, true, false, OutboundTransAction::RETRY},
        {Status::STATE_REMOVED, true, false, OutboundTransAction::RETRY},
        {Status::STATE_COMPLETED, true, true, OutboundTransAction::DEQUEUE},
        {Status::STATE_COMPLETED, false, false, OutboundTransAction::DEQUEUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(Status::stateName(c.state)) + (c.with_status ? "" : " no status") +
                     (c.shutting_down ? " shutting down" : ""));
        HeldStatusStep h("q.1.0", Local, Schedd);
        fill(h, c.state);
        // Never queued, so reInit can be asked directly what it would do after a failed attempt,
        // and the test itself deletes the command.
        auto* t = new AcctUpdateCommand(h.step);
        if (!c.with_status) {
            // The pointer is cleared along with the delete, so that neither reInit nor the
            // command's destructor meets a freed status.
            delete t->status;
            t->status = nullptr;
        }
        // The flag sits in the fixture's startd, which all cases share, so it is put back before
        // the next one.
        d.shutting_down = c.shutting_down;
        EXPECT_EQ(t->reInit(1), c.want);
        d.shutting_down = false;
        delete t;
    }
    // A step without this machine's status makes no update: nothing is queued.
    HeldStatusStep h("q.2.0", Local, Schedd);
    h.step->real_acct_update = true;
    // Both places where a status could be found are emptied: the list of machine statuses and the
    // step's own. The reference count can then be checked at once, without waiting, because no
    // transaction was made.
    h.step->machineStatus().clearList();
    h.step->status(nullptr);
    LogCapture log(D_ALWAYS);
    h.step->queueAcctUpdate(QvMachine::get_machine(Schedd));
    EXPECT_TRUE(has(log.take(), "ACCT_SEND: Step q.2.0 cannot find status object for node90.\n"));
    EXPECT_EQ(h.job->display_ref(), 1);
}

TEST_F(AcctUpdateTest, PeriodicAccountingOfARunningStep) {
    Peer schedd;
    schedd.on(AcctUpdateCmd, [](Exchange& x) { x.answer(1); });
    ASSERT_GT(scheddOn(schedd), 0);
    struct Case {
        const char* what;
        std::function<void(HeldStatusStep&)> setup;
        // Whether an update must reach the schedd. A step inside the tree still accounts, but
        // through updateHierarchicalAcct, so its calls are not empty although nothing is sent.
        bool sends;
        std::vector<std::string> calls;
        const char* log;
    } cases[] = {
        {"no parent", [](HeldStatusStep&) {}, true, {"queueAcctUpdate"}, nullptr},
        {"top with no children",
         [](HeldStatusStep& h) {
             h.step->parentNode(string("parent92"));
             h.step->level(0);
             h.step->children(0);
         },
         true, {"queueAcctUpdate"}, nullptr},
        {"in the tree",
         [](HeldStatusStep& h) {
             h.step->parentNode(string("parent92"));
             h.step->level(1);
         },
         false, {"updateHierarchicalAcct"}, nullptr},
        {"arriving by migration",
         [](HeldStatusStep& h) {
             h.step->migrating(1);
             h.step->arrivalNode(true);
         },
         false, {}, "Migration is in progress for step p.1.0, accounting data will not be sent\n"},
        {"terminated", [](HeldStatusStep& h) { h.st().state(Status::STATE_COMPLETED); }, false, {}, nullptr},
        {"no schedd host", [](HeldStatusStep& h) { h.job->scheddHost(string("")); }, false, {},
         "ACCT_UPDATE: Job p.1.0 unable to queue status file to .\n"},
    };
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldStatusStep h("p.1.0", Local, Schedd);
        fill(h, Status::STATE_RUNNING);
        c.setup(h);
        // Drops what fill and the case's setup recorded, so the later comparison sees only calls
        // made by the accounting.
        h.step->calls();
        LogCapture log(D_ALWAYS | 0x200ULL);
        // The accounting runs with the step's read lock held by its caller. The check at the end
        // of the case makes sure that no write lock is left behind.
        h.step->lockRead(__PRETTY_FUNCTION__, __LINE__);
        h.step->send_acct_totals();
        h.step->unlock(__PRETTY_FUNCTION__, __LINE__);
        if (c.sends) ++sent;
        if (c.sends) {
            auto got = schedd.next(AcctUpdateCmd);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->reader().readString(), "p.1.0");
        }
        EXPECT_TRUE(settled(h));
        EXPECT_EQ(h.step->calls(), c.calls);
        if (c.log != nullptr) {
            EXPECT_TRUE(has(log.take(), c.log));
        }
        EXPECT_EQ(h.step->writeLockHolder(), -1);
    }
    // One peer serves all cases, so this total also catches an update from a case that should have
    // sent none. Two cases send, which makes 2.
    EXPECT_EQ(schedd.received().size(), sent);
}
