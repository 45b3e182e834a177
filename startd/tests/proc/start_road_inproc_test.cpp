// The start road in the test process, so that it runs under the sanitizers:
// start orders delivered as their communique delivers them, steps started
// with the starter stand-in, whose statuses reach a peer schedd. One step
// end to end, every decoded step destroyed (LeakSanitizer checks the rest at
// exit); and 32 steps at once with repeated orders and rejections, under a
// watchdog so that a deadlock fails instead of hanging.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include "startd/tests/proc/InProcessNode.h"

using namespace inproc;

namespace {

constexpr time_t Dispatched = 1700000300;

const char* const Script = "status READY 20\nstatus RUNNING 20\ntasks_ended 20\nstatus COMPLETED 20\nexit 0 20\n";

// Ends the process when the test does not finish in time: a deadlock then
// fails the test instead of blocking the run.
class Watchdog {
public:
    explicit Watchdog(int seconds) : thread_([this, seconds] {
        std::unique_lock<std::mutex> lk(m_);
        if (!cv_.wait_for(lk, std::chrono::seconds(seconds), [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: no end after %d s, taken for a deadlock\n", seconds);
            std::fflush(stderr);
            std::abort();
        }
    }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> g(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// A failed case's log, kept in a file for its reader.
std::string keep(const std::string& text) {
    const std::string path = "/tmp/qv-start-road-" + std::to_string(getpid()) + ".log";
    std::ofstream(path) << text;
    return path;
}

bool isFinal(Status::state_code s) { return s == Status::STATE_COMPLETED || s == Status::STATE_REJECTED; }

}  // namespace

TEST(StartRoadInProcess, OneStepRunsToItsEndAndIsDestroyed) {
    Watchdog dog(240);
    {
        InProcessNode n("CLASS = small\nMAX_STARTERS = 2\n", Script);
        ASSERT_TRUE(n.ok);
        const std::string id = "schedd86.1.0";
        StartdJobStartOrder* o = n.order(id, Dispatched);
        EXPECT_TRUE(n.deliver(o).empty());
        o->rel_ref("test");
        ASSERT_TRUE(waitFor([&] {
            auto all = n.statuses();
            return !all.empty() && isFinal(all.back().state);
        })) << n.statuses().size() << keep(n.log());
        std::vector<Status::state_code> seen;
        for (const SentStatus& s : n.statuses()) {
            EXPECT_EQ(id, s.step);
            seen.push_back(s.state);
        }
        EXPECT_EQ(seen, (std::vector<Status::state_code>{Status::STATE_READY, Status::STATE_RUNNING,
                                                          Status::STATE_COMPLETED}));
        // The step left the node and its object is gone.
        EXPECT_TRUE(waitFor([&] { return live_steps.load() == 0; })) << live_steps.load();
        EXPECT_EQ(nullptr, n.d->Starters.getEntry(string(id.c_str())));
        EXPECT_TRUE(fs::exists(n.exec + "/terminated/job_status." + id));
        EXPECT_FALSE(fs::exists(n.exec + "/job_status." + id));
        EXPECT_TRUE(waitFor([&] { return !fs::exists(n.exec + "/" + id); }));
        EXPECT_TRUE(waitFor([&] { return n.d->Starters.shutdownActiveCount() == 0; }));
        EXPECT_EQ(0, n.d->Starters.slots().startersInUse());
    }
    EXPECT_EQ(0, live_steps.load());
}

TEST(StartRoadInProcess, ThirtyTwoStepsAtOnceWithRepeatsAndRejections) {
    Watchdog dog(280);
    constexpr int Steps = 32;
    {
        InProcessNode n("CLASS = small(40)\nMAX_STARTERS = 40\nSTART = prio != 7\n", Script);
        ASSERT_TRUE(n.ok);
        // Every fourth step fails the START expression: rejected (code 5)
        // before a starter; every third is ordered twice at once.
        std::vector<std::thread> senders;
        std::mutex refused_lock;
        std::vector<std::string> refused;
        for (int i = 0; i < Steps; ++i) {
            const std::string id = "schedd86.10." + std::to_string(i);
            StartdJobStartOrder* o = n.order(id, Dispatched, "small", i % 4 == 3 ? 7 : 0);
            const int copies = i % 3 == 0 ? 2 : 1;
            for (int c = 0; c < copies; ++c) {
                o->get_ref("sender");
                senders.emplace_back([&n, &refused, &refused_lock, o, id] {
                    for (int code : n.deliver(o)) {
                        std::lock_guard<std::mutex> g(refused_lock);
                        refused.push_back(id + ": " + std::to_string(code));
                    }
                    o->rel_ref("sender");
                });
            }
            o->rel_ref("test");
        }
        for (std::thread& t : senders) t.join();
        EXPECT_TRUE(refused.empty()) << refused.front() << " " << keep(n.log());
        // One final status per step.
        ASSERT_TRUE(waitFor(
            [&] {
                int finals = 0;
                for (const SentStatus& s : n.statuses()) finals += isFinal(s.state) ? 1 : 0;
                return finals >= Steps;
            },
            40000))
            << n.statuses().size() << " statuses; the log: " << keep(n.log());
        std::map<std::string, std::vector<Status::state_code>> per_step;
        for (const SentStatus& s : n.statuses()) per_step[s.step].push_back(s.state);
        ASSERT_EQ(static_cast<size_t>(Steps), per_step.size());
        for (int i = 0; i < Steps; ++i) {
            const std::string id = "schedd86.10." + std::to_string(i);
            SCOPED_TRACE(id);
            const auto& states = per_step[id];
            int finals = 0;
            for (Status::state_code s : states) finals += isFinal(s) ? 1 : 0;
            EXPECT_EQ(1, finals);
            ASSERT_FALSE(states.empty());
            EXPECT_EQ(i % 4 == 3 ? Status::STATE_REJECTED : Status::STATE_COMPLETED, states.back());
        }
        // A repeated order started no second starter.
        int started = 0;
        for (const auto& e : fs::directory_iterator(n.root + "/log"))
            if (e.path().filename().string().rfind("StarterLog.", 0) == 0) ++started;
        EXPECT_EQ(Steps - Steps / 4, started);
        // Counts back to 0, every step gone.
        EXPECT_TRUE(waitFor([&] { return live_steps.load() == 0; }, 60000))
            << live_steps.load() << " steps left; the log: " << keep(n.log());
        EXPECT_TRUE(waitFor([&] { return n.d->Starters.shutdownActiveCount() == 0; }));
        EXPECT_EQ(0, n.d->Starters.slots().startersInUse());
        EXPECT_EQ(0, n.d->Starters.table_size());
    }
    EXPECT_EQ(0, live_steps.load());
}

TEST(StartRoadInProcess, ARepeatedOrderWhileTheFirstIsBetweenAcceptanceAndTableIsIgnored) {
    InProcessNode n("CLASS = small\n", Script);
    ASSERT_TRUE(n.ok);
    auto stepOf = [](StartdJobStartOrder* o) {
        JobStep::cursor_t c = nullptr;
        return dynamic_cast<StartdStep*>(o->getJob()->getFirstJobStep(c));
    };
    // The first order's step is accepted: its file has no starter yet, and
    // it is not in the table.
    StartdJobStartOrder* first = n.order("schedd86.20.0", Dispatched);
    StartdStep* accepted = stepOf(first);
    ASSERT_EQ(0, accepted->initialize());
    ASSERT_EQ(1, accepted->accept_start_job_request());
    // The same dispatch time is a repeat; another is a stale order.
    struct Case {
        time_t dispatched;
        int result;
    } cases[] = {{Dispatched, 2}, {Dispatched + 60, -1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.dispatched);
        StartdJobStartOrder* again = n.order("schedd86.20.0", k.dispatched);
        StartdStep* s = stepOf(again);
        ASSERT_EQ(0, s->initialize());
        EXPECT_EQ(k.result, s->accept_start_job_request());
        again->rel_ref("test");
    }
    // The first step's file is still there.
    EXPECT_TRUE(fs::exists(n.exec + "/job_status.schedd86.20.0"));
    accepted->delete_files();
    first->rel_ref("test");
}
