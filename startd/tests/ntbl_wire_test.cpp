// The network-table transactions between two startds over a connected pair
// of sockets: the sender's 212 against the receiver's, at both sides'
// protocol versions and for plain and kind tables; the receiver's answers
// for an unknown step, a duplicate, a bad number and a stranger; the
// sender's holding of copies, its retries and rejections; the scale factor;
// the alert (233) and the starter's report of failed windows (92).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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

const char* kStep = "sched.example.org.9.0";

bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// A step that records what reaches it.
class WireStep : public StartdStep {
public:
    std::mutex m;
    std::vector<std::string> events;
    std::vector<NetworkTableOutboundTransaction*> queued;
    void rec(const std::string& e) {
        std::lock_guard<std::mutex> g(m);
        events.push_back(e);
    }
    void rejectJob(int code, const string& msg) override {
        rec("reject(" + std::to_string(code) + "," + msg.data() + ")");
    }
    void receiveHierarchicalNTBL(QvMachine* from, QvSwitchTable* t) override {
        std::string block;
        if (t->ktbBlock() != nullptr) block.assign(reinterpret_cast<char*>(t->ktbBlock()), 8);
        rec(std::string("table ") + t->type_name() + " from " + from->name().data() + " entries " +
            std::to_string(t->tasksUpdated()) + " of " + std::to_string(t->totalTasks()) + " block " + block +
            " pipe " + std::to_string(t->pipeLine().totalSize()));
    }
    void queueNTBLTx(NetworkTableOutboundTransaction* cmd, StartdMachine*) override {
        cmd->get_ref("test");
        std::lock_guard<std::mutex> g(m);
        queued.push_back(cmd);
    }
    unsigned env = 0;
    unsigned ntblEnvironment() override { return env; }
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

WireStep* the_receiver = nullptr;
WireStep* the_sender = nullptr;

StartdStep* findReceiver(const string& id) {
    if (the_receiver == nullptr || the_receiver->id() != id) return nullptr;
    StartdStep::getRef(the_receiver, "test", __LINE__);
    return the_receiver;
}

StartdStep* findSender(const string& id) {
    if (the_sender == nullptr || the_sender->id() != id) return nullptr;
    StartdStep::getRef(the_sender, "test", __LINE__);
    return the_sender;
}

StartdStep* findNone(const string&) { return nullptr; }

class Wire : public testing::Test {
protected:
    void SetUp() override {
        Thread::init_origin_thread();
        QvMachine::setCreateFunction(StartdMachine::createStartdMachine);
        sender_m = static_cast<StartdMachine*>(Machine::get_machine("wsend"));
        receiver_m = static_cast<StartdMachine*>(Machine::get_machine("wrecv"));
        stranger_m = static_cast<StartdMachine*>(Machine::get_machine("wstranger"));
        saved_lookup = NetworkTableInboundTransaction::lookupStep;
        NetworkTableInboundTransaction::lookupStep = &findReceiver;
        startd.ntbl_scale_factor = 1;
        // The receiver: the root of a tree whose one child is the sender.
        receiver = newStep();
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
        receiver->initSequenceVectors();
        // The sender, that child.
        sender = newStep();
        sender->level(1);
        sender->parentNode(string("wrecv"));
        sender->fanout(2);
        sender->initSequenceVectors();
        the_receiver = receiver;
        the_sender = sender;
    }
    void TearDown() override {
        the_receiver = the_sender = nullptr;
        NetworkTableInboundTransaction::lookupStep = saved_lookup;
        for (Job* j : jobs) j->rel_ref("test");
    }
    WireStep* newStep() {
        auto* j = new Job;
        j->get_ref("test");
        jobs.push_back(j);
        auto* s = new WireStep;
        s->id(string(kStep));
        j->addStep(s);
        s->oldestQVVersion(220);
        return s;
    }
    // A table of the kind with 4 entries of 8 tasks and a block of 'K's.
    static QvSwitchTable* table(const char* kind) {
        QvSwitchTable* t;
        if (std::strcmp(kind, "IB") == 0) t = QvSwitchTableIB::allocIBSwitchTable();
        else if (std::strcmp(kind, "IP") == 0) t = QvSwitchTableIP::allocIPSwitchTable();
        else t = new QvSwitchTable;
        t->get_ref("test");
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
        std::memset(block, 'K', sizeof block);
        t->ktbData(block, sizeof block);
        return t;
    }
    // One 212 from the sender's side to the receiver's over a socket pair,
    // both sides at version; from names the sending machine as the receiver
    // sees it. The receiver's status.
    int exchange(NetworkTableOutboundTransaction* tx, int version, StartdMachine* from = nullptr) {
        if (from == nullptr) from = sender_m;
        sender_m->setVersion(version);
        receiver_m->setVersion(version);
        from->setVersion(version);
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        QvStream out(new FileDesc(fds[0]), 10);
        QvStream in(new FileDesc(fds[1]), 10);
        tx->setMachine(receiver_m);
        std::thread t([&] { sent_status = tx->executeCommand(&out); });
        NetworkTableInboundTransaction rx(in, from);
        rx.do_command();
        const int rc = rx.getStatus();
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
    int sent_status = -9;
};

TEST_F(Wire, TablesAtEachVersionAndKind) {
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
        EXPECT_EQ(sent_status, 1);
        EXPECT_EQ(tx->ack, 1);
        EXPECT_EQ(receiver->take(), std::vector<std::string>{c.arrives});
        // A kind table's number is marked: the same one again is a duplicate.
        if (c.version >= 220) {
            EXPECT_EQ(receiver->checkAndMarkSequence(string("wsend"), c.seqno), c.marked ? 1 : 0);
        }
        tx->rel_ref("test");
        t->rel_ref("test");
    }
}

TEST_F(Wire, ADuplicateIsDroppedAndAnsweredOne) {
    QvSwitchTable* t = table("IB");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto* tx = new NetworkTableOutboundTransaction(t, sender, 2);
        tx->get_ref("test");
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(exchange(tx, 220), 1);
        EXPECT_EQ(tx->ack, 1);
        const auto got = receiver->take();
        const std::string text = log.text();
        if (round == 0) {
            EXPECT_EQ(got.size(), 1u);
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(has(text, "WARN: the 2 network table transaction is duplicated!\n"));
            EXPECT_TRUE(has(text, "NTBL: WARN: The duplicate transaction is dropped!\n"));
        }
        tx->rel_ref("test");
    }
    t->rel_ref("test");
}

