// Migration on the startd, in process: the order to an arrival node (238)
// against a peer playing the schedd, and the step's fetch (252) between the
// arrival's request and the departure's answer over a socket pair, with the
// failure updates each refusal sends to the schedd.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/common/MigrateParms.h"
#include "api/common/MigrateUpdateData.h"
#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/MachineQueue.h"
#include "fwork/RouteDaemon.h"
#include "job/Job.h"
#include "job/Status.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/NetRecordStream.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "startd/Startd.h"
#include "startd/StartdMigrateOrderInboundTransaction.h"
#include "startd/StartdMigrateParms.h"
#include "startd/StartdMigrateUpdateData.h"
#include "startd/StartdSendMigrationDataInboundTransaction.h"
#include "startd/StartdSendMigrationDataOutboundTransaction.h"
#include "startd/StartdStep.h"
#include "startd/tests/QuickQueues.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"

namespace {

bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// The failure update a peer playing the schedd received.
struct Update {
    // The numbers start at -1, so an update that never arrived or held another element fails the
    // checks on event, return code and origin.
    std::string step, msg;
    int event = -1, rc = -1, origin = -1;
    RouteFlag_t route = 0;
};
Update readUpdate(const Received& r) {
    Update u;
    u.route = r.route;
    BodyReader b = r.reader();
    b.read([&](QvStream& s) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) return false;
        // An element of another type is still discarded and the read counts as done, but the
        // fields keep their defaults. The values are copied out because the element does not
        // outlive this function.
        if (auto* d = dynamic_cast<MigrateUpdateData*>(e)) {
            u.step = d->stepId.data();
            u.msg = d->migrateMsg.data();
            u.event = d->event;
            u.rc = d->migrateReturnCode;
            u.origin = d->sendingProcess;
        }
        Element::discard(e);
        return true;
    });
    return u;
}

std::string dir_;

class MigrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = queues.begin("/tmp/startd-migr-XXXXXX");
        sport = schedd.listenTcp("127.0.0.1");
        ASSERT_GT(sport, 0);
        schedd.on(MigrateUpdateCmd, [](Exchange& x) { x.answer(1); });
        QvMachine::schedd_stream_port = sport;
    }
    void TearDown() override {
        QvMachine::schedd_stream_port = -1;
        schedd.stop();
        queues.end();
    }

    // The next failure update for that step at the peer schedd.
    Update nextUpdate() {
        auto got = schedd.next(MigrateUpdateCmd, 120000);
        EXPECT_TRUE(got.has_value());
        return got ? readUpdate(*got) : Update{};
    }

    Startd d{1};
    Peer schedd;
    int sport = -1;
    startdtest::QuickQueues queues;
};

// A 238 whose request for the step is recorded instead of sent.
struct RecordingOrder : StartdMigrateOrderInboundTransaction {
    using StartdMigrateOrderInboundTransaction::StartdMigrateOrderInboundTransaction;
    std::vector<std::string> queued;
    // Overriding the queueing keeps the request off the network while the choice of departure is
    // still seen. Taking and dropping a reference ends the transaction, which no queue will hold.
    void queueToDeparture(QvMachine* m, OutboundTransAction* t) override {
        queued.push_back(m->name().data());
        EXPECT_EQ(t->getCommand(), MigrateDataCmd);
        t->get_ref("test");
        t->rel_ref("test");
    }
};

