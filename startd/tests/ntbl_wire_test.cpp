// The network-table transactions between two startds over a connected pair
// of sockets: the sender's 212 against the receiver's, at both sides'
// protocol versions and for plain and kind tables; the receiver's answers
// for an unknown step, a duplicate, a bad number and a stranger; the
// sender's holding of copies, its retries and rejections; the scale factor;
// the alert (233) and the starter's report of failed windows (92).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/QvAdapter.h"
#include "config/QvMachine.h"
#include "config/QvSwitchAdapter.h"
#include "fwork/AllCommands.h"
#include "fwork/PendingStartdTxs.h"
#include "job/Job.h"
#include "job/QvNetworkUsage.h"
#include "job/QvSwitchTable.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "startd/AlertNTBLSourcesInboundTransaction.h"
#include "startd/AlertNTBLSourcesOutboundTransaction.h"
#include "startd/NetworkTableInboundTransaction.h"
#include "startd/NetworkTableOutboundTransaction.h"
#include "startd/QvSwitchTableList.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/SwitchTableFailureInboundTransaction.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

// Sender and receiver carry the same id, as two nodes of one step do. Which of them a lookup finds
// depends on the function installed in lookupStep.
const char* kStep = "sched.example.org.9.0";

bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// A step that records what reaches it.
class WireStep : public StartdStep {
public:
    // Guards events and queued, because in exchange() the sending transaction runs on a thread of
    // its own while the receiving one runs on the test's.
    std::mutex m;
    std::vector<std::string> events;
    // Commands kept here hold a "test" reference. A test that takes one out must clear the list
    // and release the command itself, or the destructor releases it a second time.
    std::vector<NetworkTableOutboundTransaction*> queued;
    void rec(const std::string& e) {
        std::lock_guard<std::mutex> g(m);
        events.push_back(e);
    }
    void rejectJob(int code, const string& msg) override {
        rec("reject(" + std::to_string(code) + "," + msg.data() + ")");
    }
    void receiveHierarchicalNTBL(QvMachine* from, QvSwitchTable* t) override {
        // The table is turned into text and not merged. A plain table has no block, which leaves
        // the text after "block" empty; otherwise the first 8 bytes are enough to recognise the
        // filling.
        std::string block;
        if (t->ktbBlock() != nullptr) block.assign(reinterpret_cast<char*>(t->ktbBlock()), 8);
        rec(std::string("table ") + t->type_name() + " from " + from->name().data() + " entries " +
            std::to_string(t->tasksUpdated()) + " of " + std::to_string(t->totalTasks()) + " block " + block +
            " pipe " + std::to_string(t->pipeLine().totalSize()));
    }
    // Nothing is sent from here. The command is kept, so a test can look at it and then send it
    // through exchange() when it chooses.
    void queueNTBLTx(NetworkTableOutboundTransaction* cmd, StartdMachine*) override {
        cmd->get_ref("test");
        std::lock_guard<std::mutex> g(m);
        queued.push_back(cmd);
    }
    void unloadSwitchTables() override { rec("unload"); }
    void clearNetworkTableList(int migration) override { rec("clear(" + std::to_string(migration) + ")"); }
    unsigned env = 0;
    unsigned ntblEnvironment() override { return env; }
    // Empties the list as it reads it, so each call returns what has happened since the last one.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
    ~WireStep() override {
        for (auto* t : queued) t->rel_ref("test");
    }
};

// Global because lookupStep is a plain function pointer and cannot carry a fixture with it.
// SetUp() sets both and TearDown() resets them.
WireStep* the_receiver = nullptr;
WireStep* the_sender = nullptr;

// The step goes out with a reference taken on behalf of the caller. Another id gives null, which
// the receiving transaction treats as an unknown step.
StartdStep* findReceiver(const string& id) {
    if (the_receiver == nullptr || the_receiver->id() != id) return nullptr;
    StartdStep::getRef(the_receiver, "test", __LINE__);
    return the_receiver;
}

// For the tests in which the looked-up step is the one that sends, such as the alert, which has to
// find the step holding the copies.
StartdStep* findSender(const string& id) {
    if (the_sender == nullptr || the_sender->id() != id) return nullptr;
    StartdStep::getRef(the_sender, "test", __LINE__);
    return the_sender;
}

// Stands for a node on which the step has not been set up, whatever id is asked for.
StartdStep* findNone(const string&) { return nullptr; }


