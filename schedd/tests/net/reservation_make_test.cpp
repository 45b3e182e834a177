// A user's reservation request against a peer playing the central manager:
// numbered and forwarded, never stored here; the manager's silence, a
// missing number and the step re-asks; the job's steps bound.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "../SpoolFixtures.h"
#include "thread/tests/LogCapture.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/MachineStreamQueue.h"
#include "job/Reservation.h"
#include "queue/JobQueue.h"
#include "queue/ReservationQueue.h"
#include "reservation/QvMakeReservationParms.h"
#include "schedd/MakeReservationInboundTransaction.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "thread/Thread.h"

using namespace scheddtest;

namespace {

struct ResDaemon : SpoolDaemon {
    using SpoolDaemon::SpoolDaemon;
    std::mutex m;
    std::vector<int> pauses;
    // Whether the waiting handler held the control token at each pause.
    std::vector<bool> heldControl;
    string scheddHostName() override { return string("mkhost"); }
    void reservationRetryDelay(int ms) override {
        std::lock_guard<std::mutex> g(m);
        pauses.push_back(ms);
        heldControl.push_back(Thread::hasControl());
    }
};

struct Rig {
    SpoolDir dir;
    ResDaemon d{dir.path};
    Peer cm;
    int saved = MachineQueue::retry_base_ms;
    explicit Rig(bool queues = true) {
        MachineQueue::retry_base_ms = 10;
        MachineQueue::retry_max_ms = 20;
        if (queues) {
            EXPECT_EQ(d.createQueues(), 0);
            EXPECT_EQ(d.readQueues(), 0);
        }
        const int port = cm.listenTcp("127.0.0.1");
        d.setNegotiatorQueue(new MachineStreamQueue("cm", port, AfInet, MachineQueue::QV_TOL),
                             Machine::get_machine("127.0.0.1"));
    }
    ~Rig() {
        MachineQueue::retry_base_ms = saved;
        MachineQueue::retry_max_ms = 60000;
    }
};

struct Reply {
    int ack = -99, number = -99;
    std::string host;
};

// Sends the request as a user's process does and reads both answer records.
Reply ask(QV_reservation_data kind, const char* step = "", int bind = 0) {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    QvStream client(new FileDesc(sv[0]), 30);
    QvStream server(new FileDesc(sv[1]), 30);
    QvMakeReservationParms* p = new QvMakeReservationParms();
    p->get_ref("test");
    p->dataType = kind;
    p->jobStep = step;
    p->bind = bind;
    p->duration = 600;
    // What the request claims about the schedd's fields is overwritten.
    p->reservationNumber = 4242;
    p->userName = "mallory";
    p->isAdministrator = 1;
    client.encode();
    Element* e = p;
    client.route(e);
    client.endofrecord(TRUE);
    p->rel_ref("test");
    server.decode();
    std::thread t([&] {
        // Handlers start with the token; the manager queue's thread needs it
        // to send the request, so a handler that kept it would never be answered.
        Thread::gainControl();
        CommandDriver<MakeReservationInboundTransaction>::run(server, Machine::get_machine("127.0.0.1"), nullptr);
        shutdown(sv[1], SHUT_WR);
    });
    Reply r;
    client.decode();
    if (xdr_int(client.xdrs(), &r.ack)) {
        client.skiprecord();
        string host;
        if (client.route(r.number) && client.route(host)) r.host = host.c_str();
    }
    t.join();
    return r;
}

QvMakeReservationParms* decodeRequest(const Received& got) {
    QvMakeReservationParms* out = nullptr;
    got.reader().read([&out](QvStream& s) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) return false;
        out = dynamic_cast<QvMakeReservationParms*>(e);
        if (out == nullptr) Element::discard(e);
        return out != nullptr;
    });
    return out;
}

}  // namespace

// The 123s the manager peer recorded; it records after it answered, so
// the last one may come a moment after the schedd's reply.
int askedCount(Peer& cm, int expected) {
    int asked = 0;
    for (int i = 0; i < 200; ++i) {
        asked = 0;
        for (const Received& x : cm.received()) asked += x.command == MakeReservationCmd;
        if (asked >= expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return asked;
}

TEST(MakeReservation, NumberedForwardedAndAnsweredButNeverStored) {
    Rig rig;
    rig.cm.on(MakeReservationCmd, [](Exchange& x) { x.answer(0); });
    // The first number the reservation queue hands out.
    Reply r = ask(RESERVATION_BY_NODE);
    EXPECT_EQ(r.ack, 0);
    EXPECT_GE(r.number, 1);
    EXPECT_EQ(r.host, "mkhost");
    auto got = rig.cm.next(MakeReservationCmd);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->route, 0x2300007Bu);
    QvMakeReservationParms* sent = decodeRequest(*got);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->reservationNumber, r.number);
    EXPECT_EQ(sent->scheddHost, string("mkhost"));
    // No authenticated peer: no user and no administrator.
    EXPECT_EQ(sent->userName, string(""));
    EXPECT_EQ(sent->isAdministrator, 0);
    EXPECT_EQ(sent->duration, 600);
    Element::discard(sent);
    EXPECT_TRUE(rig.d.spool().reservationTree().empty());
    int spooled = 0;
    rig.d.spool().reservationQueue()->scan([&](Reservation* res) {
        ++spooled;
        Element::discard(res);
        return 0;
    });
    EXPECT_EQ(spooled, 0);
    // Each request takes a number of its own.
    EXPECT_EQ(ask(RESERVATION_BY_NODE).number, r.number + 1);
}

