// Steps of one job ending at once: each holds its own step's write lock and
// rewrites the whole job, whose encoding reads every other step. None may
// wait for ever on another, a reader of the steps is answered, and the row
// left in the spool has every step as its writer left it.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "job/Job.h"
#include "job/Step.h"
#include "queue/JobQueue.h"
#include "thread/Thread.h"

namespace {

void ignoreError(const char*) {}

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/qv_jobstore_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::error_code ec; std::filesystem::remove_all(path, ec); }
};

enum Entry { StepUpdate, JobStore, JobUpdate, Deferred, WithExecutables, UnlockedStore };
const char* entryName(Entry e) {
    switch (e) {
        case StepUpdate: return "update(step)";
        case JobStore: return "store(job)";
        case JobUpdate: return "update(job)";
        case Deferred: return "updateDeferred(job)";
        case WithExecutables: return "storeWithExecutables(job)";
        case UnlockedStore: return "store(job) holding no step";
    }
    return "?";
}

// What the threads of one round share.
struct Round {
    JobQueue* q = nullptr;
    Job* job = nullptr;
    int lockers = 0;  // threads that take a step's write lock first
    std::atomic<int> holding{0};
    std::atomic<int> failed{0};
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    void finish() {
        std::lock_guard<std::mutex> g(m);
        ++done;
        cv.notify_all();
    }
    // Every locker holds its step before anyone stores.
    void waitForLockers() {
        while (holding.load() < lockers) std::this_thread::yield();
    }
};

struct Writer {
    Round* round;
    Entry how;
    Step* step;  // null for UnlockedStore
    Step::state_code end;
};

int storeBy(JobQueue& q, Job& job, Step* step, Entry how) {
    switch (how) {
        case StepUpdate: return q.update(*step);
        case JobStore:
        case UnlockedStore: return q.store(job);
        case JobUpdate: return q.update(job);
        case Deferred: return q.updateDeferred(job);
        case WithExecutables: return q.storeWithExecutables(job, {"exe-bytes"});
    }
    return -1;
}

void writerThread(void* arg) {
    Writer* w = static_cast<Writer*>(arg);
    Round& r = *w->round;
    if (w->step != nullptr) {
        w->step->lock();
        ++r.holding;
    }
    r.waitForLockers();
    if (w->step != nullptr) w->step->state(w->end);
    if (storeBy(*r.q, *r.job, w->step, w->how) != 0) ++r.failed;
    if (w->step != nullptr) w->step->unlock();
    r.finish();
}

// A query: reads every step once the writers hold theirs.
void readerThread(void* arg) {
    Round& r = *static_cast<Round*>(arg);
    r.waitForLockers();
    JobStep::cursor_t c = nullptr;
    for (Step* s = r.job->getFirstJobStep(c); s != nullptr; s = r.job->getNextJobStep(c)) {
        s->lockRead();
        s->unlock();
    }
    r.finish();
}

std::vector<Step::state_code> storedStates(const std::string& dir, const std::string& id) {
    JobQueue q(dir.c_str(), O_RDWR | O_CREAT, 0660, ignoreError);
    std::vector<Step::state_code> got;
    q.scan([&](Job* j) {
        j->get_ref("test");
        if (j->id().c_str() == id) {
            JobStep::cursor_t c = nullptr;
            for (Step* s = j->getFirstJobStep(c); s != nullptr; s = j->getNextJobStep(c)) got.push_back(s->state());
        }
        j->rel_ref("test");
        return 0;
    });
    return got;
}

struct Case {
    const char* what;
    std::vector<Entry> writers;
};

}  // namespace