// One whole record as it is on the wire (its fragments with their headers).
std::vector<char> readRecord(int fd) {
    std::vector<char> out;
    // A record is a run of fragments, each with a 4-byte header. The headers are kept in the
    // result, so the bytes can be written to another socket unchanged.
    for (bool last = false; !last;) {
        unsigned char h[4];
        size_t got = 0;
        // read() may return fewer bytes than asked for, so header and body are gathered in loops.
        // If the stream ends early, what has been collected so far is returned.
        while (got < 4) {
            const ssize_t n = ::read(fd, h + got, 4 - got);
            if (n <= 0) return out;
            got += static_cast<size_t>(n);
        }
        out.insert(out.end(), h, h + 4);
        last = (h[0] & 0x80) != 0;
        // The top bit of the header marks the last fragment and the other 31 bits give the length,
        // high byte first. The header 80 00 00 04 is a last fragment of 4 bytes.
        const size_t len = (static_cast<size_t>(h[0] & 0x7f) << 24) | (static_cast<size_t>(h[1]) << 16) |
                           (static_cast<size_t>(h[2]) << 8) | h[3];
        // The offset is remembered, not a pointer, since resize() may move the buffer.
        const size_t at = out.size();
        out.resize(at + len);
        got = 0;
        while (got < len) {
            const ssize_t n = ::read(fd, out.data() + at + got, len - got);
            if (n <= 0) return out;
            got += static_cast<size_t>(n);
        }
    }
    return out;
}

// Goes on after partial writes, which a large message on a socket can cause. On an error it
// returns silently, and the caller notices through what then fails to arrive.
void writeAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// A reply record holding the int 1.
void writeAck(int fd) {
    // The first four bytes are a header, last fragment of length 4, and the other four are the
    // number 1 with its high byte first.
    const char r[8] = {'\x80', 0, 0, 4, 0, 0, 0, 1};
    writeAll(fd, r, sizeof r);
}

// False after ms milliseconds without data. poll() also reports a closed peer, so true means that
// a read would not block, not that bytes are certain.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

class Wire : public testing::Test {
protected:
    void SetUp() override {
        Thread::init_origin_thread();
        QvMachine::setCreateFunction(StartdMachine::createStartdMachine);
        sender_m = static_cast<StartdMachine*>(Machine::get_machine("wsend"));
        receiver_m = static_cast<StartdMachine*>(Machine::get_machine("wrecv"));
        stranger_m = static_cast<StartdMachine*>(Machine::get_machine("wstranger"));
        // The pointer is static and outlives the fixture, so the old value is kept and put back in
        // TearDown().
        saved_lookup = NetworkTableInboundTransaction::lookupStep;
        NetworkTableInboundTransaction::lookupStep = &findReceiver;
        // With factor 1 the block travels once. Two tests raise it to see several copies on the
        // way.
        startd.ntbl_scale_factor = 1;
        // The receiver: the root of a tree whose one child is the sender.
        receiver = newStep();
        // The size of the sequence marks follows from level, fan-out and the number of tables, so
        // these and the list of nodes must be set before initSequenceVectors() is called.
        receiver->level(0);
        receiver->children(1);
        receiver->fanout(2);
        Vector<string> list(0, 5);
        list.insert(string("wrecv"));
        list.insert(string("wsend"));
        receiver->allChildren(list);
        receiver->addChildSaveTables(new QvSwitchTableList);
        // Three tables: the sender's numbers run up to 18 here.
        auto* u = new QvNetworkUsage;
        u->setNetworkId(5);
        u->setInstances(3);
        receiver->addNetworkUsage(u);
        // Level 0, fan-out 2 and three tables give 2 x ((0 + 1) x 2 + 1) x 3 + 1 = 19 marks,
        // numbers 0 to 18.
        receiver->initSequenceVectors();
        // The sender, that child.
        sender = newStep();
        sender->level(1);
        sender->parentNode(string("wrecv"));
        sender->fanout(2);
        // The parent "wrecv" is this step's one neighbour, as no children are set.
        sender->initSequenceVectors();
        the_receiver = receiver;
        the_sender = sender;
    }
    void TearDown() override {
        // Reset before the jobs are released, so a lookup can no longer return a step that is
        // about to go.
        the_receiver = the_sender = nullptr;
        NetworkTableInboundTransaction::lookupStep = saved_lookup;
        for (Job* j : jobs) j->rel_ref("test");
    }
    WireStep* newStep() {
        auto* j = new Job;
        // The fixture's hold on the job, given back in TearDown(). The steps are reached through
        // plain pointers, so they must not be used after that.
        j->get_ref("test");
        jobs.push_back(j);
        auto* s = new WireStep;
        s->id(string(kStep));
        j->addStep(s);
        // A step at 220 keeps a copy when the target does not know it. The test of the older
        // behaviour lowers this to 219.
        s->oldestQVVersion(220);
        return s;
    }
    // A table of the kind with 4 entries of 8 tasks and a block of 'K's.
    static QvSwitchTable* table(const char* kind) {
        QvSwitchTable* t;
        if (std::strcmp(kind, "IB") == 0) t = QvSwitchTableIB::allocIBSwitchTable();
        else if (std::strcmp(kind, "IP") == 0) t = QvSwitchTableIP::allocIPSwitchTable();
        else t = new QvSwitchTable;
        // Belongs to the caller, who releases the table at the end of the test.
        t->get_ref("test");
        // Room for 8 tasks with 4 entries filled, so the two numbers in "entries 4 of 8" cannot be
        // mistaken for each other.
        t->sizeFor(8);
        t->networkId = 5;
        t->jobStepId = string(kStep);
        for (int i = 0; i < 4; ++i) {
            QvSwitchTableEntry e;
            e.task_id = i;
            e.adapter_window = 10 + i;
            e.device_driver = string("mlx");
            t->addEntry(e);
        }
        unsigned char block[QvSwitchTable::KtbBlockSize];
        // A single repeated letter makes the block easy to recognise in the recorded text,
        // "KKKKKKKK" for its first 8 bytes.
        std::memset(block, 'K', sizeof block);
        t->ktbData(block, sizeof block);
        return t;
    }
    // One 212 from the sender's side to the receiver's over a socket pair,
    // both sides at version; from names the sending machine as the receiver
    // sees it. The receiver's status.
    int exchange(NetworkTableOutboundTransaction* tx, int version, StartdMachine* from = nullptr) {
        if (from == nullptr) from = sender_m;
        // The versions are kept on the machine objects, and each side looks at the other's. The
        // third call matters when from is the stranger, whose version would otherwise stay as it
        // was.
        sender_m->setVersion(version);
        receiver_m->setVersion(version);
        from->setVersion(version);
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        QvStream out(new FileDesc(fds[0]), 10);
        QvStream in(new FileDesc(fds[1]), 10);
        tx->setMachine(receiver_m);
        // The sender writes and then waits for the reply, so it cannot share a thread with the
        // receiver that has to give it. Its status is stored for the test to read after the join.
        std::thread t([&] { sent_status = tx->executeCommand(&out); });
        NetworkTableInboundTransaction rx(in, from);
        rx.do_command();
        const int rc = rx.getStatus();
        // Status 0 means that no reply was written. Shutting the socket down ends the sender's
        // wait; without that the join below could block for good.
        if (rc == 0) ::shutdown(fds[1], SHUT_RDWR);
        t.join();
        return rc;
    }

