// The CPU affinity table: logical rows on this machine's own CPUs, physical
// rows over an injected processor layout, the mode switch, and the binding
// of real child processes.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "startd/StartdLinuxCpuAffinity.h"
#include "startd/lx_cpuid_fn.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

using Mask = StartdLinuxCpuAffinity::Mask;
// Size in bytes, as sched_getaffinity and the CPU_*_S macros want it, not a number of CPUs. It has
// to match the buffer that Mask::set() hands out.
constexpr size_t kSize = StartdLinuxCpuAffinity::MaskSize;

// SetUp plugs mode() into the table class as a plain function pointer, so a test picks the mode by
// assigning g_mode before it reserves anything.
string g_mode;
string mode() { return g_mode; }

// The injected processor: its vendor, logical processors per package and
// the APIC id of each CPU (by the one CPU the calling thread is bound to).
const char* g_vendor = "GenuineIntel";
// Reported in an eight-bit field, so 255 is the largest count a test can inject.
unsigned g_nlogical = 4;
// Indexed by CPU number; a CPU past the end reports APIC id 0.
std::vector<unsigned> g_apic;
// Gives a CPU number when the calling thread's mask holds exactly one CPU, and -1 for a wider mask
// or a failed call. The fake processor depends on the code under test having pinned itself first.
int boundCpu() {
    Mask m;
    if (sched_getaffinity(0, kSize, m.set()) != 0 || CPU_COUNT_S(kSize, m.set()) != 1) return -1;
    for (int i = 0; i < 4096; ++i)
        if (CPU_ISSET_S(static_cast<size_t>(i), kSize, m.set())) return i;
    return -1;
}
// Answers in the register layout of the cpuid instruction: leaf 0 puts the start of the vendor
// name in ebx, any other leaf puts the APIC id in bits 24-31 and the logical count in bits 16-23.
// CPU 4 of the default layout, with id 16 and a count of 4, reads 0x10040000.
void fakeCpuid(int leaf, unsigned* eax, unsigned* ebx) {
    *eax = 0;
    if (leaf == 0) {
        std::memcpy(ebx, g_vendor, 4);
        return;
    }
    const int cpu = boundCpu();
    // An unbound thread gets id 0, so a table that did not bind itself to each CPU in turn would
    // see a single package and the physical test would fail.
    const unsigned apic = cpu >= 0 && static_cast<size_t>(cpu) < g_apic.size() ? g_apic[static_cast<size_t>(cpu)] : 0;
    *ebx = apic << 24 | (g_nlogical & 0xFF) << 16;
}
long g_online = 8;
long fakeOnline() { return g_online; }

// Ascending order, so that a result compares directly with a literal list.
std::vector<int> cpusOf(const Mask& m) {
    std::vector<int> out;
    for (int i = 0; i < 4096; ++i)
        if (CPU_ISSET_S(static_cast<size_t>(i), kSize, m.set())) out.push_back(i);
    return out;
}

// Pid 0 stands for the calling thread, not the whole process.
Mask threadMask() {
    Mask m;
    sched_getaffinity(0, kSize, m.set());
    return m;
}

// Whether this thread may run on every CPU below n.
bool allowed(int n) {
    const Mask m = threadMask();
    for (int i = 0; i < n; ++i)
        if (!CPU_ISSET_S(static_cast<size_t>(i), kSize, m.set())) return false;
    return true;
}

// A child that waits until the test ends it.
struct Child {
    // The child blocks on a pipe that nobody writes to; it ends when the last write end is closed
    // and read returns 0.
    Child() {
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            char c;
            // If the child kept its own copy of the write end, its read could never see the end of
            // the pipe.
            close(fds[1]);
            while (read(fds[0], &c, 1) < 0) {
            }
            // _exit skips the exit handlers and buffered output that the fork copied from the test
            // program.
            _exit(0);
        }
        close(fds[0]);
    }
    // The close comes before the wait, or the wait would never end. A child forked later also
    // inherits the write ends of the earlier ones, so several of these must go in reverse order of
    // creation, as locals of one scope do.
    ~Child() {
        close(fds[1]);
        int st = 0;
        if (pid > 0) waitpid(pid, &st, 0);
    }
    // Asks the kernel for the child's mask, so the result does not rest on what the table
    // believes.
    std::vector<int> cpus() const {
        Mask m;
        sched_getaffinity(pid, kSize, m.set());
        return cpusOf(m);
    }
    int fds[2] = {-1, -1};
    pid_t pid = -1;
};