TEST(MakeReservation, ASilentManagerIsAskedThreeTimesThenAnswersMinus8) {
    LogCapture log(D_ALWAYS);
    Rig rig;
    rig.cm.on(MakeReservationCmd, [](Exchange& x) { x.hangUp(); });
    Reply r = ask(RESERVATION_BY_NODE);
    EXPECT_EQ(r.ack, -8);
    EXPECT_EQ(r.host, "mkhost");
    const int asked = askedCount(rig.cm, 3);
    EXPECT_EQ(asked, 3);
    EXPECT_NE(log.text().find("RES: Tried to send request to make reservation mkhost." + std::to_string(r.number) +
                              ".r to CM 3 times. Giving up.\n"),
              std::string::npos);
}

TEST(MakeReservation, NoNumberAnswersMinus9AndStillSendsTheNumberRecord) {
    Rig rig(false);
    rig.cm.on(MakeReservationCmd, [](Exchange& x) { x.answer(0); });
    Reply r = ask(RESERVATION_BY_NODE);
    EXPECT_EQ(r.ack, -9);
    EXPECT_EQ(r.number, -1);
    EXPECT_EQ(r.host, "mkhost");
    EXPECT_FALSE(rig.cm.next(MakeReservationCmd, 200));
}

TEST(MakeReservation, AStepNotYetQueuedIsAskedAgainNineteenTimes) {
    Rig rig;
    rig.cm.on(MakeReservationCmd, [](Exchange& x) { x.answer(-15); });
    Reply r = ask(RESERVATION_BY_JOBSTEP, "nostep.1.0");
    EXPECT_EQ(r.ack, -15);
    const int asked = askedCount(rig.cm, 20);
    EXPECT_EQ(asked, 20);
    std::vector<int> want;
    for (int p = 500; p <= 9500; p += 500) want.push_back(p);
    EXPECT_EQ(rig.d.pauses, want);
    EXPECT_EQ(rig.d.heldControl, std::vector<bool>(want.size(), false));

    // A node reservation answered -15 is not asked again.
    rig.d.pauses.clear();
    EXPECT_EQ(ask(RESERVATION_BY_NODE).ack, -15);
    EXPECT_TRUE(rig.d.pauses.empty());
}

namespace {

// The reservation id of every step of the job as its spool row holds it,
// read through a queue of its own as a restarted schedd reads it.
std::vector<std::string> spooledReservationIds(const SpoolDir& dir, const std::string& jobId) {
    std::vector<std::string> ids;
    JobQueue q(dir.path.c_str(), O_RDWR, 0660, [](const char*) {});
    EXPECT_TRUE(q.isOpen());
    q.scan([&](Job* j) {
        if (j->id().c_str() == jobId) {
            JobStep::cursor_t c = nullptr;
            for (Step* s = j->getFirstJobStep(c); s != nullptr; s = j->getNextJobStep(c))
                ids.emplace_back(s->reservationId().c_str());
        }
        Element::discard(j);
        return 0;
    });
    return ids;
}

}  // namespace

TEST(MakeReservation, ARetryThatSucceedsBindsTheJobsStepsInMemoryAndInTheSpool) {
    for (int binding : {1, 0}) {
        SCOPED_TRACE(binding);
        Rig rig;
        std::atomic<int> calls{0};
        rig.cm.on(MakeReservationCmd, [&calls](Exchange& x) { x.answer(++calls < 3 ? -15 : 0); });
        RkJob* job = makeJob(70 + binding, 2);
        stepOf(job, 0)->reservationBinding(binding);
        ASSERT_EQ(rig.d.spool().jobQueue()->store(*job), 0);
        ASSERT_EQ(rig.d.insertJob(job, 0), 0);
        const std::string step = "host." + std::to_string(70 + binding) + ".0";
        Reply r = ask(RESERVATION_BY_JOBSTEP, step.c_str(), 1);
        EXPECT_EQ(r.ack, 0);
        EXPECT_EQ(rig.d.pauses, (std::vector<int>{500, 1000}));
        const std::string id = binding ? "mkhost." + std::to_string(r.number) + ".r" : "";
        EXPECT_EQ(stepOf(job, 0)->reservationId().c_str(), id);
        EXPECT_EQ(stepOf(job, 1)->reservationId().c_str(), id);
        EXPECT_EQ(spooledReservationIds(rig.dir, job->id().c_str()), (std::vector<std::string>{id, id}));
        rig.d.deleteJob(job);
        job->rel_ref("test");
    }
}

TEST(MakeReservation, ARefusedOrUnboundRequestLeavesTheSpooledStepsAlone) {
    struct Case {
        int answer, bind;
    };
    for (Case c : {Case{-2, 1}, Case{0, 0}}) {
        SCOPED_TRACE(c.answer);
        Rig rig;
        rig.cm.on(MakeReservationCmd, [c](Exchange& x) { x.answer(c.answer); });
        RkJob* job = makeJob(80, 2);
        stepOf(job, 0)->reservationBinding(1);
        ASSERT_EQ(rig.d.spool().jobQueue()->store(*job), 0);
        ASSERT_EQ(rig.d.insertJob(job, 0), 0);
        EXPECT_EQ(ask(RESERVATION_BY_JOBSTEP, "host.80.0", c.bind).ack, c.answer);
        EXPECT_EQ(stepOf(job, 0)->reservationId().c_str(), std::string());
        EXPECT_EQ(spooledReservationIds(rig.dir, "host.80"), (std::vector<std::string>{"", ""}));
        rig.d.deleteJob(job);
        job->rel_ref("test");
    }
}