    Startd startd{1};
    StartdMachine* sender_m = nullptr;
    StartdMachine* receiver_m = nullptr;
    StartdMachine* stranger_m = nullptr;
    WireStep* receiver = nullptr;
    WireStep* sender = nullptr;
    std::vector<Job*> jobs;
    StartdStep* (*saved_lookup)(const string&) = nullptr;
    // Starts at a value that no test expects, so a send that did not run is noticed.
    int sent_status = -9;
};

TEST_F(Wire, TablesAtEachVersionAndKind) {
    // The cases share one receiver whose marks stay from case to case, so their sequence numbers
    // have to differ.
    struct Case {
        const char* name;
        const char* kind;
        int version;
        int seqno;
        std::string arrives;
        bool marked;
    } cases[] = {
        {"IB at 220", "IB", 220, 2, "table QvSwitchTableIB from wsend entries 4 of 8 block KKKKKKKK pipe 64", true},
        {"IP at 238", "IP", 238, 3, "table QvSwitchTableIP from wsend entries 4 of 8 block KKKKKKKK pipe 64", true},
        {"plain at 220: the number goes and is read, nothing checked", "plain", 220, 4,
         "table QvSwitchTable from wsend entries 4 of 8 block  pipe -1", false},
        {"IB to a 219 peer goes plain, without number or block", "IB", 219, 5,
         "table QvSwitchTable from wsend entries 4 of 8 block  pipe -1", false},
        {"plain at 219", "plain", 219, 0, "table QvSwitchTable from wsend entries 4 of 8 block  pipe -1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QvSwitchTable* t = table(c.kind);
        auto* tx = new NetworkTableOutboundTransaction(t, sender, c.seqno);
        tx->get_ref("test");
        EXPECT_EQ(exchange(tx, c.version), 1);
        // Both ends report 1, and the ack shows in addition which answer the sender has read.
        EXPECT_EQ(sent_status, 1);
        EXPECT_EQ(tx->ack, 1);
        EXPECT_EQ(receiver->take(), std::vector<std::string>{c.arrives});
        // A kind table's number is marked: the same one again is a duplicate.
        if (c.version >= 220) {
            // This check marks the number as well. For the kind tables it finds the mark made by
            // the message and answers 1; for the plain table nothing was marked, so 4 is new and
            // the answer is 0.
            EXPECT_EQ(receiver->checkAndMarkSequence(string("wsend"), c.seqno), c.marked ? 1 : 0);
        }
        tx->rel_ref("test");
        t->rel_ref("test");
    }
}

TEST_F(Wire, ADuplicateIsDroppedAndAnsweredOne) {
    QvSwitchTable* t = table("IB");
    // Two separate transactions with the same number 2. The first marks it and the second finds it
    // marked.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto* tx = new NetworkTableOutboundTransaction(t, sender, 2);
        tx->get_ref("test");
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(exchange(tx, 220), 1);
        // The duplicate is answered like a table that was used, so the sender has no cause to send
        // it again or to keep a copy.
        EXPECT_EQ(tx->ack, 1);
        const auto got = receiver->take();
        const std::string text = log.text();
        if (round == 0) {
            EXPECT_EQ(got.size(), 1u);
        } else {
            // Nothing reached the step, although the message was read to its end and answered.
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(has(text, "WARN: the 2 network table transaction is duplicated!\n"));
            EXPECT_TRUE(has(text, "NTBL: WARN: The duplicate transaction is dropped!\n"));
        }
        tx->rel_ref("test");
    }
    t->rel_ref("test");
}