// Each test starts from the same layout: two packages of four CPUs. The hooks stay out until
// inject() is called, which lets one test run on the real machine.
struct Affinity : ::testing::Test {
    void SetUp() override {
        saved_mode = StartdLinuxCpuAffinity::affinityMode;
        StartdLinuxCpuAffinity::affinityMode = mode;
        g_vendor = "GenuineIntel";
        g_nlogical = 4;
        g_apic = {0, 1, 2, 3, 16, 17, 18, 19};
        g_online = 8;
    }
    void TearDown() override {
        // The mode and both hooks are static, so a value left behind would reach the tests that
        // run next.
        StartdLinuxCpuAffinity::affinityMode = saved_mode;
        lx_cpuid::hook = nullptr;
        lx_cpuid::online_cpus_hook = nullptr;
    }
    void inject() {
        lx_cpuid::hook = fakeCpuid;
        lx_cpuid::online_cpus_hook = fakeOnline;
    }
    string (*saved_mode)() = nullptr;
};

TEST_F(Affinity, ModeOffRefusesEveryReservation) {
    inject();
    // Mode names are matched exactly: lower-case "physical" counts as off, while "PHYSICAL" turns
    // the table on.
    for (const char* m : {"", "physical", "NONE"}) {
        g_mode = m;
        StartdLinuxCpuAffinity t;
        EXPECT_EQ(t.reserveCpu("s.1"), -1) << m;
        EXPECT_EQ(t.reserveCpu("s.1"), -1) << m;
        EXPECT_EQ(t.getAvailableCpuCount(), -1) << m;
        // -2 tells a table that is off from a failed binding, which gives -1.
        EXPECT_EQ(t.setAffinity("s.1", getpid()), -2) << m;
    }
}

TEST_F(Affinity, PhysicalRowsOfTheInjectedLayout) {
    if (!allowed(8)) GTEST_SKIP() << "this process may not run on CPUs 0-7";
    inject();
    g_mode = "PHYSICAL";
    // Reading the APIC ids means binding this thread to one CPU after another; the copy proves
    // that the old mask comes back.
    const Mask before = threadMask();
    StartdLinuxCpuAffinity t;
    // The processor line goes to standard output, not to the log, hence two captures.
    testing::internal::CaptureStdout();
    LogCapture log(D_AFFINITY | D_FULLDEBUG);
    EXPECT_EQ(t.reserveCpu("s.1"), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("This is a GenuineIntel Processor\n"), std::string::npos);
    EXPECT_EQ(std::memcmp(threadMask().bits, before.bits, kSize), 0) << "the thread's mask is restored";
    EXPECT_EQ(t.getCpuCount(), 2);
    ASSERT_EQ(t.rows().size(), 2u);
    struct Row {
        // The second package starts at CPU 4. Its APIC id 16, masked with 0xfc and shifted right
        // by 2, gives the physical id 4.
        int logical, physical;
        std::vector<int> cpus;
        const char* text;
    } want[] = {{0, 4 * 0, {0, 1, 2, 3}, "111"}, {4, 4, {4, 5, 6, 7}, "000"}};
    size_t i = 0;
    for (const auto* r : t.rows()) {
        EXPECT_EQ(r->logical_cpu_id, want[i].logical);
        EXPECT_EQ(r->physical_cpu_id, want[i].physical);
        EXPECT_EQ(cpusOf(r->current_mask), want[i].cpus);
        // The text covers CPU numbers up to the row count only.
        EXPECT_EQ(std::string(t.printCpuMask(r->current_mask).data()), want[i].text);
        ++i;
    }
    // Four logical processors need two bits, so the shift is 2 and the mask is 0xff without its
    // two low bits.
    EXPECT_NE(log.take().find("PHY_ID_MASK is: 0xfc; PHY_ID_SHIFT is 0x2\n"), std::string::npos);
}

TEST_F(Affinity, ShiftsAndUnsupportedProcessors) {
    if (!allowed(8)) GTEST_SKIP() << "this process may not run on CPUs 0-7";
    inject();
    g_mode = "PHYSICAL";
    {
        // 255 logical processors per package: shift 8, one package.
        g_nlogical = 255;
        // A shift of 8 pushes all eight mask bits out, so each APIC id maps to package 0. The one
        // row is taken by the first reservation, which leaves 0.
        StartdLinuxCpuAffinity t;
        LogCapture log(D_AFFINITY | D_FULLDEBUG);
        EXPECT_EQ(t.reserveCpu("s.1"), 0);
        EXPECT_EQ(t.getCpuCount(), 1);
        EXPECT_NE(log.take().find("PHY_ID_MASK is: 0x0; PHY_ID_SHIFT is 0x8\n"), std::string::npos);
    }
    {
        g_vendor = "CyrixInstead";
        StartdLinuxCpuAffinity t;
        LogCapture log(D_ALWAYS);
        EXPECT_EQ(t.reserveCpu("s.1"), -1);
        EXPECT_EQ(t.getCpuCount(), -1);
        EXPECT_EQ(t.getAvailableCpuCount(), -1);
        EXPECT_TRUE(t.rows().empty());
        // The failure lasts: a later reservation on the same table is refused too.
        EXPECT_EQ(t.reserveCpu("s.2"), -1);
        EXPECT_NE(log.take().find(": This is not a currently supported processor. Registers EBX=0x"),
                  std::string::npos);
    }
    {
        // Logical mode has a row per CPU whatever the package.
        g_vendor = "GenuineIntel";
        g_nlogical = 4;
        g_mode = "LOGICAL";
        StartdLinuxCpuAffinity t;
        EXPECT_EQ(t.reserveCpu("s.1"), 7);
        EXPECT_EQ(t.rows().size(), 8u);
    }
}

