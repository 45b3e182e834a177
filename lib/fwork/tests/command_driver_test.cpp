// The command driver: counting, filtering, failure, lost connections, the
// reference count of the transaction and the control token.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "fwork/CommandDriver.h"
#include "fwork/InboundTransAction.h"
#include "fwork/Machine.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"

namespace {

// Runs CommandDriver<TestInbound>::run over a socket pair and checks its result, the machine's
// counters, the transaction's lifetime and the control token. A test sets the global behaviour,
// writes a request from the peer end of a Wire and calls run. The driver makes the transaction
// itself, so TestInbound takes its orders from behaviour and reports back through observed. These
// globals outlive a test, so each test sets behaviour and clears the fields it is about to check.
enum class Behaviour { Answer, Refuse, Fail, FailKept, DropConnection };

// What the test learns of the transactions the driver made.
struct Observed {
    std::atomic<int> ran{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> control_taken{0};
    void* parm = nullptr;
    int request = 0;
    int version_slot = -2;
    Machine* machine_slot = nullptr;
};
Observed observed;
Behaviour behaviour = Behaviour::Answer;
// Set only by the FailKept case, where it stands for a reference taken in do_command; Cases has to
// give that reference back with rel_ref.
InboundTransAction* kept = nullptr;

class TestInbound : public InboundTransAction {
public:
    TestInbound(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    // Counting here shows the test when the last reference went, since the driver hands out no
    // pointer to its transaction.
    ~TestInbound() override { ++observed.destroyed; }

    int commandFilter() override { return behaviour == Behaviour::Refuse ? 1 : 0; }
    // Counts the call and then passes it on, so the base class still does its own work on the
    // token.
    void set_thread_control() override {
        ++observed.control_taken;
        InboundTransAction::set_thread_control();
    }
    // The run and the parameter are recorded before the stream is touched, so they are seen even
    // when the request cannot be read. Without a Thread object for the caller the two slots keep
    // their earlier values.
    void do_command() override {
        ++observed.ran;
        observed.parm = parm;
        if (Thread* t = Thread::getThread()) {
            observed.version_slot = t->peerVersion;
            observed.machine_slot = t->remoteMachine;
        }
        // The stream has to be set to decoding before route, which then fills request from the
        // record instead of writing it out.
        stream->decode();
        if (!stream->route(observed.request)) {
            status_ = 0;
            return;
        }
        // Refuse shares the answer branch, but commandFilter stops such a transaction before it
        // gets here. DropConnection leaves status_ alone, so only the closed stream can turn the
        // driver's result to 0.
        switch (behaviour) {
        case Behaviour::Answer:
        case Behaviour::Refuse:
            if (!send_ack(observed.request + 1)) status_ = 0;
            break;
        case Behaviour::Fail:
            status_ = 0;
            break;
        case Behaviour::FailKept:
            // Taken before do_command returns, so the driver's own release does not bring the
            // count to zero and destroyed is still 0 after run.
            get_ref("kept by the test");
            kept = this;
            status_ = 0;
            break;
        case Behaviour::DropConnection:
            stream->close();
            break;
        }
    }
};

// A connected pair: the driver's stream on one end, raw bytes on the other.
struct Wire {
    int peer = -1;
    QvStream* stream = nullptr;
    Wire() {
        int sv[2];
        // EXPECT and not ASSERT, because gtest's ASSERT macros return from the function and cannot
        // be used in a constructor.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer = sv[1];
        stream = new QvStream(new FileDesc(sv[0]), 5);
    }
    ~Wire() {
        delete stream;
        close(peer);
    }
    // Writes a four-byte head ending in the payload length 4, then v with its highest byte first.
    // For 41 the payload is 0, 0, 0, 41, and the answer, request + 1, puts 42 in the last byte of
    // the ack.
    void sendRequest(int v) {
        unsigned char rec[8] = {0x80, 0, 0, 4, static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
        ASSERT_EQ(write(peer, rec, sizeof rec), 8);
    }
};

TEST(CommandDriver, Cases) {
    struct Case {
        Behaviour behaviour;
        int result, ran, failed_in, destroyed_at_once;
        bool answer;
    } cases[] = {
        {Behaviour::Answer, 1, 1, 0, 1, true},
        // A refused transaction is counted in, not failed, and still succeeds.
        {Behaviour::Refuse, 1, 0, 0, 1, false},
        {Behaviour::Fail, 0, 1, 1, 1, false},
        // Another holder keeps a failed transaction alive past the driver.
        {Behaviour::FailKept, 0, 1, 1, 0, false},
        // Status 1, but the stream lost its connection.
        {Behaviour::DropConnection, 0, 1, 0, 1, false},
    };
    // Static, so a repeated run in one process goes on to new machine names. The checks below
    // expect a total of exactly 1, which holds only for a machine with no earlier transactions.
    static int serial = 0;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n++);
        observed.ran = 0;
        observed.destroyed = 0;
        observed.control_taken = 0;
        observed.parm = nullptr;
        behaviour = c.behaviour;
        kept = nullptr;
        string name("driver-peer-");
        name += ++serial;
        Machine* m = Machine::get_machine(name.data());
        m->setVersion(231);
        Wire w;
        // Written before run, which reads on this same thread; with no request waiting in the
        // socket the read would block.
        w.sendRequest(41);
        int parm = 0;
        LogCapture log(0x8);
        int result = CommandDriver<TestInbound>::run(*w.stream, m, &parm);
        std::string text = log.take();

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(observed.ran, c.ran);
        EXPECT_EQ(observed.control_taken, c.ran) << "the token is taken only by a transaction that starts";
        EXPECT_EQ(m->transactionCounter().getData(TOTAL_IN_TRANSACTIONS), 1);
        EXPECT_EQ(m->transactionCounter().getData(FAILED_IN_TRANSACTIONS), c.failed_in);
        EXPECT_EQ(observed.destroyed, c.destroyed_at_once);
        if (c.ran) {
            EXPECT_EQ(observed.parm, &parm);
            EXPECT_EQ(observed.version_slot, 231) << "the peer's version in the thread's slot";
            EXPECT_EQ(observed.machine_slot, m);
        }
        bool refused = c.behaviour == Behaviour::Refuse;
        EXPECT_EQ(text.find("Filter prevented transaction from executing.") != std::string::npos, refused) << text;
        if (c.answer) {
            unsigned char ack[8] = {};
            ASSERT_EQ(read(w.peer, ack, sizeof ack), 8);
            EXPECT_EQ(ack[7], 42);
        }
        // Dropping the reference kept by the test is what destroys the transaction, so destroyed
        // goes from 0 to 1 only here.
        if (kept) {
            kept->rel_ref("kept by the test");
            EXPECT_EQ(observed.destroyed, 1);
        }
    }
}

TEST(CommandDriver, TracesTheTransactionsReferences) {
    behaviour = Behaviour::Answer;
    Wire w;
    w.sendRequest(1);
    LogCapture log(D_REFCOUNT);
    CommandDriver<TestInbound>::run(*w.stream, nullptr, nullptr);
    std::string text = log.take();
    // The expected text has the form GCC gives __PRETTY_FUNCTION__ for a template. The searches go
    // around the class's qualified name and the address, which are not fixed.
    EXPECT_NE(text.find("CommandDriver<CMD>::run(QvStream&, Machine*, void*) [with CMD = "), std::string::npos) << text;
    EXPECT_NE(text.find("TestInbound"), std::string::npos) << text;
    EXPECT_NE(text.find("]: Transaction[0x"), std::string::npos) << text;
    EXPECT_NE(text.find("] reference count incremented to 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] reference count decremented to 0\n"), std::string::npos) << text;
}

TEST(CommandDriver, RunTransactionReleasesTheToken) {
    behaviour = Behaviour::Answer;
    Wire w;
    w.sendRequest(1);
    // The driver runs on another thread, so the gainControl after the join tests whether the token
    // was really given up and not merely held by the same thread.
    std::thread worker([&] { EXPECT_EQ(CommandDriver<TestInbound>::run(*w.stream, nullptr, nullptr), 1); });
    worker.join();
    // Would wait for ever if the worker had kept the token.
    Thread::gainControl();
    Thread::loseControl();
}

TEST(CommandDriver, RefusedTransactionNeitherTakesNorGivesUpTheToken) {
    behaviour = Behaviour::Refuse;
    observed.control_taken = 0;
    Wire w;
    w.sendRequest(1);
    // The worker already holds the token when the request arrives.
    std::atomic<bool> worker_released{false};
    std::atomic<int> probe_saw{-1};
    std::thread worker([&] {
        Thread::gainControl();
        EXPECT_EQ(CommandDriver<TestInbound>::run(*w.stream, nullptr, nullptr), 1);
        std::atomic<bool> probing{false};
        std::thread probe([&] {
            // Set just before asking for the token, so the worker starts its wait only when the
            // probe is about to compete for it.
            probing = true;
            Thread::gainControl();
            probe_saw = worker_released ? 1 : 0;
            Thread::loseControl();
        });
        while (!probing) std::this_thread::yield();
        // Time for the probe to take a token the driver might have let go.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Has to come before loseControl. The other way round, the probe could get the token and
        // still read false, failing a correct driver.
        worker_released = true;
        Thread::loseControl();
        probe.join();
    });
    worker.join();
    EXPECT_EQ(probe_saw, 1) << "the probe got the token before the worker gave it up";
    EXPECT_EQ(observed.control_taken, 0);
}

}  // namespace