// After a migration the first table clears the step's tables, once.
TEST_F(Wire, TheFirstTableAfterAMigrationClearsTheTablesOnce) {
    // With true the call sets the request; without an argument it reads it, and at the end of the
    // test it has been used up.
    receiver->clearSwitchDataForMigration(true);
    QvSwitchTable* t = table("IB");
    // Two different numbers, because a repeated one would be dropped as a duplicate and could not
    // show that the second table leaves the data alone.
    for (int seq : {0, 1}) {
        auto* tx = new NetworkTableOutboundTransaction(t, sender, seq);
        tx->get_ref("test");
        EXPECT_EQ(exchange(tx, 220), 1);
        tx->rel_ref("test");
    }
    const auto got = receiver->take();
    // Two events for the clearing and one per table. A second clearing would make six, and the
    // order shows that the old data goes before the new table arrives.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "unload");
    EXPECT_EQ(got[1], "clear(1)");
    EXPECT_EQ(got[2].rfind("table QvSwitchTableIB", 0), 0u);
    EXPECT_EQ(got[3].rfind("table QvSwitchTableIB", 0), 0u);
    EXPECT_FALSE(receiver->clearSwitchDataForMigration());
    t->rel_ref("test");
}

TEST_F(Wire, ABadNumberRejectsAndAStrangerIsNotUsed) {
    QvSwitchTable* t = table("IB");
    // Beyond the sender's marks: rejected with the sender's name, answered 1.
    auto* tx = new NetworkTableOutboundTransaction(t, sender, 5000);
    tx->get_ref("test");
    EXPECT_EQ(exchange(tx, 220), 1);
    EXPECT_EQ(tx->ack, 1);
    // The receiver's own step is rejected, with code 28 and the name of the machine that sent the
    // number.
    EXPECT_EQ(receiver->take(), std::vector<std::string>{"reject(28,wsend)"});
    tx->rel_ref("test");
    // From a machine that is no neighbour: logged, consumed, answered 1,
    // not used and nothing rejected; plain tables alike.
    for (const char* kind : {"IB", "plain"}) {
        SCOPED_TRACE(kind);
        QvSwitchTable* s = table(kind);
        // Number 0 is within range, so it is the sending machine alone that keeps the table from
        // being used.
        auto* from_stranger = new NetworkTableOutboundTransaction(s, sender, 0);
        from_stranger->get_ref("test");
        LogCapture log(D_ALWAYS);
        // Same transaction and socket as before; the receiving side is merely told that the
        // message comes from another machine.
        EXPECT_EQ(exchange(from_stranger, 220, stranger_m), 1);
        EXPECT_EQ(from_stranger->ack, 1);
        EXPECT_TRUE(receiver->take().empty());
        EXPECT_TRUE(has(log.text(), "from wstranger, which is not a neighbour of the step, is not used"));
        from_stranger->rel_ref("test");
        s->rel_ref("test");
    }
    t->rel_ref("test");
}

