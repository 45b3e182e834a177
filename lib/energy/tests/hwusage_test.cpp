// Hardware counter readings: the test-mode keys, the end of the counting,
// failures, and the kernel's counters of a real process tree where the
// kernel offers a hardware event source.
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "energy/HwUsage.h"
#include "energy/QvEnergyUtil.h"

namespace {

namespace fs = std::filesystem;

struct TestInput {
    fs::path file;
    TestInput() {
        char tmpl[] = "/tmp/hwusage-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        file = tmpl;
        QvEnergyUtil::setTestInput(file.c_str());
    }
    ~TestInput() {
        QvEnergyUtil::setTestInput(nullptr);
        std::error_code ec;
        fs::remove(file, ec);
    }
    void write(const std::string& text) const { std::ofstream(file, std::ios::trunc) << text; }
};

hwrusage filled() {
    hwrusage h;
    std::memset(&h, 0xAB, sizeof h);
    return h;
}

TEST(HwUsage, TestModeKeysFillTheirFields) {
    TestInput in;
    in.write(
        "# counters\nhw_cycles 1000\nhw_instructions 2000\nhw_branch_instructions 3\nhw_branch_misses 4\n"
        "hw_cache_references 5\nhw_cache_misses 6\nhw_bus_cycles 7\nhw_membytes_xferred 8\nhw_netbytes_xferred 9\n"
        "hw_flops 10\nhw_inlet_temperature 11\nhw_l2_transactions 12\nhw_l1d_all_ref 13\nhw_dram_energy 14\n"
        "hw_packages_energy 15\nhw_cores_energy 16\nhw_tstamp 18446744073709551615\nenergy_uj 5\n");
    hwrusage h = filled();
    ASSERT_EQ(gethwrusage(4711, &h), 0);
    const unsigned long long want[] = {1000, 2000, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, ULLONG_MAX};
    const unsigned long long* got = &h.cycles;
    for (size_t i = 0; i < sizeof want / sizeof want[0]; ++i) EXPECT_EQ(got[i], want[i]) << "field " << i;
    // The end of the counting reads nothing.
    EXPECT_EQ(gethwrusage(4711, nullptr), 0);
    EXPECT_EQ(hwrusageOpenCount(), 0);
}

TEST(HwUsage, TestModeFaults) {
    const struct {
        const char* what;
        const char* text;  // null: the file is gone
        int rc;
        unsigned long long cycles, instructions;
    } cases[] = {
        {"missing keys are 0", "energy_uj 5\nhw_instructions 7\n", 0, 0, 7},
        {"junk value", "hw_cycles 12x\nhw_instructions 7\n", -1, 0, 7},
        {"negative value", "hw_cycles -5\nhw_instructions 7\n", -1, 0, 7},
        {"too large", "hw_cycles 18446744073709551616\nhw_instructions 7\n", -1, 0, 7},
        {"empty value", "hw_cycles\nhw_instructions 7\n", -1, 0, 7},
        {"no file", nullptr, -1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestInput in;
        if (c.text)
            in.write(c.text);
        else
            fs::remove(in.file);
        hwrusage h = filled();
        EXPECT_EQ(gethwrusage(99, &h), c.rc);
        // What could be read stands; the rest is 0.
        EXPECT_EQ(h.cycles, c.cycles);
        EXPECT_EQ(h.instructions, c.instructions);
        EXPECT_EQ(h.flops, 0u);
    }
}

TEST(HwUsage, ProcessThatCannotBeCountedFails) {
    QvEnergyUtil::setTestInput(nullptr);
    hwrusage h = filled();
    // A pid of 0 or less is never counted (it would be the reader itself or
    // the whole system).
    EXPECT_EQ(gethwrusage(0, &h), -1);
    EXPECT_EQ(h.cycles, 0u);
    EXPECT_EQ(gethwrusage(-1, &h), -1);
    // A process that does not exist.
    pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    EXPECT_EQ(gethwrusage(gone, &h), -1);
    EXPECT_EQ(hwrusageOpenCount(), 0);
    // Ending what was never opened is harmless.
    EXPECT_EQ(gethwrusage(gone, nullptr), 0);
}

// Whether the kernel counts instructions of a process here.
bool hardwareEventSource() {
    perf_event_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_HARDWARE;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    long fd = syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) return false;
    close(static_cast<int>(fd));
    return true;
}

volatile unsigned long sink;

void burn(unsigned long n) {
    unsigned long x = 0;
    for (unsigned long i = 0; i < n; ++i) x += i ^ (x >> 3);
    sink = x;
}

TEST(HwUsage, RealCountersFollowTheProcessTree) {
    QvEnergyUtil::setTestInput(nullptr);
    if (!hardwareEventSource()) GTEST_SKIP() << "the kernel offers no hardware event source here";
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Waits to be counted, then leaves the work to a child of its own.
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(2);
        pid_t worker = fork();
        if (worker == 0) {
            burn(50000000);
            _exit(0);
        }
        int st = 0;
        waitpid(worker, &st, 0);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 3);
    }
    close(go[0]);
    hwrusage start{};
    ASSERT_EQ(gethwrusage(child, &start), 0);
    EXPECT_EQ(hwrusageOpenCount(), 1);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The tree is gone; its counts stay readable until the counting ends.
    hwrusage end{};
    ASSERT_EQ(gethwrusage(child, &end), 0);
    EXPECT_GT(end.instructions, start.instructions + 50000000ull);
    EXPECT_GT(end.cycles, start.cycles);
    EXPECT_EQ(end.flops, 0u);
    EXPECT_EQ(gethwrusage(child, nullptr), 0);
    EXPECT_EQ(hwrusageOpenCount(), 0);
}

}  // namespace