// No hooks here: the row count and the masks are the machine's own, and the rows are expected to
// follow CPU numbers 0 to n - 1.
TEST_F(Affinity, LogicalRowsBindRealChildren) {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1 || !allowed(static_cast<int>(n))) GTEST_SKIP() << "this process may not run on every online CPU";
    g_mode = "LOGICAL";
    const Mask before = threadMask();
    StartdLinuxCpuAffinity t;
    EXPECT_EQ(t.reserveCpu("s.1"), n - 1);
    EXPECT_EQ(std::memcmp(threadMask().bits, before.bits, kSize), 0);
    ASSERT_EQ(static_cast<long>(t.rows().size()), n);
    int expect_cpu = 0;
    for (const auto* r : t.rows()) EXPECT_EQ(cpusOf(r->current_mask), std::vector<int>{expect_cpu++});

    Child a;
    ASSERT_GT(a.pid, 0);
    EXPECT_GE(t.setAffinity("s.1", a.pid), 0);
    EXPECT_EQ(a.cpus(), std::vector<int>{0});
    EXPECT_EQ(t.rows().front()->running_pid, a.pid);
    // A pid that holds no row: nothing changes.
    EXPECT_EQ(t.clearAffinity("s.1", a.pid + 100000), -1);
    EXPECT_EQ(t.getAvailableCpuCount(), n - 1);
    EXPECT_EQ(t.clearAffinity("s.1", a.pid), n);
    EXPECT_EQ(t.rows().front()->running_pid, 0);
    EXPECT_EQ(a.cpus(), std::vector<int>{0}) << "the child keeps its mask";

    // After a restart: a new table finds the row by the child's mask.
    StartdLinuxCpuAffinity again;
    ASSERT_EQ(again.reserveCpu("s.1"), n - 1);
    // Recovery takes up the reservation just made, so the count stays at n - 1 instead of dropping
    // again.
    EXPECT_EQ(again.recoverCpu("s.1", a.pid), n - 1);
    EXPECT_EQ(again.rows().front()->running_pid, a.pid);
}

TEST_F(Affinity, EveryRowBoundGivesTheReservationBackAndReleasesAreUnbounded) {
    if (!allowed(2)) GTEST_SKIP() << "this process may not run on CPUs 0-1";
    inject();
    g_online = 2;
    g_mode = "LOGICAL";
    StartdLinuxCpuAffinity t;
    Child a, b, c;
    EXPECT_EQ(t.reserveCpu("s.1"), 1);
    EXPECT_EQ(t.reserveCpu("s.2"), 0);
    // A refusal leaves the count at 0; the -1 is the answer, not the new count.
    EXPECT_EQ(t.reserveCpu("s.3"), -1);
    EXPECT_GE(t.setAffinity("s.1", a.pid), 0);
    EXPECT_GE(t.setAffinity("s.2", b.pid), 0);
    EXPECT_EQ(b.cpus(), std::vector<int>{1});
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(t.setAffinity("s.3", c.pid), -1);
    // The failed binding adds one to the count, 0 to 1, and the two releases below take it to 2
    // and 3. The number of rows stays 2 throughout.
    EXPECT_EQ(t.getAvailableCpuCount(), 1);
    EXPECT_NE(log.take().find(": errno: "), std::string::npos);
    EXPECT_EQ(t.releaseCpu("s.1"), 2);
    EXPECT_EQ(t.releaseCpu("s.2"), 3);
    EXPECT_EQ(t.getCpuCount(), 2);
}

TEST_F(Affinity, LockTraces) {
    inject();
    g_online = 1;
    g_mode = "LOGICAL";
    StartdLinuxCpuAffinity t;
    LogCapture log(D_LOCK);
    t.reserveCpu("s.1");
    const std::string text = log.take();
    // The lock value is 1 while free and 0 while held for writing. The fourth text has two spaces
    // before "table", and the last leaves its value open; order is not checked.
    for (const char* line : {": Attempting to lock cpu affinity table for write, value = 1\n",
                             ": Got cpu affinity table write lock, value = 0\n",
                             ": Releasing lock on cpu affinity table, value = 0\n",
                             ": Attempting to lock cpu affinity  table for read, value = 1\n",
                             ": Got cpu affinity table read lock, value = "})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

}  // namespace