TEST_F(Wire, AnUnknownStepIsAnsweredMinusOneAndTheCopyWaitsForTheAlert) {
    NetworkTableInboundTransaction::lookupStep = &findNone;
    QvSwitchTable* t = table("IB");
    // Compared at the end, when the original and the held copy must both have let the table go.
    const int refs = t->display_ref();
    auto* tx = new NetworkTableOutboundTransaction(t, sender, 1);
    tx->get_ref("test");
    {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(exchange(tx, 220), 1);
        EXPECT_TRUE(has(log.text(), std::string("NTBL: Network Table for Step ") + kStep +
                                        " , which does not exist, received from wsend.\n"));
    }
    // The exchange itself went well, hence status 1 above. The refusal is in the answer, which is
    // what makes the sender keep a copy.
    EXPECT_EQ(tx->ack, -1);
    // The sender holds a copy for the target, nothing is sent yet.
    PendingStartdTxs* p = sender->pendingTarget(receiver_m);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->txCount(), 1);
    // Sending at once would meet the same answer, so the copy stays with the pending entry until
    // the target reports.
    EXPECT_TRUE(sender->queued.empty());
    tx->rel_ref("test");
    // The target's alert: the copy goes, marked as after the notification.
    sender->markTargetReady(receiver_m);
    ASSERT_EQ(sender->queued.size(), 1u);
    NetworkTableOutboundTransaction* copy = sender->queued[0];
    // The test now owns the reference that came with the copy. Leaving the pointer in the list
    // would have the destructor release it again.
    sender->queued.clear();
    // This mark changes what a second -1 does: before the notification the table is kept for
    // later, after it the step is rejected.
    EXPECT_TRUE(copy->_target_notification_received);
    EXPECT_EQ(copy->seqno, 1);
    // Still unknown there: the step is rejected.
    EXPECT_EQ(exchange(copy, 220), 1);
    EXPECT_EQ(sender->take(),
              std::vector<std::string>{std::string("reject(28,wrecv. The remote host does not know the Job Step ") +
                                       kStep + " .\n)"});
    copy->rel_ref("test");
    // A 219 peer's -1 marks the table not sent and holds nothing.
    sender->oldestQVVersion(219);
    QvSwitchTable* plain = table("plain");
    // Set beforehand so that the reset by the -1 can be seen.
    plain->isSent(true);
    auto* old = new NetworkTableOutboundTransaction(plain, sender, 0);
    old->get_ref("test");
    EXPECT_EQ(exchange(old, 219), 1);
    EXPECT_EQ(old->ack, -1);
    EXPECT_FALSE(plain->isSent());
    // The entry from the first part is still there and has to stay empty: with the oldest version
    // at 219 no copy is made.
    EXPECT_EQ(p->txCount(), 0);
    old->rel_ref("test");
    plain->rel_ref("test");
    EXPECT_EQ(t->display_ref(), refs);
    t->rel_ref("test");
}

TEST_F(Wire, ScaleFactorThreeSendsThreeCopiesAndTheReceiverKeepsOne) {
    // The block of 64 bytes travels three times, so the pipe ends at 192 bytes while the step is
    // handed a single table.
    startd.ntbl_scale_factor = 3;
    QvSwitchTable* t = table("IB");
    auto* tx = new NetworkTableOutboundTransaction(t, sender, 0);
    tx->get_ref("test");
    EXPECT_EQ(exchange(tx, 220), 1);
    EXPECT_EQ(receiver->take(),
              std::vector<std::string>{"table QvSwitchTableIB from wsend entries 4 of 8 block KKKKKKKK pipe 192"});
    // The sender's own table was not set up: each send extends its block.
    EXPECT_FALSE(t->isKtbDataReady());
    tx->rel_ref("test");
    t->rel_ref("test");
}

TEST_F(Wire, TenAttemptsThenTheStepIsRejected) {
    NetworkTableInboundTransaction::lookupStep = &findSender;
    QvSwitchTable* t = table("IB");
    auto* tx = new NetworkTableOutboundTransaction(t, sender, 0);
    tx->get_ref("test");
    // No socket is involved here. The machine is needed because its name goes into the rejection.
    tx->setMachine(receiver_m);
    // reInit() is called directly with the number of the attempt. Attempts 1 to 9 ask for another
    // try and the tenth gives up, so the rejection must come once and not earlier.
    for (int attempt = 1; attempt <= 9; ++attempt) {
        EXPECT_EQ(tx->reInit(attempt), OutboundTransAction::RETRY);
        EXPECT_EQ(tx->retry_count, attempt);
    }
    EXPECT_TRUE(sender->take().empty());
    EXPECT_EQ(tx->reInit(10), OutboundTransAction::DEQUEUE);
    EXPECT_EQ(sender->take(), std::vector<std::string>{"reject(28,wrecv)"});
    tx->rel_ref("test");
    // A failed producer, and the shutdown, stop the retries at once.
    auto* failed = new NetworkTableOutboundTransaction(t, sender, 0);
    failed->get_ref("test");
    // Marks the table as one whose source failed while it was being read, so trying again could
    // not complete it. The count staying at 0 shows that no retry was begun.
    failed->_readError = true;
    EXPECT_EQ(failed->reInit(1), OutboundTransAction::DEQUEUE);
    EXPECT_EQ(failed->retry_count, 0);
    // Taken back so that the shutdown alone decides the next answer.
    failed->_readError = false;
    startd.shutting_down = 1;
    EXPECT_EQ(failed->reInit(1), OutboundTransAction::DEQUEUE);
    startd.shutting_down = 0;
    failed->rel_ref("test");
    t->rel_ref("test");
    // The reason a rejection with 28 gives.
    EXPECT_EQ(std::string(sender->rejectReasonText(28, string("wrecv")).data()),
              "Startd could not send Network Table to the host:wrecv");
}

