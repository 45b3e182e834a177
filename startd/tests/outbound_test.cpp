// The startd's outbound step transactions: the job reference they hold, the
// retry rules against a peer that refuses, and the lose-control mixin.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "fwork/AllCommands.h"
#include "fwork/MachineQueue.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "startd/LoseControl.h"
#include "startd/Startd.h"
#include "startd/StartdOutboundTransaction.h"
#include "startd/StartdReInit.h"
#include "startd/tests/RecordingStep.h"
#include "thread/tests/LogCapture.h"

namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Sends one int record; its reInit is the rule under test.
class StepNote : public StartdOutboundTransaction {
public:
    StepNote(StartdStep* s, std::function<int(int)> rule, std::atomic<int>* attempts, std::atomic<int>* gone,
             int command = StartdVerifyAckCmd)
        : StartdOutboundTransaction(command, SockStream, s), rule_(std::move(rule)), attempts_(attempts), gone_(gone) {}
    ~StepNote() override {
        if (gone_) ++*gone_;
    }
    void do_command() override {
        ran = true;
        if (stream == nullptr) return;
        stream->encode();
        int v = 1;
        status_ = stream->route(v) && stream->endofrecord(TRUE) ? 1 : 0;
    }
    int reInit(int attempt) override {
        ++*attempts_;
        return rule_(attempt);
    }
    std::atomic<bool> ran{false};

private:
    std::function<int(int)> rule_;
    std::atomic<int>* attempts_;
    std::atomic<int>* gone_;
};

struct TmpDir {
    TmpDir() {
        char tmpl[] = "/tmp/startd-out-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TmpDir() { std::filesystem::remove_all(path); }
    std::string path;
};

class StartdOutboundTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_base = MachineQueue::retry_base_ms.load();
        saved_max = MachineQueue::retry_max_ms.load();
        MachineQueue::retry_base_ms = 5;
        MachineQueue::retry_max_ms = 20;
    }
    void TearDown() override {
        MachineQueue::retry_base_ms = saved_base;
        MachineQueue::retry_max_ms = saved_max;
    }
    // Queues one transaction to a path nobody listens on and waits until the
    // queue has let it go; the failed attempts.
    int attemptsUntilDropped(const std::function<int(int)>& rule) {
        std::atomic<int> attempts{0}, gone{0};
        MachineQueue* q = new MachineQueue((dir.path + "/refusing").c_str(), SockStream);
        q->enQueue(new StepNote(held.step, rule, &attempts, &gone), nullptr);
        EXPECT_TRUE(waitFor([&] { return gone.load() == 1; }));
        q->rel_ref(nullptr);
        return attempts.load();
    }

    Startd d{1};
    TmpDir dir;
    CallLog log;
    HeldStep held{&log, "out.1"};
    int saved_base = 0, saved_max = 0;
};

TEST_F(StartdOutboundTest, HoldsTheStepsJob) {
    LogCapture cap(D_ALWAYS | D_REFCOUNT);
    auto* t = new StepNote(held.step, [](int) { return 0; }, nullptr, nullptr);
    EXPECT_EQ(held.job->display_ref(), 2);
    std::string text = cap.take();
    EXPECT_TRUE(has(text, "StartdOutboundTransaction::StartdOutboundTransaction(int, SocketType, StartdStep*): Step "
                          "out.1 reference count incremented to 2\n"));
    t->get_ref(nullptr);
    t->rel_ref(nullptr);
    EXPECT_EQ(held.job->display_ref(), 1);
    EXPECT_TRUE(has(cap.take(), ": Step out.1 reference count decremented to 1\n"));

    // Without a step (or a job) it still runs, and says so twice.
    StartdStep jobless;
    for (StartdStep* s : {static_cast<StartdStep*>(nullptr), &jobless}) {
        std::atomic<int> gone{0};
        auto* n = new StepNote(s, [](int) { return 0; }, nullptr, &gone);
        std::atomic<bool>* ran = &n->ran;
        n->get_ref(nullptr);
        MachineQueue* local = new MachineQueue();
        local->enQueue(n, nullptr);
        ASSERT_TRUE(waitFor([&] { return ran->load(); }));
        local->rel_ref(nullptr);
        n->rel_ref(nullptr);
        text = cap.take();
        EXPECT_EQ(gone.load(), 1);
        EXPECT_TRUE(has(text, "Attempt to get a reference on a NULL step or a step with a NULL job at line"));
        EXPECT_TRUE(has(text, "Attempt to release a reference on a NULL step or a step with a NULL job at line"));
        size_t first = text.find("NULL step");
        EXPECT_EQ(text.find("Attempt to get", first + 1), std::string::npos);
    }
}

