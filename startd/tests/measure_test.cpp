// The node's measurements over fixture files under the system prefix:
// memory and paging, the load average, the idle time and the custom metric.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>
#include <utmp.h>

#include <climits>
#include <cstring>
#include <fstream>

#include "SysFixture.h"
#include "startd/LoadAvg.h"
#include "startd/StartdMachine.h"
#include "startd/virt_mem.h"
#include "thread/tests/LogCapture.h"

namespace {

struct timeval fake_now {};
void fakeClock(struct timeval* tv) { *tv = fake_now; }

class VirtMem : public ::testing::Test {
protected:
    void SetUp() override {
        virt_mem_reset();
        virt_mem_clock = fakeClock;
        fake_now = {1000000, 0};
    }
    void TearDown() override {
        virt_mem_clock = [](struct timeval* tv) { gettimeofday(tv, nullptr); };
        virt_mem_reset();
    }
    void at(long sec, long usec) { fake_now = {sec, usec}; }
    SysFixture fx;
};

TEST_F(VirtMem, RoundsRealConfiguredFreeAndLargePageMemory) {
    struct Case {
        long long total_kb, config_mb;
    } cases[] = {{16384000, 16000}, {1048063, 1023}, {1048064, 1024}, {0, 0}};
    fx.write("proc/stat", "cpu 1 2 3\n");
    for (auto c : cases) {
        virt_mem_reset();
        fx.write("proc/meminfo", SysFixture::meminfo(c.total_kb, 100, 0, 0, 2048, 512, 10));
        ASSERT_EQ(read_proc_fs(), 0);
        EXPECT_EQ(calc_total_regular_real_mem(), c.total_kb);
        EXPECT_EQ(calc_total_nonpinned_real_mem(), c.total_kb);
        EXPECT_EQ(calc_total_config_real_mem(), c.config_mb) << c.total_kb;
    }
    EXPECT_EQ(calc_large_page_size(), 2097152);
    EXPECT_EQ(calc_large_page_count(), 512);
    EXPECT_EQ(calc_large_page_free(), 10);
    EXPECT_EQ(calc_total_large_page_real_mem(), 1024);

    StartdMachine m("fixture-node");
    struct Free {
        long long kb, mb;
    } frees[] = {{524800, 513}, {524799, 512}, {0, 0}, {-5, 0}};
    for (auto f : frees) {
        m.set_free_real_memory(f.kb);
        EXPECT_EQ(m.free_real_memory(), f.mb) << f.kb;
    }
}

TEST_F(VirtMem, ReadsProcAtMostEveryHalfSecond) {
    fx.write("proc/stat", "swap 10 20\n");
    fx.write("proc/meminfo", SysFixture::meminfo(1000, 500));
    ASSERT_EQ(read_proc_fs(), 0);
    at(1000000, 400000);
    ASSERT_EQ(read_proc_fs(), 0);
    for (int i = 0; i < 20; ++i) calc_free_real_mem();
    EXPECT_EQ(virt_mem_read_count(), 1);
    at(1000000, 500000);
    ASSERT_EQ(read_proc_fs(), 0);
    EXPECT_EQ(virt_mem_read_count(), 2);
}

TEST_F(VirtMem, PagingRates) {
    struct Case {
        const char* what;
        long sec2, usec2;
        long long in1, in2;
        unsigned long long rate;
    } cases[] = {
        {"1000 s apart", 1001000, 0, 0, 3000, 3},
        {"2 s apart", 1000002, 0, 0, 6000, 3000},
        {"microseconds wrap", 1000001, 250000, 0, 1250, 1000},
        {"clock went back", 999000, 0, 0, 6000, 0},
        {"counter went down", 1000002, 0, 5000, 10, 0},
    };
    fx.write("proc/meminfo", SysFixture::meminfo(1000, 500));
    for (auto c : cases) {
        virt_mem_reset();
        at(1000000, 0);
        calc_pages_paged_in();  // the first call only counts itself
        fx.write("proc/stat", "cpu 1\nswap " + std::to_string(c.in1) + " 0\n");
        ASSERT_EQ(read_proc_fs(), 0);
        at(c.sec2, c.usec2);
        fx.write("proc/stat", "swap " + std::to_string(c.in2) + " 0\n");
        ASSERT_EQ(read_proc_fs(), 0);
        EXPECT_EQ(calc_pages_paged_in(), c.rate) << c.what;
    }
}

TEST_F(VirtMem, CurrentKernelsGiveSwapCountsThroughVmstat) {
    fx.write("proc/meminfo", SysFixture::meminfo(1000, 500));
    fx.write("proc/stat", "cpu 1 2 3\nintr 5\n");
    fx.write("proc/vmstat", "nr_free_pages 3\npswpin 100\npswpout 40\n");
    calc_pages_paged_in();
    calc_pages_paged_out();
    ASSERT_EQ(read_proc_fs(), 0);
    at(1000002, 0);
    fx.write("proc/vmstat", "pswpin 700\npswpout 1040\n");
    ASSERT_EQ(read_proc_fs(), 0);
    EXPECT_EQ(calc_pages_paged_in(), 300u);
    EXPECT_EQ(calc_pages_paged_out(), 500u);

    // Neither file has them: the rates stay 0.
    virt_mem_reset();
    fx.remove("proc/vmstat");
    calc_pages_paged_in();
    at(1000000, 0);
    ASSERT_EQ(read_proc_fs(), 0);
    at(1000002, 0);
    ASSERT_EQ(read_proc_fs(), 0);
    EXPECT_EQ(calc_pages_paged_in(), 0u);
}

TEST_F(VirtMem, MissingOrShortFilesGiveZeroAndTheirTexts) {
    LogCapture log(0x1);
    struct Case {
        bool stat, meminfo;
        const char* meminfo_text;
        const char* text;
    } cases[] = {
        {false, true, "MemTotal: 5 kB\n", "fopen of /proc/stat failed.\n"},
        {true, false, "", "fopen of /proc/meminfo failed.\n"},
        {true, true, "MemTotal:\n", ""},
    };
    for (auto c : cases) {
        virt_mem_reset();
        fx.remove("proc/stat");
        fx.remove("proc/meminfo");
        if (c.stat) fx.write("proc/stat", "cpu 1\n");
        if (c.meminfo) fx.write("proc/meminfo", c.meminfo_text);
        EXPECT_EQ(read_proc_fs(), -1);
        EXPECT_EQ(calc_total_regular_real_mem(), 0);
        EXPECT_EQ(calc_free_real_mem(), 0);
        EXPECT_EQ(calc_total_config_real_mem(), 0);
        EXPECT_EQ(calc_large_page_size(), 0);
        std::string got = log.take();
        if (*c.text) {
            EXPECT_NE(got.find(c.text), std::string::npos) << got;
        }
    }
}

TEST(LoadAvg, FirstOfThreeValuesOrMinusOne) {
    SysFixture fx;
    struct Case {
        const char* text;
        float value;
    } cases[] = {{"0.75 0.50 0.25 1/100 42\n", 0.75f}, {"1.5 2.0\n", -1.0f}, {"", -1.0f}, {nullptr, -1.0f}};
    for (auto c : cases) {
        fx.remove("proc/loadavg");
        if (c.text) fx.write("proc/loadavg", c.text);
        EXPECT_FLOAT_EQ(calc_load_avg(), c.value) << (c.text ? c.text : "(none)");
    }
}

time_t idle_now = 2000000000;
time_t idleClock() { return idle_now; }

void writeUtmp(const SysFixture& fx, const std::vector<std::pair<short, std::string>>& recs) {
    std::ofstream out(fx.path("var/run/utmp"), std::ios::binary | std::ios::trunc);
    for (auto& [type, line] : recs) {
        struct utmp u {};
        u.ut_type = type;
        std::strncpy(u.ut_line, line.c_str(), sizeof u.ut_line);
        out.write(reinterpret_cast<const char*>(&u), sizeof u);
    }
}

void touch(const SysFixture& fx, const std::string& rel, time_t atime) {
    fx.write(rel, "");
    struct utimbuf t {atime, atime};
    utime(fx.path(rel).c_str(), &t);
}

TEST(IdleTime, MinimumOfLoginsDevicesCarriedValueAndXEvent) {
    SysFixture fx;
    StartdMachine::clock = idleClock;
    StartdMachine m("idle-node");
    m.user_idle = 86400;
    m.last_idle_update = static_cast<int>(idle_now);

    {
        LogCapture log(0x1);
        EXPECT_EQ(m.userIdleTime(), INT_MAX);
        std::string got = log.take();
        EXPECT_NE(got.find("fopen failure of /var/run/utmp\n"), std::string::npos);
        EXPECT_NE(got.find("Cannot calculate user idle time\n"), std::string::npos);
    }

    struct Case {
        const char* what;
        int tty_age, kbd_age, mouse_age, x_age;
        int expect;
    } cases[] = {
        {"a terminal 30 s ago and an X event 10 s ago", 30, -1, -1, 10, 10},
        {"the keyboard is the freshest", 30, 5, -1, 100, 5},
        {"the mouse is the freshest", 30, 50, 3, 100, 3},
        {"a terminal only", 40, -1, -1, 100000, 40},
    };
    for (auto c : cases) {
        writeUtmp(fx, {{USER_PROCESS, "pts/3"}, {LOGIN_PROCESS, "tty1"}, {USER_PROCESS, "../etc"}});
        touch(fx, "dev/pts/3", idle_now - c.tty_age);
        touch(fx, "dev/tty1", idle_now - 1);  // not a user process: ignored
        m.settings().kbd_device = c.kbd_age >= 0 ? "kbd0" : "";
        m.settings().mouse_device = c.mouse_age >= 0 ? "mouse0" : "";
        if (c.kbd_age >= 0) touch(fx, "dev/kbd0", idle_now - c.kbd_age);
        if (c.mouse_age >= 0) touch(fx, "dev/mouse0", idle_now - c.mouse_age);
        m.last_x_event = static_cast<int>(idle_now - c.x_age);
        m.user_idle = 86400;
        m.last_idle_update = static_cast<int>(idle_now);
        EXPECT_EQ(m.userIdleTime(), c.expect) << c.what;
    }

    // The carried-forward value grows with the clock when nothing is fresher.
    writeUtmp(fx, {});
    m.settings().kbd_device = "";
    m.settings().mouse_device = "";
    m.last_x_event = 0;
    m.user_idle = 100;
    m.last_idle_update = static_cast<int>(idle_now);
    idle_now += 60;
    EXPECT_EQ(m.userIdleTime(), 160);
    StartdMachine::clock = [] { return ::time(nullptr); };
}

TEST(CustomMetric, ExitCodeSignalsParsingAndHungCommands) {
    StartdMachine m("metric-node");
    m.settings().custom_metric_timeout_ms = 300;
    struct Case {
        const char* cmd;
        int value;
    } cases[] = {
        {"/bin/false", 1},
        {"/bin/true", 0},
        {"   ", 1},
        {"/no/such/program", 1},
        {"/bin/sleep 30", 1},
    };
    for (auto c : cases) EXPECT_EQ(m.forkCustomMetric(c.cmd), c.value) << c.cmd;

    // A program that exits 7, and one ended by a signal.
    SysFixture fx;
    fx.write("seven", "#!/bin/sh\nexit 7\n");
    fx.write("killed", "#!/bin/sh\nkill -9 $$\n");
    chmod(fx.path("seven").c_str(), 0755);
    chmod(fx.path("killed").c_str(), 0755);
    EXPECT_EQ(m.forkCustomMetric(fx.path("seven").c_str()), 7);
    EXPECT_EQ(m.forkCustomMetric(fx.path("killed").c_str()), 1);
}

}  // namespace
