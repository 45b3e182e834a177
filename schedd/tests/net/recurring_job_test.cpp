// A job of a recurring reservation goes back to a peer playing the central
// manager (171): every step takes the id of the new binding, in memory and
// in the spool, one step lock at a time; a manager that keeps failing gets
// one reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "thread/tests/LogCapture.h"
#include "../SpoolFixtures.h"
#include "fwork/AllCommands.h"
#include "fwork/MachineStreamQueue.h"
#include "schedd/RecurringJobArrivedOutboundTransaction.h"
#include "schedd/ScheddJob.h"
#include "standins/peer/Peer.h"

using namespace scheddtest;

namespace {

bool eventually(const std::function<bool()>& f, int ms = 20000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// Records each spool rewrite (step id, its reservation id then) and can fail
// one step's.
struct RebindDaemon : SpoolDaemon {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> preserved;
    std::string failFor;
    explicit RebindDaemon(const std::string& dir) : SpoolDaemon(dir) {}
    int preserveStep(Step* s) override {
        {
            std::lock_guard<std::mutex> g(m);
            preserved.emplace_back(s->id().c_str(), s->reservationId().c_str());
        }
        if (failFor == s->id().c_str()) return -1;
        return RkDaemon::preserveStep(s);
    }
    size_t preservedCount() {
        std::lock_guard<std::mutex> g(m);
        return preserved.size();
    }
};

void pointAtCM(RkDaemon& d, int port) {
    d.setNegotiatorQueue(new MachineStreamQueue("cm", port, AfInet, MachineQueue::QV_TOL),
                         Machine::get_machine("127.0.0.1"));
}

// A job of n steps in the daemon's trees and spool, the first bound to id.
struct BoundJob {
    RkJob* job;
    ScheddJob* sj;
    BoundJob(RkDaemon& d, const char* jobId, int n, const char* reservation) {
        job = new RkJob();
        job->get_ref("test");
        job->id(string(jobId));
        for (int i = 0; i < n; ++i) {
            RkStep* s = new RkStep();
            s->id(string((std::string(jobId) + "." + std::to_string(i)).c_str()));
            s->reservationId(string(reservation));
            job->addStep(s);
        }
        d.insertJob(job, 0);
        if (d.spool().jobQueue() != nullptr) d.spool().jobQueue()->store(*job);
        sj = d.findJob(job->id());
    }
    ~BoundJob() {
        sj->rel_jobRef("test");
        job->rel_ref("test");
    }
    RkStep* step(int i) { return stepOf(job, i); }
};

int countOf(const Peer& p, int command) {
    const std::vector<Received> all = p.received();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const Received& r) { return r.command == command; }));
}

// The reservation id of each step of the job as the spool holds it.
std::map<std::string, std::string> spooled(RkDaemon& d, const char* jobId) {
    std::map<std::string, std::string> ids;
    d.spool().jobQueue()->scan([&](Job* j) {
        if (j->id() == jobId) {
            JobStep::cursor_t c = nullptr;
            for (Step* s = j->getFirstJobStep(c); s != nullptr; s = j->getNextJobStep(c))
                ids[s->id().c_str()] = s->reservationId().c_str();
        }
        j->get_ref("test");
        j->rel_ref("test");
        return 0;
    });
    return ids;
}

}  // namespace