TEST_F(StartdOutboundTest, RetryRules) {
    EXPECT_EQ(attemptsUntilDropped([](int) { return StartdReInit::never(); }), 1);

    int retry_count = 0;
    LogCapture cap(D_ALWAYS);
    EXPECT_EQ(attemptsUntilDropped([&](int) { return StartdReInit::bounded(retry_count, 3, "bounded"); }), 4);
    EXPECT_TRUE(has(cap.take(), "bounded: retry count is 4.\n"));
    d.shutting_down = 1;
    retry_count = 0;
    EXPECT_EQ(attemptsUntilDropped([&](int) { return StartdReInit::bounded(retry_count, 3, "bounded"); }), 1);
    d.shutting_down = 0;

    int left = 3;
    EXPECT_EQ(attemptsUntilDropped([&](int) { return StartdReInit::countdown(left); }), 4);

    int recovered = 0;
    EXPECT_EQ(attemptsUntilDropped([&](int) { return StartdReInit::giveUp([&] { ++recovered; }); }), 1);
    EXPECT_EQ(recovered, 1);
}

TEST_F(StartdOutboundTest, HandOverReachesTheOtherPeer) {
    Peer other;
    const std::string path = dir.path + "/other";
    ASSERT_TRUE(other.listenUnix(path));
    MachineQueue* to_other = new MachineQueue(path.c_str(), SockStream);
    std::atomic<int> successor_attempts{0};
    int attempts = attemptsUntilDropped([&](int) {
        return StartdReInit::handOver([&] {
            to_other->enQueue(new StepNote(held.step, [](int) { return 0; }, &successor_attempts, nullptr,
                                           StartdVerifyNeededCmd),
                              nullptr);
        });
    });
    EXPECT_EQ(attempts, 1);
    auto got = other.next(StartdVerifyNeededCmd, 10000);
    EXPECT_TRUE(got);
    to_other->drain();
    to_other->rel_ref(nullptr);
    EXPECT_EQ(successor_attempts.load(), 0);
}

TEST_F(StartdOutboundTest, DefaultRetriesUntilThePeerAccepts) {
    const std::string path = dir.path + "/late";
    std::atomic<int> attempts{0}, gone{0};
    MachineQueue* q = new MachineQueue(path.c_str(), SockStream);
    q->enQueue(new StepNote(held.step, [](int) { return StartdReInit::always(); }, &attempts, &gone), nullptr);
    ASSERT_TRUE(waitFor([&] { return attempts.load() >= 3; }));
    Peer late;
    ASSERT_TRUE(late.listenUnix(path));
    EXPECT_TRUE(late.next(StartdVerifyAckCmd, 10000));
    EXPECT_TRUE(waitFor([&] { return gone.load() == 1; }));
    q->rel_ref(nullptr);
}

TEST_F(StartdOutboundTest, LoseControlRunsBesideTheControlHolder) {
    std::atomic<bool> holding{false}, release{false};
    std::thread holder([&] {
        Thread::gainControl();
        holding = true;
        while (!release) std::this_thread::sleep_for(1ms);
        Thread::loseControl();
    });
    ASSERT_TRUE(waitFor([&] { return holding.load(); }));
    std::atomic<int> gone{0};
    auto* t = new LoseControl<StepNote>(held.step, [](int) { return 0; }, nullptr, &gone);
    std::atomic<bool>* ran = &t->ran;
    t->get_ref(nullptr);
    MachineQueue* local = new MachineQueue();
    local->enQueue(t, nullptr);
    EXPECT_TRUE(waitFor([&] { return ran->load(); }, 5000ms));
    release = true;
    holder.join();
    local->rel_ref(nullptr);
    t->rel_ref(nullptr);
}

}  // namespace