// Each case writes one order into a socket pair, runs it with do_command and reads the answer
// back. The failure travels separately, as an update to the schedd, so a start that cannot proceed
// is still answered with 1 and its failure shows only in the update.
TEST_F(MigrationTest, OrdersToTheArrivalNodeAnswerAndReportTheirFailures) {
    Machine* from = Machine::get_machine("127.0.0.1");
    QvMachine::get_machine("migr-departure-b");
    struct Case {
        const char* what;
        bool readable;
        int type;
        const char* departure;
        // What the sender of the order reads back: 1 for a start that was decoded, even from an
        // unknown node, and 0 for an abort or an unreadable order.
        int answer;
        bool update;                 // a failure update reaches the schedd
        const char* queued;          // the departure the step is asked from
        const char* log;
    } cases[] = {
        {"start from an unknown node", true, MigrateParms::MIGRATE_START, "migr-nowhere", 1, true, nullptr,
         "migr.1.0 Unable to send migrate update transaction to Startd on migr-nowhere, machine object not found."},
        {"start with no departure", true, MigrateParms::MIGRATE_START, nullptr, 1, true, nullptr, "departure node is"},
        {"start from a known node", true, MigrateParms::MIGRATE_START, "migr-departure-b", 1, false,
         "migr-departure-b", "received MIGRATE_START for step migr.1.0, departure node is migr-departure-b"},
        {"abort", true, MigrateParms::MIGRATE_ABORT, "migr-departure-b", 0, true, nullptr,
         "received MIGRATE_ABORT for step migr.1.0"},
        {"unreadable", false, MigrateParms::MIGRATE_START, "migr-departure-b", 0, true, nullptr,
         "Cannot receive the migration order from 127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2];
        // Both ends are used from one thread. That works because an order and its answer are small
        // enough to wait in the socket's buffer until the other end reads them.
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        QvStream far(new FileDesc(fds[0]), 10);
        QvStream near(new FileDesc(fds[1]), 10);
        far.encode();
        if (c.readable) {
            auto* p = new MigrateParms(CMD_FROM_SCHEDD);
            // The reference keeps the parameters alive while they are encoded and is dropped as
            // soon as they are in the stream.
            p->get_ref("test");
            p->stepId = "migr.1.0";
            p->type = static_cast<MigrateParms::migrate_type>(c.type);
            p->requestingMachine = "migr-forged-requester";
            if (c.departure != nullptr) p->fromHosts.insert(string(c.departure));
            p->toHosts.insert(string("migr-arrival-c"));
            Element* e = p;
            ASSERT_TRUE(far.route(e));
            p->rel_ref("test");
        } else {
            // A plain string stands where an element is expected. The record is still complete, so
            // the order fails in decoding and does not wait for more bytes.
            string junk("not an order");
            ASSERT_TRUE(far.route(junk));
        }
        // Ending the record pushes the buffered bytes into the socket. Without it do_command could
        // wait for data that this same thread has yet to send.
        ASSERT_TRUE(far.endofrecord(TRUE));
        // The number received so far is also the index of the next message, so received()[before]
        // below is the one this case caused.
        const size_t before = schedd.received().size();
        LogCapture cap(D_ALWAYS | D_CKPT);
        RecordingOrder order(near, from);
        order.do_command();
        const std::string text = cap.take();
        EXPECT_TRUE(has(text, c.log)) << text;
        // The transaction's own status is 1 in every case, also when the answer is 0, so it does
        // not tell whether the order succeeded.
        EXPECT_EQ(order.getStatus(), 1);
        far.decode();
        int answer = -1;
        ASSERT_TRUE(far.route(answer));
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(order.queued, c.queued ? std::vector<std::string>{c.queued} : std::vector<std::string>{});
        if (c.update) {
            ASSERT_TRUE(schedd.waitForCount(before + 1, MigrateUpdateCmd, 120000));
            const Update u = readUpdate(schedd.received()[before]);
            // An order that could not be decoded yields no step id to compare, yet the rest of its
            // update is filled in like the others.
            if (c.readable) {
                EXPECT_EQ(u.step, "migr.1.0");
            }
            EXPECT_EQ(u.event, MigrateUpdateData::MIGRATE_END);
            EXPECT_EQ(u.rc, MigrateUpdateData::MIGRATE_FAILED);
            EXPECT_EQ(u.origin, MigrateUpdateData::UPDATE_FROM_STARTD);
            EXPECT_EQ(u.msg, "");
            EXPECT_EQ(u.route >> 28, static_cast<unsigned>(QV_XactStartd));
            EXPECT_EQ((u.route >> 24) & 0xF, static_cast<unsigned>(QV_XactSchedd));
        }
    }
    // The known start sent nothing: the next update is the abort's.
    EXPECT_EQ(schedd.received().size(), 4u);
}

// The arrival's request with the step's acceptance recorded: the real one
// starts a starter.
struct Arrival : StartdSendMigrationDataOutboundTransaction {
    using StartdSendMigrationDataOutboundTransaction::StartdSendMigrationDataOutboundTransaction;
    bool accept = true;
    std::vector<std::string> accepted;
    std::string parent;
    std::vector<std::string> children;
    // No case uses this level, so a comparison cannot pass by chance when acceptStep was not
    // called.
    int level = -5;
    // Called once the step has arrived, this copies its place in the tree into plain members under
    // the step's read lock, so the test can compare them after the exchange. The return value
    // decides whether the arrival keeps the step, and the message set on refusal ends up in the
    // update to the schedd.
    bool acceptStep(StartdStep* s, string& message) override {
        accepted.push_back(s->id().data());
        s->lockRead("test", __LINE__);
        parent = s->parentNode().data();
        children.clear();
        for (int i = 0; i < s->allChildren().size(); ++i) children.push_back(s->allChildren()[i].data());
        level = s->level();
        s->unlock("test", __LINE__);
        if (!accept) {
            // The refusal clears the flag the acceptance had set.
            s->migrating(1);
            // With the flag raised here, the 0 that the failure test finds afterwards shows that
            // the request cleared it, not that it was never set.
            message = "test: refused\n";
        }
        return accept;
    }
};

// A step of the departure node, in the starter table while it lives.
struct Departure {
    // The step gets a pointer to the status member, so a test can change the state later through
    // status alone. The job holds the step, and this object holds one reference to the job.
    Departure(Startd& d, const char* id, int level, std::vector<std::string> kids, const char* parent) : d(d) {
        job = new Job;
        job->get_ref("test");
        job->scheddHost(string("127.0.0.1"));
        step = new StartdStep;
        step->id(string(id));
        step->taskcount(1);
        status.state(Status::STATE_RUNNING);
        step->status(&status);
        job->addStep(step);
        Vector<string> names(0, 5);
        for (const std::string& k : kids) names.insert(string(k.c_str()));
        step->allChildren(names);
        step->parentNode(string(parent));
        step->level(level);
        // An EXPECT is used because the fatal ASSERT macros cannot be used in a constructor.
        EXPECT_EQ(d.Starters.addEntry(step), 1);
    }
    // The step leaves the table before the job's reference is dropped, so the table never points
    // at a step that went away with its job. The status member is destroyed only after this body,
    // when neither needs it.
    ~Departure() {
        d.Starters.removeEntry(step);
        job->rel_ref("test");
    }
    Startd& d;
    Job* job;
    StartdStep* step;
    Status status;
};

class Fetch : public MigrationTest {
protected:
    // One 252 from the arrival's side to the departure's over a socket pair.
    void exchange(Arrival& a) {
        // The two sides wait for each other's messages, so the arrival's request runs on a thread
        // of its own while the departure's transaction is served on the calling one.
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        QvStream out(new FileDesc(fds[0]), 10);
        QvStream in(new FileDesc(fds[1]), 10);
        std::thread t([&] {
            a.executeCommand(&out);
            Thread::loseControl();
        });
        StartdSendMigrationDataInboundTransaction rx(in, Machine::get_machine("migr-arrival-c"));
        rx.do_command();
        // Nothing more comes from this side.
        ::shutdown(fds[1], SHUT_RDWR);
        t.join();
    }
    // The caller receives the parameters with one reference already taken and has to release it
    // after the transaction is done with them.
    StartdMigrateParms* parms(const char* step) {
        auto* p = new StartdMigrateParms;
        p->get_ref("test");
        p->stepId = step;
        p->requestingMachine = "127.0.0.1";
        p->fromHosts.insert(string("migr-departure-b"));
        return p;
    }
};

// The step is fetched by a full exchange and its parent, children and level are compared with
// those the departure was given, once for a node inside the tree and once for a top at level 0
// with no children.
TEST_F(Fetch, TheArrivalTakesTheStepWithItsPlaceInTheTree) {
    struct Case {
        const char* what;
        int level;
        std::vector<std::string> children;
        const char* parent;
    } cases[] = {
        {"inside the tree", 2, {"migr-kid-1", "migr-kid-2"}, "migr-parent"},
        {"the top without children", 0, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Departure dep(d, "migr.2.0", c.level, c.children, c.parent);
        StartdMigrateParms* p = parms("migr.2.0");
        auto* a = new Arrival(p);
        // This reference keeps the request alive past executeCommand, because its recorded results
        // and its job are read after the exchange.
        a->get_ref("test");
        // The first two digits are both 4, since a startd sends to a startd. The low part, 0xFC,
        // is 252, the number of the fetch.
        EXPECT_EQ(a->routeFlag(), 0x440000FCu);
        const size_t before = schedd.received().size();
        LogCapture cap(D_ALWAYS | D_CKPT);
        exchange(*a);
        const std::string text = cap.take();
        EXPECT_TRUE(has(text, "Received request for data for step migr.2.0")) << text;
        EXPECT_TRUE(has(text, "Sent job object of step migr.2.0 successfully.")) << text;
        EXPECT_EQ(a->accepted, std::vector<std::string>{"migr.2.0"});
        EXPECT_EQ(a->parent, c.parent);
        EXPECT_EQ(a->children, c.children);
        EXPECT_EQ(a->level, c.level);
        ASSERT_NE(a->job(), nullptr);
        EXPECT_NE(a->job(), dep.job) << "the arrival has a copy of its own";
        EXPECT_EQ(schedd.received().size(), before) << "no failure is reported";
        a->rel_ref("test");
        p->rel_ref("test");
    }
}

// The first two cases fail at the departure before a step is handed over, the third after the job
// was sent and the arrival turned it down. All three must end in one update of the same form, with
// only the message telling them apart.
TEST_F(Fetch, EachFailureEndsWithTheStepsFlagClearAndReachesTheSchedd) {
    struct Case {
        const char* what;
        const char* known;   // the step the departure has; null: none
        bool terminated;
        bool accept;
        const char* log;     // on the arrival's or the departure's side
        const char* msg;     // the reported message contains this
    } cases[] = {
        {"no such step on the departure", nullptr, false, true, "Unable to locate job data for step migr.3.0.",
         "Cannot receive job step migr.3.0 from Startd."},
        {"a terminated step", "migr.3.0", true, true, "Step migr.3.0 has been terminated.",
         "Cannot receive job step migr.3.0 from Startd."},
        {"the arrival refuses it", "migr.3.0", false, false, "Sent job object of step migr.3.0 successfully.",
         "test: refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<Departure> dep;
        if (c.known != nullptr) {
            dep = std::make_unique<Departure>(d, c.known, 0, std::vector<std::string>{}, "");
            // The step is already in the starter table, so the departure finds it and has to
            // reject it by its state, which is a different path from not finding it at all.
            if (c.terminated) dep->status.state(Status::STATE_COMPLETED);
        }
        StartdMigrateParms* p = parms("migr.3.0");
        auto* a = new Arrival(p);
        a->get_ref("test");
        a->accept = c.accept;
        const size_t before = schedd.received().size();
        LogCapture cap(D_ALWAYS | D_CKPT);
        exchange(*a);
        const std::string text = cap.take();
        EXPECT_TRUE(has(text, c.log)) << text;
        // In these cases no step reaches the arrival, so acceptStep must not have run.
        if (c.known == nullptr || c.terminated) {
            EXPECT_TRUE(has(text, "Error sending acknowledgement routing step migr.3.0.")) << text;
            EXPECT_TRUE(a->accepted.empty());
        }
        ASSERT_TRUE(schedd.waitForCount(before + 1, MigrateUpdateCmd, 120000));
        const Update u = readUpdate(schedd.received()[before]);
        EXPECT_EQ(u.step, "migr.3.0");
        EXPECT_EQ(u.event, MigrateUpdateData::MIGRATE_END);
        EXPECT_EQ(u.rc, MigrateUpdateData::MIGRATE_FAILED);
        EXPECT_EQ(u.origin, MigrateUpdateData::UPDATE_FROM_STARTD);
        EXPECT_TRUE(has(u.msg, c.msg)) << u.msg;
        // A fetch that failed early may leave no job to look at. Where there is one, its step must
        // not stay marked as migrating.
        if (a->job() != nullptr) {
            JobStep::cursor_t link = nullptr;
            auto* got = dynamic_cast<StartdStep*>(a->job()->getFirstJobStep(link));
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(got->migrating(), 0);
        }
        a->rel_ref("test");
        p->rel_ref("test");
    }
}

// Both steps hold the same two messages, which are joined in the order they were set. Only the
// failed update carries them, as "first. second.", while the ready one leaves them out.
TEST_F(Fetch, AnArrivalStepReportsReadyOrFailureWithItsMessages) {
    struct Case {
        const char* what;
        bool ready;
        int event, rc;
        const char* msg;
    } cases[] = {
        {"ready", true, MigrateUpdateData::MIGRATE_READY, MigrateUpdateData::MIGRATE_OK, ""},
        {"failed", false, MigrateUpdateData::MIGRATE_END, MigrateUpdateData::MIGRATE_FAILED, "first. second."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Departure arrival(d, "migr.4.0", 0, {}, "");
        arrival.status.setMessage(Status::MSG_ERROR, string("first. "));
        arrival.status.setMessage(Status::MSG_ERROR, string("second."));
        const size_t before = schedd.received().size();
        if (c.ready)
            arrival.step->sendMigrateReady();
        else
            arrival.step->sendMigrateFailed();
        ASSERT_TRUE(schedd.waitForCount(before + 1, MigrateUpdateCmd, 120000));
        const Update u = readUpdate(schedd.received()[before]);
        EXPECT_EQ(u.step, "migr.4.0");
        EXPECT_EQ(u.event, c.event);
        EXPECT_EQ(u.rc, c.rc);
        EXPECT_EQ(u.origin, MigrateUpdateData::UPDATE_FROM_STARTD);
        EXPECT_EQ(u.msg, c.msg);
    }
    // A job whose schedd is unknown sends nothing and says so.
    Departure lost(d, "migr.5.0", 0, {}, "");
    lost.job->scheddHost(string(""));
    LogCapture cap(D_ALWAYS);
    lost.step->sendMigrateReady();
    EXPECT_TRUE(has(cap.take(),
                    "migr.5.0 Unable to send migrate update transaction to job manger on , machine object not found."));
}

// One step is led through three kinds of update: a failed end is passed to its starter, a message
// goes to the command waiting on a port, and a successful end is left to the step's removal.
// processData returns 0 each time, so the peers and _record_event are what tell the outcomes
// apart.
TEST_F(Fetch, AFailedEndGoesToTheStarterAndAMessageToTheWaitingCommand) {
    // The starter's socket is named by its pid in the communication
    // directory; no process is signalled here.
    const int fake_pid = 424242;
    Peer starter;
    // The path is built from the same pid the step is given below, here ".424242_startd_sun". The
    // peer has to listen before processData tries to reach the starter.
    ASSERT_TRUE(starter.listenUnix(dir_ + "/." + std::to_string(fake_pid) + "_startd_sun"));
    Peer waiting;
    const int wport = waiting.listenTcp("127.0.0.1");
    ASSERT_GT(wport, 0);
    Departure dep(d, "migr.6.0", 0, {}, "");
    dep.step->pid(fake_pid);
    // This machine and port say where the waiting command listens, and they are how a message
    // finds its way to the second peer.
    dep.step->ckptCmdMachine(string("127.0.0.1"));
    dep.step->ckptCmdPort(wport);

    auto* end = new StartdMigrateUpdateData;
    end->get_ref("test");
    end->stepId = "migr.6.0";
    end->event = MigrateUpdateData::MIGRATE_END;
    end->migrateReturnCode = MigrateUpdateData::MIGRATE_FAILED;
    end->migrateMsg = "to the starter";
    EXPECT_EQ(end->processData(dep.step), 0);
    auto got = starter.next(MigrateUpdateCmd, 120000);
    ASSERT_TRUE(got.has_value());
    const Update u = readUpdate(*got);
    EXPECT_EQ(u.msg, "to the starter");
    EXPECT_EQ(u.route >> 28, static_cast<unsigned>(QV_XactStartd));
    EXPECT_EQ((u.route >> 24) & 0xF, static_cast<unsigned>(QV_XactStarter));
    EXPECT_EQ(end->_record_event, 0) << "a failed end leaves the step here";
    end->rel_ref("test");

    // A message while the step does not migrate stays here; the next one,
    // with the flag set, is the first the command sees.
    for (int flag : {0, 1}) {
        auto* m = new StartdMigrateUpdateData;
        m->get_ref("test");
        m->stepId = "migr.6.0";
        m->event = MigrateUpdateData::MIGRATE_MESSAGE;
        m->migrateMsg = flag ? "second" : "first";
        dep.step->migrating(flag);
        EXPECT_EQ(m->processData(dep.step), 0);
        m->rel_ref("test");
    }
    auto msg = waiting.next(MigrateUpdateCmd, 120000);
    ASSERT_TRUE(msg.has_value());
    const Update w = readUpdate(*msg);
    EXPECT_EQ(w.msg, "second");
    EXPECT_EQ((w.route >> 24) & 0xF, static_cast<unsigned>(QV_XactAPI));
    EXPECT_EQ(waiting.received().size(), 1u);
    dep.step->migrating(0);

    // Any other end removes the step on a thread of its own.
    auto* ok = new StartdMigrateUpdateData;
    ok->get_ref("test");
    ok->stepId = "migr.6.0";
    ok->event = MigrateUpdateData::MIGRATE_END;
    ok->migrateReturnCode = MigrateUpdateData::MIGRATE_OK;
    EXPECT_EQ(ok->processData(dep.step), 0);
    // The successful end leaves 2 here, where the failed end above left 0.
    EXPECT_EQ(ok->_record_event, 2);
    ok->rel_ref("test");
}

}  // namespace