TEST(JobStore, StepsStoringTheirJobAtOnceNeitherWaitForEverNorLoseAStep) {
    const Case cases[] = {
        {"two steps, each updating its step", {StepUpdate, StepUpdate}},
        {"a step's store of the job beside the other's update", {JobStore, StepUpdate}},
        {"a deferred rewrite beside a store with executables", {Deferred, WithExecutables}},
        {"three steps, one updating the job", {StepUpdate, JobUpdate, StepUpdate}},
        {"two steps and a store that holds no step", {StepUpdate, StepUpdate, UnlockedStore}},
    };
    constexpr int Rounds = 40;
    for (const Case& k : cases) {
        std::string names;
        for (Entry e : k.writers) names += std::string(" ") + entryName(e);
        SCOPED_TRACE(std::string(k.what) + ":" + names);
        for (int round = 0; round < Rounds; ++round) {
            TempDir dir;
            Round r;
            Job* job = new Job();
            job->get_ref("test");
            const std::string id = "h." + std::to_string(round);
            job->id(string(id.c_str()));
            job->queueKey(round + 1);
            std::vector<Writer> writers;
            std::vector<Step::state_code> expected;
            for (Entry e : k.writers) {
                if (e == UnlockedStore) {
                    writers.push_back({&r, e, nullptr, Step::STATE_IDLE});
                    continue;
                }
                Step* s = new Step();
                s->id(string((id + "." + std::to_string(expected.size())).c_str()));
                job->addStep(s);
                const Step::state_code end =
                    (round + expected.size()) % 2 == 0 ? Step::STATE_COMPLETED : Step::STATE_REMOVED;
                expected.push_back(end);
                writers.push_back({&r, e, s, end});
                ++r.lockers;
            }
            {
                JobQueue q(dir.path.c_str(), O_RDWR | O_CREAT, 0660, ignoreError);
                r.q = &q;
                r.job = job;
                for (Writer& w : writers)
                    ASSERT_GE(Thread::start(Thread::default_attrs, &writerThread, &w, Thread::UNCONTROLLED_THREAD,
                                            "JobStore writer"),
                              0);
                ASSERT_GE(Thread::start(Thread::default_attrs, &readerThread, &r, Thread::UNCONTROLLED_THREAD,
                                        "JobStore reader"),
                          0);
                const int threads = static_cast<int>(writers.size()) + 1;
                std::unique_lock<std::mutex> lk(r.m);
                if (!r.cv.wait_for(lk, std::chrono::seconds(240), [&] { return r.done == threads; })) {
                    // The threads are stuck on this frame's objects: end here
                    // rather than hang the suite.
                    ADD_FAILURE() << "round " << round << ": " << threads - r.done
                                  << " of the writers and the reader still wait: a deadlock";
                    std::fflush(stdout);
                    std::_Exit(1);
                }
                EXPECT_EQ(r.failed.load(), 0) << "round " << round;
            }
            // Reopened: the deferred rewrite has gone with the close.
            EXPECT_EQ(storedStates(dir.path, id), expected) << "round " << round;
            job->rel_ref("test");
            if (HasFailure()) return;
        }
    }
}

// A rewrite that waited behind the deletion of the job's row (a step's
// report handled before a delete, its store run after it) leaves no row:
// each way of writing the job, after terminate, writes nothing.
TEST(JobStore, ARewriteAfterTheJobsDeletionDoesNotBringItsRowBack) {
    for (Entry how : {StepUpdate, JobStore, JobUpdate, Deferred, WithExecutables}) {
        SCOPED_TRACE(entryName(how));
        TempDir dir;
        Job* job = new Job();
        job->get_ref("test");
        job->id(string("h.del"));
        job->queueKey(7);
        Step* s = new Step();
        s->id(string("h.del.0"));
        job->addStep(s);
        {
            JobQueue q(dir.path.c_str(), O_RDWR | O_CREAT, 0660, ignoreError);
            ASSERT_EQ(q.store(*job), 0);
            ASSERT_EQ(q.terminate(*job), 0);
            s->state(Step::STATE_PREEMPTED);
            EXPECT_EQ(storeBy(q, *job, s, how), 0);
        }
        EXPECT_TRUE(storedStates(dir.path, "h.del").empty());
        job->rel_ref("test");
    }
}