// A 212 cut short after each of its items gets no reply.
TEST_F(Wire, ACutMessageGetsNoReply) {
    QvSwitchTable* t = table("IB");
    // The value is the number of items written: 0 is an empty record, 1 adds the type name, 2 the
    // sequence number and 3 the table, while the block is still lacking.
    for (int items = 0; items < 4; ++items) {
        SCOPED_TRACE(items);
        sender_m->setVersion(220);
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        {
            // The stream gets a duplicate of the descriptor, so fds[0] itself stays open for the
            // read after both streams have gone.
            QvStream out(new FileDesc(::dup(fds[0])), 10);
            QvStream in(new FileDesc(fds[1]), 10);
            out.encode();
            string name("QvSwitchTableIB");
            int seq = 0;
            if (items > 0) out.route(name);
            if (items > 1) out.route(seq);
            if (items > 2) {
                Element* e = t;
                out.route(e);
            }
            // Ends the record early and sends it, so the receiver meets the end of the message and
            // does not wait for more.
            out.endofrecord(1);
            NetworkTableInboundTransaction rx(in, sender_m);
            rx.do_command();
            EXPECT_EQ(rx.getStatus(), 0);
        }
        // Both streams are gone: nothing came back before the end.
        char c;
        // A read of 0 is the end of the stream, while a reply would have given a byte. It can
        // return at all because the other end was closed with the inner scope.
        EXPECT_EQ(::read(fds[0], &c, 1), 0);
        ::close(fds[0]);
        EXPECT_TRUE(receiver->take().empty());
    }
    t->rel_ref("test");
}

TEST_F(Wire, TheAlertCarriesTheStepIdFrom220AndMarksTheTargetReady) {
    for (int version : {219, 220}) {
        SCOPED_TRACE(version);
        // The target's version decides whether the id is in the message. At 219 the record has
        // none, so the test does not try to read it.
        receiver_m->setVersion(version);
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        QvStream out(new FileDesc(fds[0]), 10);
        QvStream in(new FileDesc(fds[1]), 10);
        auto* tx = new AlertNTBLSourcesOutboundTransaction(string(kStep));
        tx->get_ref("test");
        tx->setMachine(receiver_m);
        // Runs on the test's own thread with nobody answering, so the alert must not wait for a
        // reply.
        EXPECT_EQ(tx->executeCommand(&out), 1);
        in.decode();
        string id;
        if (version >= 220) {
            EXPECT_TRUE(in.route(id));
            EXPECT_EQ(std::string(id.data()), kStep);
        }
        // Moves past the rest of the record. It has to work with and without an id, as even the
        // message for 219 is a proper record.
        EXPECT_TRUE(in.skiprecord());
        // Three attempts at most.
        EXPECT_EQ(tx->reInit(1), OutboundTransAction::RETRY);
        EXPECT_EQ(tx->reInit(2), OutboundTransAction::RETRY);
        // The third attempt is the last. Unlike a network table, the alert has no step to reject.
        EXPECT_EQ(tx->reInit(3), OutboundTransAction::DEQUEUE);
        tx->rel_ref("test");
    }
    // The receiving end: the sender of the alert is marked ready.
    for (bool known : {true, false}) {
        SCOPED_TRACE(known);
        NetworkTableInboundTransaction::lookupStep = known ? &findSender : &findNone;
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        QvStream out(new FileDesc(fds[0]), 10);
        QvStream in(new FileDesc(fds[1]), 10);
        out.encode();
        string id(kStep);
        out.route(id);
        // Sends the record before do_command() runs; on a single thread the reader would otherwise
        // wait for bytes still in the buffer.
        out.endofrecord(1);
        LogCapture log(D_ALWAYS);
        AlertNTBLSourcesInboundTransaction rx(in, receiver_m);
        rx.do_command();
        PendingStartdTxs* p = sender->pendingTarget(receiver_m);
        // The entry made in the known round is still present in the unknown one, so the latter is
        // judged by its log line.
        if (known) {
            ASSERT_NE(p, nullptr);
            EXPECT_TRUE(p->targetReady());
        } else {
            EXPECT_TRUE(has(log.text(), std::string("AlertNTBLSoucres: Unable to locate job data for step ") + kStep +
                                            ".\n"));
        }
    }
}