TEST_F(Wire, ABadNumberRejectsAndAStrangerIsNotUsed) {
    QvSwitchTable* t = table("IB");
    // Beyond the sender's marks: rejected with the sender's name, answered 1.
    auto* tx = new NetworkTableOutboundTransaction(t, sender, 5000);
    tx->get_ref("test");
    EXPECT_EQ(exchange(tx, 220), 1);
    EXPECT_EQ(tx->ack, 1);
    EXPECT_EQ(receiver->take(), std::vector<std::string>{"reject(28,wsend)"});
    tx->rel_ref("test");
    // From a machine that is no neighbour: logged, consumed, answered 1,
    // not used and nothing rejected; plain tables alike.
    for (const char* kind : {"IB", "plain"}) {
        SCOPED_TRACE(kind);
        QvSwitchTable* s = table(kind);
        auto* from_stranger = new NetworkTableOutboundTransaction(s, sender, 0);
        from_stranger->get_ref("test");
        LogCapture log(D_ALWAYS);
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
    const int refs = t->display_ref();
    auto* tx = new NetworkTableOutboundTransaction(t, sender, 1);
    tx->get_ref("test");
    {
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(exchange(tx, 220), 1);
        EXPECT_TRUE(has(log.text(), std::string("NTBL: Network Table for Step ") + kStep +
                                        " , which does not exist, received from wsend.\n"));
    }
    EXPECT_EQ(tx->ack, -1);
    // The sender holds a copy for the target, nothing is sent yet.
    PendingStartdTxs* p = sender->pendingTarget(receiver_m);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->txCount(), 1);
    EXPECT_TRUE(sender->queued.empty());
    tx->rel_ref("test");
    // The target's alert: the copy goes, marked as after the notification.
    sender->markTargetReady(receiver_m);
    ASSERT_EQ(sender->queued.size(), 1u);
    NetworkTableOutboundTransaction* copy = sender->queued[0];
    sender->queued.clear();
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
    plain->isSent(true);
    auto* old = new NetworkTableOutboundTransaction(plain, sender, 0);
    old->get_ref("test");
    EXPECT_EQ(exchange(old, 219), 1);
    EXPECT_EQ(old->ack, -1);
    EXPECT_FALSE(plain->isSent());
    EXPECT_EQ(p->txCount(), 0);
    old->rel_ref("test");
    plain->rel_ref("test");
    EXPECT_EQ(t->display_ref(), refs);
    t->rel_ref("test");
}

