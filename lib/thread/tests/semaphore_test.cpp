#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "thread/LockTrace.h"
#include "thread/Semaphore.h"

namespace {

struct Form {
    const char* what;
    int initial;
    int readers;
    int releases;  // v() calls, each from its own thread, before p() can succeed
};

// One release rule for every form: the builder's p() gets the semaphore only
// after the holds it was built with (or the posts it waits for) are released.
TEST(Semaphore, EveryFormIsTakenAfterItsReleases) {
    const Form forms[] = {
        {"free lock (1,0)", 1, 0, 0},
        {"wait count (0,0)", 0, 0, 1},
        {"read-held (0,1)", 0, 1, 1},
        {"barrier (0,3)", 0, 3, 3},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.what);
        Semaphore sem(f.initial, f.readers);
        EXPECT_EQ(f.readers, sem.sharedCount());
        std::atomic<bool> got{false};
        std::thread builder([&] {
            sem.p();
            got = true;
        });
        std::vector<std::thread> holders;
        for (int i = 0; i < f.releases; ++i) {
            // Before the last release nothing is free to take.
            EXPECT_FALSE(sem.unlocked());
            EXPECT_EQ(0, sem.getValue());
            holders.emplace_back([&] { sem.v(); });
            holders.back().join();
        }
        builder.join();
        EXPECT_TRUE(got);
        EXPECT_TRUE(sem.lockedExclusive());
        EXPECT_STREQ("Locked Exclusive", sem.state());
        sem.v();
        EXPECT_TRUE(sem.unlocked());
        EXPECT_STREQ("Unlocked", sem.state());
        EXPECT_EQ(1, sem.getValue());
    }
}

TEST(Semaphore, ReadersShareAndTheLastReleaseFreesTheLock) {
    Semaphore sem(1, 0);
    sem.pr();
    std::thread([&] { sem.pr(); }).join();
    EXPECT_EQ(2, sem.sharedCount());
    EXPECT_TRUE(sem.lockedShared());
    EXPECT_STREQ("Shared Lock", sem.state());

    std::atomic<bool> writer{false};
    std::thread w([&] {
        sem.p();
        writer = true;
        sem.v();
    });
    sem.v();
    EXPECT_EQ(1, sem.sharedCount());
    EXPECT_FALSE(sem.unlocked());
    sem.v();
    w.join();
    EXPECT_TRUE(writer);
    EXPECT_TRUE(sem.unlocked());
}

TEST(Semaphore, WaitCountAddsUpPosts) {
    Semaphore sem(0, 0);
    sem.v();
    sem.v();
    sem.p();
    sem.p();
    EXPECT_EQ(0, sem.getValue());
    sem.post_ready();
    EXPECT_EQ(1, sem.getValue());
}

TEST(Semaphore, PromoteAndDemote) {
    Semaphore sem(1, 0);
    ASSERT_EQ(0, sem.pr_promote());
    std::thread([&] { sem.pr(); }).join();  // a second reader
    std::atomic<bool> promoted{false};
    std::thread up([&] {
        // Not the promotable holder and not alone: refused, hold kept.
        EXPECT_EQ(-1, sem.promote());
    });
    up.join();
    std::thread leave([&] { sem.v(); });  // the second reader leaves
    leave.join();
    ASSERT_EQ(0, sem.promote());
    EXPECT_TRUE(sem.lockedExclusive());
    EXPECT_EQ(0, sem.demote());
    EXPECT_EQ(1, sem.sharedCount());
    EXPECT_EQ(-1, sem.demote());
    sem.v();
    EXPECT_TRUE(sem.unlocked());
    // A sole plain reader may promote too.
    sem.pr();
    EXPECT_EQ(0, sem.promote());
    sem.v();
    EXPECT_TRUE(sem.unlocked());
}

namespace {
// Waits for a flag another thread sets; false after a generous limit.
bool waitFor(const std::atomic<bool>& flag) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}
}  // namespace