// A table from the parent goes on to the children while it arrives: the
// child's 212 is on its way before the parent's has been read whole.
class StreamingStep : public WireStep {
public:
    StartdMachine* kid = nullptr;
    // The stream built on the sending thread takes this descriptor, so it has to be set before the
    // table arrives.
    int kid_fd = -1;
    // Must be joined before the step goes, since destroying a running std::thread ends the
    // program. For the same reason the step can pass on one command and no more.
    std::thread sending;
    int kid_status = -9;
    void queueNTBLTx(NetworkTableOutboundTransaction* cmd, StartdMachine*) override {
        // Taken before the thread starts and given back at its end, so the command lives as long
        // as the sending, however soon the caller lets go.
        cmd->get_ref("test");
        sending = std::thread([this, cmd] {
            QvStream out(new FileDesc(kid_fd), 10);
            cmd->setMachine(kid);
            kid_status = cmd->executeCommand(&out);
            cmd->rel_ref("test");
        });
    }
};

TEST_F(Wire, ATableFromTheParentGoesOnToTheChildWhileItArrives) {
    // 1024 copies of 64 bytes come to 65536, a message long enough to be stopped halfway with much
    // of the block still to come.
    startd.ntbl_scale_factor = 1024;
    auto* kid = static_cast<StartdMachine*>(Machine::get_machine("wkid"));
    kid->setVersion(220);
    // The middle node: its parent sends, its one child receives.
    auto* j = new Job;
    j->get_ref("test");
    jobs.push_back(j);
    auto* mid = new StreamingStep;
    mid->id(string(kStep));
    j->addStep(mid);
    mid->oldestQVVersion(220);
    // Level 1 and the parent's name make "wsend" the machine whose tables are passed on. Its own
    // name heads the list below and "wkid" follows as the child.
    mid->level(1);
    mid->parentNode(string("wsend"));
    mid->children(1);
    mid->fanout(2);
    Vector<string> list(0, 5);
    list.insert(string("wrecv"));
    list.insert(string("wkid"));
    mid->allChildren(list);
    mid->addChildSaveTables(new QvSwitchTableList);
    auto* u = new QvNetworkUsage;
    u->setNetworkId(5);
    u->setInstances(3);
    mid->addNetworkUsage(u);
    // Comes after the tree data and the usage, from which the marks are sized.
    mid->initSequenceVectors();
    mid->kid = kid;
    the_receiver = mid;

    // The parent's 212 as it goes on the wire: 1024 copies of the block.
    sender_m->setVersion(220);
    receiver_m->setVersion(220);
    QvSwitchTable* t = table("IB");
    auto* tx = new NetworkTableOutboundTransaction(t, sender, 0);
    tx->get_ref("test");
    // A real message is recorded first, so the test can later replay it in two parts at moments of
    // its own choosing.
    std::vector<char> bytes;
    {
        int p[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p));
        QvStream out(new FileDesc(p[0]), 10);
        tx->setMachine(receiver_m);
        std::thread th([&] { tx->executeCommand(&out); });
        bytes = readRecord(p[1]);
        // The recorded sender is waiting for its answer, and without one the join would not
        // return.
        writeAck(p[1]);
        th.join();
        ::close(p[1]);
    }
    ASSERT_GT(bytes.size(), 65536u);

    int k[2], q[2];
    // k joins the middle node to its child, q joins the parent to the middle node. The test plays
    // both outer ends, k[1] and q[0].
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, k));
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, q));
    mid->kid_fd = k[0];
    // Written by the inbound thread and read here while that thread is still running, hence
    // atomic.
    std::atomic<bool> read_whole{false};
    std::thread inbound([&] {
        QvStream in(new FileDesc(q[1]), 10);
        NetworkTableInboundTransaction rx(in, sender_m);
        rx.do_command();
        read_whole = true;
    });
    // The first half: the child's 212 begins while the rest is held back.
    const size_t half = bytes.size() / 2;
    writeAll(q[0], bytes.data(), half);
    // Bytes for the child, although half of the parent's message has not been written yet. The
    // long limit is for slow machines, as the call returns as soon as something comes.
    EXPECT_TRUE(readable(k[1], 20000));
    // Together with the line above this shows the overlap: had the node read the whole table
    // before passing it on, the child would have nothing at this point.
    EXPECT_FALSE(read_whole.load());
    writeAll(q[0], bytes.data() + half, bytes.size() - half);
    const std::vector<char> to_kid = readRecord(k[1]);
    // The child's answer, without which the sending thread would not finish.
    writeAck(k[1]);
    inbound.join();
    // The status below is written by this thread, so the join has to come first.
    mid->sending.join();
    EXPECT_TRUE(read_whole.load());
    EXPECT_EQ(mid->kid_status, 1);
    // The child got the whole block as it came (1024 copies).
    EXPECT_GT(to_kid.size(), 65536u);
    // The step itself gets one table, with the full 1024 x 64 bytes in its pipe.
    EXPECT_EQ(mid->take(), std::vector<std::string>{
                               "table QvSwitchTableIB from wsend entries 4 of 8 block KKKKKKKK pipe 65536"});
    ::close(k[1]);
    ::close(q[0]);
    tx->rel_ref("test");
    t->rel_ref("test");
}