TEST(RecurringReservationId, TheLastRRule) {
    const struct {
        const char* id;
        int oid;
        const char* out;
        int loc;
    } cases[] = {
        {"host.12.r", 7, "host.12.r.7", 8},   {"host.12.r.5", 8, "host.12.r.8", 8},
        {"abc.5.r", 3, "abc.5.r.3", 6},       {"abc.5", 3, "r.3", -1},
        {"r.4", 9, "r.9", 0},                 {"", 1, "r.1", -1},
        {"srv.4.r.12", 0, "srv.4.r.0", 6},    {"srv.4", 2, "sr.2", 1},
        {"cm.6.r.2", -5, "cm.6.r.-5", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        int loc = -2;
        EXPECT_STREQ(c.out, RecurringJobArrivedOutboundTransaction::newReservationId(string(c.id), c.oid, loc).c_str());
        EXPECT_EQ(c.loc, loc);
    }
}

TEST(RecurringJobArrived, EveryStepTakesTheNewBindingInMemoryAndInTheSpool) {
    LogCapture log(0x100000001ULL);
    SpoolDir dir;
    Peer cm;
    const int port = cm.listenTcp("127.0.0.1");
    cm.on(RecurringJobArrivedCmd, [](Exchange& x) { x.reply(Outgoing::record().putInt(7).putInt(0)); });
    RebindDaemon d(dir.path);
    ASSERT_EQ(0, d.createJobQueue());
    pointAtCM(d, port);
    BoundJob b(d, "rj.1", 3, "cm.host.12.r");
    d.failFor = "rj.1.1";
    ASSERT_EQ(1, d.queueJobUpdateToNegotiator(new RecurringJobArrivedOutboundTransaction(RecurringJobArrivedCmd, b.sj)));
    auto got = cm.next(RecurringJobArrivedCmd);
    ASSERT_TRUE(got);
    EXPECT_EQ(0x230000abu, got->route);
    EXPECT_GT(got->body.size(), 8u);
    ASSERT_TRUE(eventually([&] { return d.preservedCount() == 3; }));
    for (int i = 0; i < 3; ++i) EXPECT_STREQ("cm.host.12.r.7", b.step(i)->reservationId().c_str());
    {
        std::lock_guard<std::mutex> g(d.m);
        EXPECT_EQ("rj.1.0", d.preserved[0].first);
        EXPECT_EQ("rj.1.2", d.preserved[2].first);
        for (auto& p : d.preserved) EXPECT_EQ("cm.host.12.r.7", p.second);
    }
    ASSERT_TRUE(eventually(
        [&] { return log.text().find("stepsHaveTerminated: new_reservation_id = cm.host.12.r.7.\n") != std::string::npos; }));
    EXPECT_NE(std::string::npos,
              log.text().find("RES: RecurringJobArrivedOutboundTransaction: JobQueue update failed for Step rj.1.1.\n"));
    // One step's rewrite failed and was logged; the spool keeps whole jobs,
    // so the next step's rewrite carried that step's new id as well.
    auto ids = spooled(d, "rj.1");
    ASSERT_EQ(3u, ids.size());
    for (auto& e : ids) EXPECT_EQ("cm.host.12.r.7", e.second) << e.first;
    // One exchange: no retry, no reset.
    EXPECT_FALSE(cm.next(ScheddResetCmd, 300));
    EXPECT_EQ(0, countOf(cm, ScheddResetCmd));
    EXPECT_TRUE(cm.waitForCount(1, RecurringJobArrivedCmd));
    EXPECT_EQ(1, countOf(cm, RecurringJobArrivedCmd));
}

TEST(RecurringJobArrived, AStepLockedByAnotherThreadKeepsItsIdUntilReleased) {
    LogCapture log(D_ALWAYS);
    SpoolDir dir;
    Peer cm;
    const int port = cm.listenTcp("127.0.0.1");
    // The manager answers only once the test holds the second step's lock:
    // the job has been sent by then, and its routing needed that lock.
    std::promise<void> sent, locked;
    std::shared_future<void> lockedNow = locked.get_future().share();
    cm.on(RecurringJobArrivedCmd, [&](Exchange& x) {
        sent.set_value();
        lockedNow.wait();
        x.reply(Outgoing::record().putInt(4).putInt(0));
    });
    RebindDaemon d(dir.path);
    pointAtCM(d, port);
    BoundJob b(d, "rj.2", 2, "cm.host.20.r.1");
    ScheddStep* second = d.findStep(b.step(1)->id(), "test");
    ASSERT_NE(nullptr, second);
    d.queueJobUpdateToNegotiator(new RecurringJobArrivedOutboundTransaction(RecurringJobArrivedCmd, b.sj));
    ASSERT_EQ(std::future_status::ready, sent.get_future().wait_for(std::chrono::seconds(20)));
    // As a start order would: the second step's write lock is held.
    second->Lock("test");
    locked.set_value();
    const bool firstDone = eventually([&] { return d.preservedCount() == 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string whileLocked = b.step(1)->reservationId().c_str();
    const size_t countWhileLocked = d.preservedCount();
    second->UnLock("test");
    EXPECT_TRUE(firstDone);
    EXPECT_STREQ("cm.host.20.r.4", b.step(0)->reservationId().c_str());
    EXPECT_EQ("cm.host.20.r.1", whileLocked);
    EXPECT_EQ(1u, countWhileLocked);
    ASSERT_TRUE(eventually([&] { return d.preservedCount() == 2; }));
    second->ShareLock("test");
    EXPECT_STREQ("cm.host.20.r.4", b.step(1)->reservationId().c_str());
    second->UnLock("test");
    second->rel_stepRef("test");
}

TEST(RecurringJobArrived, SixFailedAttemptsThenOneReset) {
    LogCapture log(D_ALWAYS);
    MachineQueue::retry_base_ms = 10;
    MachineQueue::retry_max_ms = 20;
    {
        SpoolDir dir;
        Peer cm;
        const int port = cm.listenTcp("127.0.0.1");
        // The first attempt gets its binding and then loses the connection;
        // the others lose it before any answer.
        std::atomic<int> attempts{0};
        cm.on(RecurringJobArrivedCmd, [&](Exchange& x) {
            if (++attempts == 1) {
                x.stream()->encode();
                int oid = 3;
                xdr_int(x.stream()->xdrs(), &oid);
                x.stream()->endofrecord(TRUE);
            }
            x.hangUp();
        });
        RebindDaemon d(dir.path);
        pointAtCM(d, port);
        BoundJob b(d, "rj.3", 1, "cm.host.30.r");
        d.queueJobUpdateToNegotiator(new RecurringJobArrivedOutboundTransaction(RecurringJobArrivedCmd, b.sj));
        ASSERT_TRUE(cm.next(ScheddResetCmd));
        // The last one is recorded after its hang-up, maybe after the reset.
        EXPECT_TRUE(cm.waitForCount(6, RecurringJobArrivedCmd));
        EXPECT_EQ(6, countOf(cm, RecurringJobArrivedCmd));
        EXPECT_FALSE(cm.next(ScheddResetCmd, 300));
        // The binding that did arrive was applied.
        EXPECT_STREQ("cm.host.30.r.3", b.step(0)->reservationId().c_str());
        const std::string t = log.text();
        EXPECT_NE(std::string::npos, t.find("Job rj.3 tried to send to central manager 6 times. Giving up.\n"));
        EXPECT_NE(std::string::npos, t.find("Queuing ResetCMOutboundTransaction to central manager.\n"));
        EXPECT_NE(std::string::npos, t.find("stepsHaveTerminated: Cannot receive"));
    }
    MachineQueue::retry_base_ms = 1000;
    MachineQueue::retry_max_ms = 60000;
}