// A write holder blocked elsewhere lends its hold: a guest reader gets in,
// an ordinary one does not, and the holder gets it back once the guest left.
TEST(Semaphore, ALentWriteHoldAdmitsGuestsOnlyUntilReclaimed) {
    Semaphore sem(1, 0);
    // Only a write holder lends; nothing lent, nothing to reclaim.
    EXPECT_EQ(-1, sem.lend());
    EXPECT_EQ(-1, sem.reclaim());
    // On a free lock a guest is an ordinary reader.
    ASSERT_EQ(0, sem.pr_guest());
    EXPECT_EQ(1, sem.sharedCount());
    EXPECT_EQ(-1, sem.lend());
    sem.v();
    EXPECT_TRUE(sem.unlocked());

    sem.p();
    std::thread([&] { EXPECT_EQ(-1, sem.lend()); }).join();  // not the holder
    std::atomic<bool> guest_in{false}, guest_out{false}, reader_in{false}, reclaimed{false};
    int as = -1;
    std::thread guest([&] {
        as = sem.pr_guest();  // waits: the hold is not lent yet
        guest_in = true;
        waitFor(guest_out);
        sem.v_guest();
    });
    std::thread reader([&] {
        sem.pr();
        reader_in = true;
        sem.v();
    });
    ASSERT_EQ(0, sem.lend());
    ASSERT_TRUE(waitFor(guest_in));
    EXPECT_EQ(1, as);
    EXPECT_TRUE(sem.lockedExclusive());
    std::thread back([&] {
        EXPECT_EQ(0, sem.reclaim());
        reclaimed = true;
    });
    EXPECT_FALSE(reclaimed.load());
    guest_out = true;
    guest.join();
    back.join();
    EXPECT_TRUE(reclaimed.load());
    EXPECT_FALSE(reader_in.load());
    // Reclaimed: a guest now waits like any reader, until the release.
    std::atomic<bool> late_in{false};
    std::thread late([&] {
        EXPECT_EQ(0, sem.pr_guest());
        late_in = true;
        sem.v();
    });
    sem.v();
    reader.join();
    late.join();
    EXPECT_TRUE(reader_in.load());
    EXPECT_TRUE(late_in.load());
    EXPECT_TRUE(sem.unlocked());
}

// A free lock makes its state on first use. Until then it answers as a free
// lock; then eight threads reach for one fresh lock at once, writers and
// readers, and still exclude each other (each fresh lock is raced on anew).
TEST(Semaphore, AFreshLockTakenByEightThreadsAtOnceExcludes) {
    {
        Semaphore fresh(1, 0);
        EXPECT_TRUE(fresh.unlocked());
        EXPECT_FALSE(fresh.lockedExclusive());
        EXPECT_FALSE(fresh.lockedShared());
        EXPECT_EQ(1, fresh.getValue());
        EXPECT_EQ(0, fresh.sharedCount());
        EXPECT_STREQ("Unlocked", fresh.state());
        EXPECT_EQ(nullptr, fresh.getWriteLockHolder());
        EXPECT_EQ(-1, fresh.reclaim());
        EXPECT_EQ(-1, fresh.promote());
        EXPECT_EQ(-1, fresh.demote());
        // An id of its own, the same each time it is asked for.
        Semaphore other(1, 0);
        const unsigned id = fresh.getid();
        EXPECT_NE(0u, id);
        EXPECT_EQ(id, fresh.getid());
        EXPECT_NE(id, other.getid());
    }
    constexpr int kThreads = 8;
    constexpr int kLocks = 200;
    for (int round = 0; round < kLocks; ++round) {
        SCOPED_TRACE(round);
        Semaphore sem(1, 0);
        std::atomic<int> ready{0};
        std::atomic<int> writers{0}, readers{0};
        std::atomic<bool> overlap{false};
        std::atomic<unsigned> ids[kThreads];
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                ids[i] = sem.getid();
                const bool write = i % 2 == 0;
                if (write) {
                    sem.p();
                    if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap = true;
                    if (!sem.lockedExclusive()) overlap = true;
                    writers.fetch_sub(1);
                } else {
                    sem.pr();
                    readers.fetch_add(1);
                    if (writers.load() != 0) overlap = true;
                    readers.fetch_sub(1);
                }
                sem.v();
            });
        for (std::thread& t : threads) t.join();
        EXPECT_FALSE(overlap.load());
        EXPECT_TRUE(sem.unlocked());
        EXPECT_EQ(1, sem.getValue());
        for (int i = 1; i < kThreads; ++i) EXPECT_EQ(ids[0].load(), ids[i].load());
    }
}

