// The startd's timers: arming from the configuration values, the context
// tick's report rule, and the wakes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "startd/Startd.h"
#include "thread/tests/LogCapture.h"

namespace {

TEST(StartdTimers, ArmingTable) {
    const struct {
        Startd::TimerSettings in;
        int context, polls, acct, limit, combined;
        const char* lines;
    } cases[] = {
        // Zero values take the defaults: the combined timer does both.
        {{0, 0, 0, 0}, 300000, 1, 0, 0, 300000,
         "Configuration keyword: POLLING_FREQENCY = 300 seconds\n"
         "Configuration keyword: POLLS_PER_UPDATE = 1\n"
         "Configuration keyword: JOB_ACCT_Q_POLICY = 300 seconds\n"
         "Configuration keyword: JOB_LIMIT_POLICY is being set to 300\n"},
        // Accounting longer than the limit interval: two single timers.
        {{60, 5, 600, 0}, 60000, 5, 600000, 300000, 0,
         "Configuration keyword: JOB_LIMIT_POLICY is being set to 300\n"},
        {{60, 5, 600, 120}, 60000, 5, 600000, 120000, 0,
         "Configuration keyword: JOB_LIMIT_POLICY is being set to 120\n"},
        // The limit interval is capped at polling x polls.
        {{300, 1, 300, 900}, 300000, 1, 0, 0, 300000,
         "Configuration keyword: JOB_LIMIT_POLICY is being set to 300\n"},
        {{10, 2, 60, 900}, 10000, 2, 60000, 20000, 0,
         "Configuration keyword: JOB_LIMIT_POLICY is being set to 20\n"},
        // Equal intervals share the combined timer.
        {{30, 4, 120, 120}, 30000, 4, 0, 0, 120000, "Configuration keyword: POLLING_FREQENCY = 30 seconds\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.in.polling_frequency) + "/" + std::to_string(c.in.polls_per_update) + "/" +
                     std::to_string(c.in.job_acct_q_policy) + "/" + std::to_string(c.in.job_limit_policy));
        LogCapture log(D_ALWAYS);
        Startd s(1);
        s.init_wakeup_timers(c.in);
        EXPECT_EQ(s.context_timer.get_interval(), c.context);
        EXPECT_EQ(s.PollsPerUpdate.load(), c.polls);
        EXPECT_EQ(s.acct_timer.get_interval(), c.acct);
        EXPECT_EQ(s.limit_timer.get_interval(), c.limit);
        EXPECT_EQ(s.acct_limit_timer.get_interval(), c.combined);
        EXPECT_EQ(s.terminated_job_timer.get_interval(), 3600000);
        std::string text = log.take();
        EXPECT_NE(text.find(c.lines), std::string::npos) << text;
        s.cancelAllTimers();
        EXPECT_EQ(s.context_timer.get_interval(), 0);
        EXPECT_EQ(s.acct_limit_timer.get_interval(), 0);
    }
}

TEST(StartdTimers, RearmingKeepsPolls) {
    Startd s(1);
    s.init_wakeup_timers({60, 3, 0, 0});
    s.updateContext();
    EXPECT_EQ(s.Polls.load(), 1);
    s.init_wakeup_timers({30, 5, 0, 0});
    EXPECT_EQ(s.context_timer.get_interval(), 30000);
    EXPECT_EQ(s.Polls.load(), 1);
    s.cancelAllTimers();
}

TEST(StartdTimers, ReportOnFirstTickThenEveryNth) {
    const struct {
        int polls_per_update;
        int ticks;
        int reports;
    } cases[] = {{1, 4, 4}, {3, 1, 1}, {3, 3, 1}, {3, 4, 2}, {3, 7, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.polls_per_update) + " x " + std::to_string(c.ticks));
        Startd s(1);
        s.PollsPerUpdate = c.polls_per_update;
        for (int i = 0; i < c.ticks; ++i) s.updateContext();
        EXPECT_EQ(s.reports_made.load(), c.reports);
    }
}

TEST(StartdTimers, ForceUpdateReportsOnTheNextTick) {
    Startd s(1);
    s.PollsPerUpdate = 5;
    s.updateContext();
    s.updateContext();
    EXPECT_EQ(s.reports_made.load(), 1);
    // The unarmed timer's wake runs nothing: only Polls changes.
    Startd::forceUpdate();
    EXPECT_EQ(s.Polls.load(), 0);
    s.updateContext();
    EXPECT_EQ(s.reports_made.load(), 2);
    Startd::updatecontext();
    EXPECT_EQ(s.Polls.load(), 1);
}

TEST(StartdTimers, TickDoesNothingWhileShuttingDown) {
    Startd s(1);
    s.shutting_down = 1;
    s.updateContext();
    EXPECT_EQ(s.reports_made.load(), 0);
    EXPECT_EQ(s.Polls.load(), 0);
    // Nor are the timers armed.
    s.init_wakeup_timers({60, 1, 0, 0});
    EXPECT_EQ(s.context_timer.get_interval(), 0);
}

time_t fixedClock() { return 1234567; }

TEST(StartdTimers, XEventRecordsTheTimeAndWakes) {
    for (bool poll_only : {true, false}) {
        SCOPED_TRACE(poll_only);
        Startd s(1);
        time_t (*saved)() = Startd::clock;
        Startd::clock = fixedClock;
        s.poll_interval_only = poll_only;
        s.init_wakeup_timers({3600, 1, 0, 0});
        s.xEvent();
        Startd::clock = saved;
        EXPECT_EQ(s.last_x_event.load(), 1234567);
        if (!poll_only) {
            // The woken tick runs on the timer's thread and reports.
            for (int i = 0; i < 600 && s.reports_made.load() == 0; ++i) usleep(10000);
            EXPECT_EQ(s.reports_made.load(), 1);
        }
        s.cancelAllTimers();
    }
}

}  // namespace
