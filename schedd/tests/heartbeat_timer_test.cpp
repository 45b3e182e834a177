// The heartbeat of an interactive job's API process: its step-ups, its three
// tries, and which jobs get one.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "Fixtures.h"
#include "schedd/HeartbeatTimer.h"
#include "schedd/ScheddJob.h"

using namespace scheddtest;

namespace {

// Answers as told, records the pauses and the forced completion, and keeps
// the period without a timer thread.
struct ScriptedHeartbeat : HeartbeatTimer {
    std::vector<int> answers;  // per try; empty: the real connection
    size_t tries = 0;
    std::vector<int> delays;
    int forced = 0;
    int period = 60000;
    explicit ScriptedHeartbeat(ScheddJob* j) : HeartbeatTimer(j) {}
    // Both branches count the try, so tries holds for scripted and real connections alike. The
    // base class's connection does not know of the counter, hence the bump before the call.
    int attemptConnection() override {
        if (answers.empty()) {
            ++tries;
            return HeartbeatTimer::attemptConnection();
        }
        // The index wraps, so a script of one answer serves a whole test: {1} succeeds on try 0,
        // 1, 2 and so on.
        return answers[tries++ % answers.size()];
    }
    // Recording the pause instead of sleeping keeps the 1000 and 2000 ms waits out of the test's
    // run time.
    void delay(int ms) override { delays.push_back(ms); }
    void forceComplete(const string&, time_t) override { ++forced; }
    void update_interval(int ms) override { period = ms; }
    // The action checks the interval the timer runs with.
    void start() { interval = 60000; }
};

// Leaves sin_port at 0, so the kernel picks a free port, which getsockname then reads back into
// port. Returns the listening descriptor for the caller to close, or -1 with port untouched.
int listenOnLoopback(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

TEST(Heartbeat, StepsUpAt15And30And42) {
    RkJob* j = makeJob(41, 1, Job::INTERACTIVE);
    j->submitHost("localhost");
    ScheddJob* sj = new ScheddJob(j);
    sj->get_jobRef("test");
    ScriptedHeartbeat h(sj);
    h.answers = {1};
    h.start();
    // The entries sit on both sides of each threshold: at 14 beats the period is still 60000, at
    // 15 it is 120000. The entry at 60 shows that 600000 stays in force after 42.
    struct Step {
        int count;
        int period;
    } expect[] = {{2, 60000}, {14, 60000}, {15, 120000}, {29, 120000}, {30, 300000}, {41, 300000}, {42, 600000},
                  {60, 600000}};
    // Mirrors the heartbeat's own count, which one action takes to 2, so the loop runs
    // IntervalAction exactly e.count - count times for an entry.
    int count = 1;
    for (const Step& e : expect) {
        while (count < e.count) {
            h.IntervalAction();
            ++count;
        }
        EXPECT_EQ(h.heartbeatCount(), e.count);
        // The period is the last value given to update_interval, or the initial 60000 while no
        // step-up has come.
        EXPECT_EQ(h.period, e.period) << e.count;
    }
    EXPECT_EQ(h.forced, 0);
    sj->rel_jobRef("test");
    j->rel_ref("test");
}

TEST(Heartbeat, ThreeTriesOneAndTwoSecondsApartThenForcedCompletion) {
    RkJob* j = makeJob(42, 1, Job::INTERACTIVE);
    j->submitHost("127.0.0.1");
    ScheddJob* sj = new ScheddJob(j);
    sj->get_jobRef("test");
    // A pause falls between two tries and not after the last one: {0, 0, 0} gives three tries but
    // two delays, and then the forced completion.
    struct Case {
        std::vector<int> answers;
        size_t tries;
        std::vector<int> delays;
        int forced;
    } cases[] = {
        {{1}, 1, {}, 0},
        {{0, 1}, 2, {1000}, 0},
        {{0, 0, 1}, 3, {1000, 2000}, 0},
        {{0, 0, 0}, 3, {1000, 2000}, 1},
    };
    for (const Case& k : cases) {
        // A fresh heartbeat per case, because tries, delays and forced add up over an object's
        // life.
        ScriptedHeartbeat h(sj);
        h.answers = k.answers;
        h.connectToAPI();
        EXPECT_EQ(h.tries, k.tries);
        EXPECT_EQ(h.delays, k.delays);
        EXPECT_EQ(h.forced, k.forced);
    }
    // The real connection: a listening API port answers, a closed one does not.
    int port = 0;
    const int fd = listenOnLoopback(port);
    ASSERT_GE(fd, 0);
    j->apiPort(port);
    {
        // The answers stay empty here, which sends attemptConnection to the real connection.
        ScriptedHeartbeat h(sj);
        h.connectToAPI();
        EXPECT_EQ(h.tries, 1u);
        EXPECT_EQ(h.forced, 0);
    }
    // With the listener gone the port stored in the job refuses connections, so the same job now
    // uses up its three tries.
    close(fd);
    {
        ScriptedHeartbeat h(sj);
        h.connectToAPI();
        EXPECT_EQ(h.tries, 3u);
        EXPECT_EQ(h.forced, 1);
    }
    sj->rel_jobRef("test");
    j->rel_ref("test");
}

TEST(Heartbeat, AJobWithoutIdSwitchesToAnHour) {
    // Without a job there is no one to connect to: the action sets 3600000 ms, one hour, and makes
    // no try.
    ScriptedHeartbeat h(nullptr);
    h.start();
    h.IntervalAction();
    EXPECT_EQ(h.period, 3600000);
    EXPECT_EQ(h.tries, 0u);
}

TEST(Heartbeat, OnlyInteractiveJobsThatCannotCheckpointGetOne) {
    struct Case {
        Job::step_type type;
        int checkpoint;
        bool timer;
    } cases[] = {{Job::BATCH, ScheddJob::CheckpointNo, false},
                 {Job::INTERACTIVE, 3, false},
                 {Job::INTERACTIVE, ScheddJob::CheckpointNo, true}};
    for (const Case& k : cases) {
        RkJob* j = makeJob(43, 1, k.type);
        // The checkpoint value goes into the step before the ScheddJob is built, so that it is
        // there when the job's timer is decided on.
        stepOf(j, 0)->getStepVars().checkpoint = k.checkpoint;
        ScheddJob* sj = new ScheddJob(j);
        sj->get_jobRef("test");
        EXPECT_EQ(sj->heartbeatTimer() != nullptr, k.timer);
        if (k.timer) {
            EXPECT_EQ(sj->heartbeatTimer()->get_interval(), 60000);
            sj->completeWasReceived();
            // The completion stops the timer by setting its interval to 0; the timer object itself
            // stays in place, so the pointer can still be used.
            EXPECT_EQ(sj->heartbeatTimer()->get_interval(), 0);
        }
        sj->rel_jobRef("test");
        j->rel_ref("test");
    }
}
