// Holds asked of the central manager, in the administrator's name.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "thread/tests/LogCapture.h"
#include "../Fixtures.h"
#include "api/common/QvHoldParms.h"
#include "fwork/AllCommands.h"
#include "fwork/MachineStreamQueue.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddStep.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"

using namespace scheddtest;

namespace {

// Checks the hold requests a daemon sends to its central manager, which is a peer on the loopback
// address. HoldRig connects the two; a test then calls holdStep or holdJob and takes the request
// from the peer, and decodeHold turns its body back into an object whose fields can be compared.
// Cases where no hold may go out are checked by a short wait that must end empty, or through the
// log. The last test builds its own peer, one that hangs up, to count the attempts.
struct HoldRig {
    RkDaemon d;
    Peer cm;
    int port;
    HoldRig() : port(cm.listenTcp("127.0.0.1")) {
        cm.on(HoldCmd, [](Exchange& x) { x.answer(1); });
        d.setNegotiatorQueue(new MachineStreamQueue("cm", port, AfInet, MachineQueue::QV_TOL),
                             Machine::get_machine("127.0.0.1"));
    }
};

// Decodes the body as a generic Element and accepts it only if it is a QvHoldParms; otherwise the
// answer is null. The caller owns the result and deletes it.
QvHoldParms* decodeHold(const Received& r) {
    QvHoldParms* out = nullptr;
    BodyReader b = r.reader();
    b.read([&](QvStream& s) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return false;
        out = dynamic_cast<QvHoldParms*>(e);
        return out != nullptr;
    });
    return out;
}

}  // namespace

TEST(Holds, AStepHoldCarriesTheStepIdAndTheSeal) {
    HoldRig r;
    RkJob* job = makeJob(1, 1);
    job->schedulerId(string(""));
    RkStep* step = stepOf(job, 0);
    step->messages(string("why not"));
    ScheddStep* ss = new ScheddStep(step);
    ss->get_stepRef("test");
    r.d.holdStep(ss, QV_HOLD_SYSTEM);
    auto got = r.cm.next(HoldCmd);
    ASSERT_TRUE(got);
    QvHoldParms* p = decodeHold(*got);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(58, p->getCmd());
    EXPECT_EQ(QV_HOLD_SYSTEM, p->holdType);
    ASSERT_EQ(1, p->stepList.size());
    EXPECT_STREQ("host.1.0", p->stepList[0].c_str());
    EXPECT_EQ(0, p->jobList.size());
    EXPECT_STREQ("why not", p->message.c_str());
    EXPECT_GT(p->getTimeStamp(), 0);
    delete p;
    // An outside scheduler's step is never held this way.
    job->schedulerId(string("elsewhere"));
    // Step, daemon and peer are the same as in the hold that went through; the scheduler id is
    // what changed, so the silence that follows can be put down to it.
    r.d.holdStep(ss, QV_HOLD_USER);
    EXPECT_FALSE(r.cm.next(HoldCmd, 300));
    ss->rel_stepRef("test");
    job->rel_ref("test");
}

TEST(Holds, AJobHoldNeedsAKnownJobOrAKnownManager) {
    HoldRig r;
    RkJob::installCreator();
    RkJob* job = makeJob(2, 1);
    job->schedulerId(string("elsewhere"));
    // The daemon has to know the job to see that an outside scheduler owns it. host.2 is therefore
    // refused, while the unknown host.404 is passed on to the manager.
    r.d.insertJob(job, 0);
    r.d.holdJob(string("host.2"), QV_HOLD_USER);
    EXPECT_FALSE(r.cm.next(HoldCmd, 300));
    r.d.holdJob(string("host.404"), QV_HOLD_USER);
    auto got = r.cm.next(HoldCmd);
    ASSERT_TRUE(got);
    QvHoldParms* p = decodeHold(*got);
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(1, p->jobList.size());
    EXPECT_STREQ("host.404", p->jobList[0].c_str());
    delete p;
    // No manager known: nothing for a job the schedd does not hold.
    RkDaemon lone;
    LogCapture log(D_ALWAYS);
    lone.holdJob(string("host.405"), QV_HOLD_USER);
    // This daemon has no peer to watch, so the log is searched for a trace of a sent transaction
    // instead.
    EXPECT_EQ(std::string::npos, log.text().find("transaction 40"));
    r.d.deleteJob(job);
    job->rel_ref("test");
}

TEST(Holds, AHoldIsSentAtMostSixTimes) {
    LogCapture log(D_ALWAYS);
    // The retry delays are static. They are cut to milliseconds so that six attempts fit in the
    // wait below, and set back at the end for later tests.
    MachineQueue::retry_base_ms = 5;
    MachineQueue::retry_max_ms = 10;
    Peer cm;
    const int port = cm.listenTcp("127.0.0.1");
    int tries = 0;
    cm.on(HoldCmd, [&tries](Exchange& x) {
        ++tries;
        // Hanging up without an answer makes the attempt fail, which is what causes the next one.
        x.hangUp();
    });
    {
        RkDaemon d;
        d.setNegotiatorQueue(new MachineStreamQueue("cm", port, AfInet, MachineQueue::QV_TOL),
                             Machine::get_machine("127.0.0.1"));
        d.holdJob(string("host.406"), QV_HOLD_USER);
        // Waits up to 1000 times 10 ms, inside the block, so that the daemon and its queue stay
        // alive while the retries run.
        for (int i = 0; i < 1000 && log.text().find("Giving up") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(std::string::npos, log.text().find("tried to send to central manager 6 times. Giving up.\n"));
    // The handler writes the plain int tries, so the peer is stopped before it is read. The exact
    // comparison then catches a seventh attempt as well as a missing one.
    cm.stop();
    EXPECT_EQ(6, tries);
    MachineQueue::retry_base_ms = 1000;
    MachineQueue::retry_max_ms = 60000;
}