TEST_F(Wire, ScaleFactorThreeSendsThreeCopiesAndTheReceiverKeepsOne) {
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
    tx->setMachine(receiver_m);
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
    failed->_readError = true;
    EXPECT_EQ(failed->reInit(1), OutboundTransAction::DEQUEUE);
    EXPECT_EQ(failed->retry_count, 0);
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
    for (int items = 0; items < 4; ++items) {
        SCOPED_TRACE(items);
        sender_m->setVersion(220);
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        {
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
            out.endofrecord(1);
            NetworkTableInboundTransaction rx(in, sender_m);
            rx.do_command();
            EXPECT_EQ(rx.getStatus(), 0);
        }
        // Both streams are gone: nothing came back before the end.
        char c;
        EXPECT_EQ(::read(fds[0], &c, 1), 0);
        ::close(fds[0]);
        EXPECT_TRUE(receiver->take().empty());
    }
    t->rel_ref("test");
}

TEST_F(Wire, TheAlertCarriesTheStepIdFrom220AndMarksTheTargetReady) {
    for (int version : {219, 220}) {
        SCOPED_TRACE(version);
        receiver_m->setVersion(version);
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        QvStream out(new FileDesc(fds[0]), 10);
        QvStream in(new FileDesc(fds[1]), 10);
        auto* tx = new AlertNTBLSourcesOutboundTransaction(string(kStep));
        tx->get_ref("test");
        tx->setMachine(receiver_m);
        EXPECT_EQ(tx->executeCommand(&out), 1);
        in.decode();
        string id;
        if (version >= 220) {
            EXPECT_TRUE(in.route(id));
            EXPECT_EQ(std::string(id.data()), kStep);
        }
        EXPECT_TRUE(in.skiprecord());
        // Three attempts at most.
        EXPECT_EQ(tx->reInit(1), OutboundTransAction::RETRY);
        EXPECT_EQ(tx->reInit(2), OutboundTransAction::RETRY);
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
        out.endofrecord(1);
        LogCapture log(D_ALWAYS);
        AlertNTBLSourcesInboundTransaction rx(in, receiver_m);
        rx.do_command();
        PendingStartdTxs* p = sender->pendingTarget(receiver_m);
        if (known) {
            ASSERT_NE(p, nullptr);
            EXPECT_TRUE(p->targetReady());
        } else {
            EXPECT_TRUE(has(log.text(), std::string("AlertNTBLSoucres: Unable to locate job data for step ") + kStep +
                                            ".\n"));
        }
    }
}

TEST(SwitchFailure, TheStarterReportMarksTheWindowsOfASwitchAdapterBad) {
    Thread::init_origin_thread();
    Startd startd{1};
    auto* m = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("fail-node"));
    m->get_ref("test");
    StartdMachine::setLocal(m);
    auto* eth = new QvAdapter("eth0");
    m->addAdapter(eth);
    auto* ib0 = new QvSwitchAdapter("ib0");
    std::vector<int> ids;
    for (int i = 0; i < 16; ++i) ids.push_back(i);
    ib0->windowIds().setIds(ids);
    auto* agg = new QvAggregateAdapter("agg0");
    agg->managedAdapters().add(ib0);
    m->addAdapter(agg);
    for (const char* name : {"ib0", "eth0"}) {
        SCOPED_TRACE(name);
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        QvStream out(new FileDesc(fds[0]), 10);
        QvStream in(new FileDesc(fds[1]), 10);
        out.encode();
        string n(name);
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
        out.decode();
        int ack = -1;
        EXPECT_TRUE(out.route(ack));
        EXPECT_EQ(ack, 0);
        SimpleVector<int> avail;
        ib0->windowIds().getAvailableWidList(avail);
        EXPECT_EQ(ib0->windowIds().badCount(), 2);
        EXPECT_EQ(avail.size(), 14);
        for (int i = 0; i < avail.size(); ++i) EXPECT_TRUE(avail[i] != 3 && avail[i] != 5);
    }
    StartdMachine::setLocal(nullptr);
    m->rel_ref("test");
}

}  // namespace