std::string at(const char* fn, int line) { return std::string("(") + fn + ", " + std::to_string(line) + ")"; }

TEST(LockTrace, WriteReadAndReleaseTexts) {
    LogCapture cap(D_LOCK);
    Semaphore sem(1, 0);
    const char* fn = __PRETTY_FUNCTION__;

    int l1 = __LINE__ + 1;
    WRITE_LOCK(sem, "test lock");
    int l2 = __LINE__ + 1;
    RELEASE_LOCK(sem, "test lock");
    int l3 = __LINE__ + 1;
    READ_LOCK(sem, "test lock");
    int l4 = __LINE__ + 1;
    RELEASE_LOCK(sem, "test lock");

    std::string expect = "LOCK: " + at(fn, l1) +
                         " Attempting to lock test lock for write.  Current state is Unlocked, 0 shared locks\n" +
                         fn + ", " + std::to_string(l1) +
                         " : Got test lock write lock.  state = Locked Exclusive, 0 shared locks\n" + "LOCK: " +
                         at(fn, l2) + " Releasing lock on test lock.  state = Locked Exclusive, 0 shared locks\n" +
                         "LOCK: " + at(fn, l3) +
                         " Attempting to lock test lock for read.  Current state is Unlocked, 0 shared locks\n" + fn +
                         ", " + std::to_string(l3) + " : Got test lock read lock.  state = Shared Lock, 1 shared locks\n" +
                         "LOCK: " + at(fn, l4) + " Releasing lock on test lock.  state = Shared Lock, 1 shared locks\n";
    EXPECT_EQ(expect, cap.take());
    EXPECT_TRUE(sem.unlocked());
}

TEST(LockTrace, LockLogRecordsEveryStepWithItsMode) {
    LogCapture cap(D_LOCKLOG);
    Semaphore sem(1, 0);
    WRITE_LOCK(sem, "logged lock");
    RELEASE_LOCK(sem, "logged lock");
    READ_LOCK(sem, "logged lock");
    RELEASE_LOCK(sem, "logged lock");
    std::string out = cap.take();
    EXPECT_EQ(std::string::npos, out.find("LOCK: ("));  // the 0x20 traces are off
    const char* steps[][2] = {
        {"LOCK_REQUEST", "mode 1"}, {"LOCK_HOLD", "mode 1"}, {"LOCK_RELEASE", "mode 2"},
        {"LOCK_REQUEST", "mode 0"}, {"LOCK_HOLD", "mode 0"}, {"LOCK_RELEASE", "mode 2"},
    };
    size_t pos = 0;
    for (auto& s : steps) {
        size_t line = out.find(std::string("LOCKLOG: ") + s[0], pos);
        ASSERT_NE(std::string::npos, line) << s[0] << " " << s[1] << " in\n" << out;
        size_t end = out.find('\n', line);
        std::string text = out.substr(line, end - line);
        EXPECT_NE(std::string::npos, text.find(s[1])) << text;
        EXPECT_NE(std::string::npos, text.find("(logged lock)")) << text;
        EXPECT_NE(std::string::npos, text.find(__PRETTY_FUNCTION__)) << text;
        pos = end;
    }
}

TEST(LockTrace, SilentWithoutTheFlags) {
    LogCapture cap(D_ALWAYS);
    Semaphore sem(1, 0);
    WRITE_LOCK(sem, "quiet lock");
    EXPECT_TRUE(sem.lockedExclusive());
    RELEASE_LOCK(sem, "quiet lock");
    EXPECT_TRUE(sem.unlocked());
    EXPECT_EQ("", cap.take());
}

}  // namespace