// One table sent to several startds at once: every copy carries all of it.
TEST(SwitchTableWire, ConcurrentEncodesOfOneTableEachCarryAllItsEntries) {
    auto* t = QvSwitchTableIB::allocIBSwitchTable();
    t->get_ref("test");
    // 64 places for 40 entries, so the total and the number of entries are checked as different
    // values.
    t->sizeFor(64);
    t->jobStepId = string(kStep);
    t->contextId = 2;
    t->tableId = 1;
    for (int i = 0; i < 40; ++i) {
        QvSwitchTableEntry e;
        e.task_id = i;
        e.adapter_window = i % 16;
        e.interface_address = string("10.0.0.1");
        t->addEntry(e);
    }
    std::vector<int> got(8, -1);
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k)
        threads.emplace_back([&, k] {
            for (int round = 0; round < 20; ++round) {
                // Encoding goes to memory, with a fresh buffer in each round. The threads share
                // nothing but the table t.
                datum d{};
                {
                    QvStream out(&d, XDR_ENCODE);
                    Element* e = t;
                    out.route(e);
                    out.endofrecord(1);
                }
                // Decoded into an empty table of the same type, so whatever is found in it came
                // over the stream.
                auto* back = QvSwitchTableIB::allocIBSwitchTable();
                back->get_ref("test");
                {
                    QvStream in(&d, XDR_DECODE);
                    Element* e = back;
                    const int ok = Element::route_decode(in, e);
                    const int n = ok ? back->tasksUpdated() : -1;
                    if (got[k] == -1 || n != 40) got[k] = n;
                    // -2 stands for wrong header fields, apart from a wrong number of entries.
                    if (back->contextId != 2 || back->tableId != 1 || back->totalTasks() != 64) got[k] = -2;
                }
                back->rel_ref("test");
                // An XDR stream in the free direction releases the buffer that the encoding
                // allocated for d; the 160 rounds would otherwise each leave one behind.
                QvStream freeing(&d, XDR_FREE);
                freeing.route(&d);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(got, std::vector<int>(8, 40));
    t->rel_ref("test");
}

TEST(SwitchFailure, TheStarterReportMarksTheWindowsOfASwitchAdapterBad) {
    Thread::init_origin_thread();
    Startd startd{1};
    auto* m = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("fail-node"));
    m->get_ref("test");
    // The report names nothing but an adapter, which is looked for on the local machine, so that
    // machine has to be set before the message is handled.
    StartdMachine::setLocal(m);
    auto* eth = new QvAdapter("eth0");
    m->addAdapter(eth);
    auto* ib0 = new QvSwitchAdapter("ib0");
    std::vector<int> ids;
    for (int i = 0; i < 16; ++i) ids.push_back(i);
    ib0->windowIds().setIds(ids);
    auto* agg = new QvAggregateAdapter("agg0");
    // ib0 is a member of the aggregate and is not added to the machine itself, so the search for
    // its name has to look inside aggregates.
    agg->managedAdapters().add(ib0);
    m->addAdapter(agg);
    // ib0 comes first. eth0 has no windows to mark, so its report gets the same log line and
    // answer and must leave ib0's counts as they were.
    for (const char* name : {"ib0", "eth0"}) {
        SCOPED_TRACE(name);
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        QvStream out(new FileDesc(fds[0]), 10);
        QvStream in(new FileDesc(fds[1]), 10);
        out.encode();
        string n(name);
        // The number of windows goes ahead of their ids, so the receiver knows how many to read.
        int count = 2, w3 = 3, w5 = 5;
        out.route(n);
        out.route(count);
        out.route(w3);
        out.route(w5);
        out.endofrecord(1);
        LogCapture log(D_ALWAYS);
        SwitchTableFailureInboundTransaction rx(in, nullptr);
        rx.do_command();
        EXPECT_TRUE(has(log.text(), std::string("Received Switch Table error ( adapter ") + name +
                                        ", windows 3 5 ) from starter.\n"));
        // Turns the same stream round to read the answer. ack starts at -1, so the 0 must have
        // come over the socket.
        out.decode();
        int ack = -1;
        EXPECT_TRUE(out.route(ack));
        EXPECT_EQ(ack, 0);
        SimpleVector<int> avail;
        ib0->windowIds().getAvailableWidList(avail);
        EXPECT_EQ(ib0->windowIds().badCount(), 2);
        // 16 windows less the bad ones, 3 and 5, leave 14 in both rounds.
        EXPECT_EQ(avail.size(), 14);
        for (int i = 0; i < avail.size(); ++i) EXPECT_TRUE(avail[i] != 3 && avail[i] != 5);
    }
    // Taken back before the release, so the static pointer does not outlive the machine.
    StartdMachine::setLocal(nullptr);
    m->rel_ref("test");
}

}  // namespace
