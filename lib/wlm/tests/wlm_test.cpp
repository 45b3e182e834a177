// The WLM layer on control-group fixture trees (v1 and v2) under the system
// prefix; nothing here touches the real hierarchies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"
#include "util/SysRoot.h"
#include "wlm/tests/CgroupTree.h"
#include "wlm/wlm.h"

namespace fs = std::filesystem;

namespace {

// Runs each test on its own temporary tree. The layer keeps its state for the whole process, so
// SetUp and TearDown both reset it; otherwise hierarchies or injected faults of one test would
// reach the next. wlm_reset leaves the faults alone, which is why wlm_clear_faults is called
// beside it.
class Wlm : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name into its argument, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/qv-wlm-XXXXXX";
        tree.root = mkdtemp(tmpl);
        SysRoot::set(tree.root.c_str());
        // 4096 MB and four CPUs.
        tree.write("proc/meminfo", "MemTotal:        4194304 kB\nMemFree:         1000 kB\n");
        // The gap at 2 makes nodeCpus add up the ranges: 0-1 and 3-4 are 2 + 2 = 4 CPUs, while the
        // highest number plus one would give 5.
        tree.write("sys/devices/system/cpu/online", "0-1,3-4\n");
        wlm_reset();
        wlm_clear_faults();
    }
    void TearDown() override {
        wlm_clear_faults();
        wlm_reset();
        // The prefix is dropped before the tree it names is removed.
        SysRoot::set(nullptr);
        fs::remove_all(tree.root);
    }
    static wlm_args args(const char* name = nullptr) {
        wlm_args a;
        // Zeroing leaves the class name and confdir as empty strings when no name is passed.
        std::memset(&a, 0, sizeof a);
        a.versflags = WLM_VERSION;
        if (name) std::snprintf(a.wlm_class.name, sizeof a.wlm_class.name, "%s", name);
        return a;
    }
    // Initialized and loaded.
    void loaded() {
        // A failed ASSERT returns from this helper only, so the calling test goes on to its next
        // statement. The first one also demands a state that is not yet initialized, because a
        // second wlm_initialize answers WLM_INITIALIZED.
        ASSERT_EQ(WLM_OK, wlm_initialize(WLM_VERSION));
        wlm_args a = args();
        ASSERT_EQ(WLM_OK, wlm_load(&a));
    }
    int query() {
        // wlm_set answers in the same word: the query flag goes in, the version with WLM_ACTIVE or
        // WLM_OFF comes out.
        int w = WLM_VERSION | WLM_QUERY;
        EXPECT_EQ(WLM_OK, wlm_set(&w));
        return w;
    }
    static std::string mb(long long n) { return std::to_string(n * 1024 * 1024); }

    CgroupTree tree{""};
};

TEST_F(Wlm, HierarchiesComeFromTheMountsFileUnderThePrefix) {
    struct Case {
        const char* what;
        std::string mounts;
        std::string controllers;  // the unified root's cgroup.controllers
        int rc;
        std::map<std::string, std::string> dirs;  // controller -> class directory below the prefix
    };
    const std::string v1 =
        "cgroup /sys/fs/cgroup/cpu,cpuacct cgroup rw,cpu,cpuacct 0 0\n"
        "cgroup /sys/fs/cgroup/memory cgroup rw,memory 0 0\n";
    const std::string v2 = "cgroup2 /sys/fs/cgroup/unified cgroup2 rw 0 0\n";
    const Case cases[] = {
        {"v1 only", v1, "", WLM_OK,
         {{"cpu", "sys/fs/cgroup/cpu,cpuacct/QUARV/7"}, {"cpuacct", "sys/fs/cgroup/cpu,cpuacct/QUARV/7"},
          {"memory", "sys/fs/cgroup/memory/QUARV/7"}, {"hugetlb", ""}}},
        {"v2 holds cpu and memory", v1 + v2, "cpu memory pids", WLM_OK,
         {{"cpu", "sys/fs/cgroup/unified/QUARV/7"}, {"cpuacct", "sys/fs/cgroup/unified/QUARV/7"},
          {"memory", "sys/fs/cgroup/unified/QUARV/7"}, {"hugetlb", ""}}},
        {"v2 without memory: memory from v1", v1 + v2, "cpu pids", WLM_OK,
         {{"cpu", "sys/fs/cgroup/unified/QUARV/7"}, {"memory", "sys/fs/cgroup/memory/QUARV/7"}}},
        {"v2 empty: all from v1", v1 + v2, "", WLM_OK, {{"cpu", "sys/fs/cgroup/cpu,cpuacct/QUARV/7"}}},
        {"only other controllers", "cgroup /sys/fs/cgroup/freezer cgroup rw,freezer 0 0\n", "", WLM_NOCGROUP,
         {{"cpu", ""}}},
        {"the option must be whole", "cgroup /sys/fs/cgroup/cpuset cgroup rw,cpuset 0 0\n", "", WLM_NOCGROUP,
         {{"cpu", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wlm_reset();
        tree.mounts(c.mounts);
        // Written for the v1 cases too, where nothing reads it because their mounts text has no
        // cgroup2 line.
        tree.write("sys/fs/cgroup/unified/cgroup.controllers", c.controllers);
        errno = 0;
        EXPECT_EQ(c.rc, wlm_initialize(WLM_VERSION));
        // errno means something only after a failure; a successful call may leave any value in it.
        if (c.rc != WLM_OK) {
            EXPECT_EQ(ENOENT, errno);
        }
        // An empty expected directory stands for a controller found in neither version, for which
        // wlm_class_dir returns an empty string.
        for (const auto& [ctl, dir] : c.dirs)
            EXPECT_EQ(dir.empty() ? "" : tree.root + "/" + dir, wlm_class_dir(ctl.c_str(), "QUARV/7")) << ctl;
    }
    // Once initialized, again is 3; a bad version is refused.
    tree.mounts(v1);
    // The last case of the loop failed and so left the layer uninitialized. That is why this call
    // gives WLM_OK and only the next one WLM_INITIALIZED.
    EXPECT_EQ(WLM_OK, wlm_initialize(WLM_VERSION));
    EXPECT_EQ(WLM_INITIALIZED, wlm_initialize(WLM_VERSION));
    // The top four bits carry the version, and this is refused before the mounts are read again.
    EXPECT_EQ(WLM_BADVERS, wlm_initialize(0x20000000));
    // No mounts file at all.
    wlm_reset();
    // With the layer reset and the file gone, discovery fails on opening it, the same result as a
    // mounts file without a usable controller.
    fs::remove(tree.root + "/proc/mounts");
    EXPECT_EQ(WLM_NOCGROUP, wlm_initialize(WLM_VERSION));
}

TEST_F(Wlm, LoadSetAssignInfoDeleteOnV1) {
    tree.v1(false);
    ASSERT_EQ(WLM_OK, wlm_initialize(WLM_VERSION));
    EXPECT_EQ(WLM_VERSION | WLM_OFF, query());
    // The name "/" does no harm here: wlm_load reads only versflags and confdir.
    wlm_args load = args("/");
    // The low bits are flags that the version check masks off, so this word passes like plain
    // WLM_VERSION.
    load.versflags = 0x1000000E;
    std::snprintf(load.confdir, sizeof load.confdir, "/etc/cgconfig.conf");
    ASSERT_EQ(WLM_OK, wlm_load(&load));
    EXPECT_EQ("/etc/cgconfig.conf", wlm_config_path());
    EXPECT_TRUE(tree.exists(CgroupTree::cpu() + "/QUARV"));
    EXPECT_TRUE(tree.exists(CgroupTree::memory() + "/QUARV"));
    // freezer is mounted in this layout but is not among the controllers the layer uses, so it
    // gets no root directory.
    EXPECT_FALSE(tree.exists("sys/fs/cgroup/freezer/QUARV"));
    EXPECT_EQ(WLM_VERSION | WLM_ACTIVE, query());

    // One name with the root and one without: both become a directory below QUARV, as the later
    // check of QUARV/200 shows.
    for (const char* name : {"QUARV/100", "200"}) {
        wlm_args a = args(name);
        ASSERT_EQ(WLM_OK, wlm_init_class_definition(&a));
        ASSERT_EQ(WLM_OK, wlm_create_class(&a)) << name;
    }
    // The same name a second time is refused because its directory is already there in a
    // hierarchy.
    wlm_args again = args("QUARV/100");
    wlm_init_class_definition(&again);
    errno = 0;
    EXPECT_EQ(WLM_EXISTS, wlm_create_class(&again));
    EXPECT_EQ(EEXIST, errno);

    // The 0 ends the list before the count of 4 does, so 13 must not appear in any cgroup.procs.
    int pids[] = {11, 12, 0, 13};
    wlm_assign_args as{0x10000001, pids, 4, 0, 0, const_cast<char*>("QUARV/100")};
    ASSERT_EQ(WLM_OK, wlm_assign(&as));
    // One write per pid, up to the 0 entry, in every hierarchy.
    EXPECT_EQ("11\n12\n", tree.read(CgroupTree::cpu() + "/QUARV/100/cgroup.procs"));
    EXPECT_EQ("11\n12\n", tree.read(CgroupTree::memory() + "/QUARV/100/cgroup.procs"));
    // The class directory is checked in all hierarchies before the first pid is written, so an
    // unknown class moves no process.
    as.class_name = const_cast<char*>("QUARV/999");
    errno = 0;
    EXPECT_EQ(WLM_NOCLASS, wlm_assign(&as));
    EXPECT_EQ(ENOENT, errno);

    // Usage as the kernel's files give it.
    const std::string cls = CgroupTree::memory() + "/QUARV/100/";
    // v1 counts in nanoseconds: 7500000000 / 1000 is 7500000 microseconds, and whole seconds cut
    // that to 7.
    tree.write(CgroupTree::cpu() + "/QUARV/100/cpuacct.usage", "7500000000\n");
    tree.write(cls + "memory.usage_in_bytes", mb(20) + "\n");
    tree.write(cls + "memory.max_usage_in_bytes", mb(30) + "\n");
    // Virtual memory in use is reported in pages, so the file is made from the page size of the
    // running machine and 25600 comes back on any of them.
    tree.write(cls + "memory.memsw.usage_in_bytes", std::to_string(25600LL * sysconf(_SC_PAGESIZE)) + "\n");
    tree.write(cls + "memory.memsw.max_usage_in_bytes", mb(40) + "\n");
    wlm_args q = args("QUARV/100");
    q.versflags = 0x10000040;
    wlm_info info[2];
    // On entry this is the room in info and must be at least 1; on return it is the number of
    // classes reported.
    int count = 1;
    ASSERT_EQ(WLM_OK, wlm_get_info(&q, info, &count));
    ASSERT_EQ(1, count);
    EXPECT_EQ(7500000, info[0].cpu_total_usec);
    EXPECT_EQ(7, info[0].cpu_snapshot_sec);
    EXPECT_EQ(20, info[0].memory_snapshot_mb);
    EXPECT_EQ(30, info[0].memory_high_water_mb);
    EXPECT_EQ(25600, info[0].vmemory_snapshot_pages);
    EXPECT_EQ(40, info[0].vmemory_high_water_mb);
    // This layout has no hugetlb hierarchy, so the field keeps its zero.
    EXPECT_EQ(0, info[0].largepage_snapshot_mb);
    // Asking about a class that does not exist is no error: the call succeeds and says so with a
    // count of 0, unlike assign and delete, which give WLM_NOCLASS.
    wlm_args missing = args("QUARV/4242");
    count = 1;
    EXPECT_EQ(WLM_OK, wlm_get_info(&missing, info, &count));
    EXPECT_EQ(0, count);

    // Off: the empty class goes, the one holding processes and the roots stay.
    int off = WLM_VERSION | WLM_OFF;
    // QUARV/200 has no cgroup.procs here, which reads as no process. QUARV/100 still lists 11 and
    // 12, so it stays and keeps its root in place, and the query below still finds WLM active.
    ASSERT_EQ(WLM_OK, wlm_set(&off));
    EXPECT_FALSE(tree.exists(CgroupTree::cpu() + "/QUARV/200"));
    EXPECT_TRUE(tree.exists(CgroupTree::cpu() + "/QUARV/100"));
    EXPECT_EQ(WLM_VERSION | WLM_ACTIVE, query());

    // Delete does not look at cgroup.procs itself. On this plain tree the files are unlinked first
    // and the directory goes even with pids listed; in a real hierarchy the kernel would refuse
    // the rmdir.
    wlm_args del = args("QUARV/100");
    EXPECT_EQ(WLM_OK, wlm_delete_class(&del));
    EXPECT_FALSE(tree.exists(CgroupTree::cpu() + "/QUARV/100"));
    EXPECT_FALSE(tree.exists(CgroupTree::memory() + "/QUARV/100"));
    errno = 0;
    EXPECT_EQ(WLM_NOCLASS, wlm_delete_class(&del));
    EXPECT_EQ(ENOENT, errno);
    // Now empty roots go too, and WLM reads as off.
    ASSERT_EQ(WLM_OK, wlm_set(&off));
    EXPECT_FALSE(tree.exists(CgroupTree::cpu() + "/QUARV"));
    EXPECT_EQ(WLM_VERSION | WLM_OFF, query());
}

TEST_F(Wlm, ClassNamesStayBelowTheRoot) {
    tree.v1(false);
    loaded();
    // The root prefix is stripped before the check, so "QUARV/" ends up empty, "QUARV/.." as ".."
    // and "QUARV/a/b" as "a/b", and each is refused like its bare form.
    for (const char* bad : {"", "QUARV/", "..", "QUARV/..", "a/b", "QUARV/a/b", "../QUARV"}) {
        wlm_args a = args(bad);
        wlm_init_class_definition(&a);
        errno = 0;
        EXPECT_EQ(WLM_BADARG, wlm_create_class(&a)) << bad;
        EXPECT_EQ(EINVAL, errno) << bad;
        // Delete resolves names through the same function as create, so a bad name is a bad
        // argument here and not a missing class.
        EXPECT_EQ(WLM_BADARG, wlm_delete_class(&a)) << bad;
    }
    // The root must still have no entries at all, which shows that the refused names left nothing
    // behind.
    EXPECT_EQ(std::vector<fs::path>{}, std::vector<fs::path>(fs::directory_iterator(tree.root + "/" +
                                                                                    CgroupTree::memory() + "/QUARV"),
                                                             fs::directory_iterator()));
}

// Each case sets a few bounds over the defaults, creates the class and compares the files in its
// directory with the text expected there.
TEST_F(Wlm, BoundsGoToTheKernelsFiles) {
    struct Case {
        const char* what;
        bool v2;
        // A plain function pointer, so the lambdas in the table may not capture anything.
        void (*set)(class_definition&);
        std::map<std::string, std::string> files;  // file in the class directory -> content ("" absent)
    };
    const long long MB = 1024 * 1024;
    auto m = [&](long long n) { return std::to_string(n * MB); };
    const Case cases[] = {
        {"defaults write nothing", false, [](class_definition&) {},
         {{"cpu.shares", ""}, {"cpu.cfs_quota_us", ""}, {"memory.limit_in_bytes", ""},
          {"memory.soft_limit_in_bytes", ""}, {"memory.memsw.limit_in_bytes", ""}}},
        {"cpu shares", false, [](class_definition& d) { d.res[WLM_CPU].shares = 256; }, {{"cpu.shares", "256"}}},
        {"cpu shares v2 scaled", true, [](class_definition& d) { d.res[WLM_CPU].shares = 256; },
         {{"cpu.weight", "25"}}},
        {"cpu shares v2 at least 1", true, [](class_definition& d) { d.res[WLM_CPU].shares = 1; },
         {{"cpu.weight", "1"}}},
        // 25 percent of four CPUs is one CPU's period.
        {"cpu soft maximum", false, [](class_definition& d) { d.res[WLM_CPU].softmax = 25; },
         {{"cpu.cfs_period_us", "100000"}, {"cpu.cfs_quota_us", "100000"}}},
        {"cpu soft maximum v2", true, [](class_definition& d) { d.res[WLM_CPU].softmax = 50; },
         {{"cpu.max", "200000 100000"}}},
        {"memory shares: 16384 of 65536", false, [](class_definition& d) { d.res[WLM_MEM].shares = 16384; },
         {{"memory.soft_limit_in_bytes", m(1024)}, {"memory.limit_in_bytes", ""}}},
        {"memory soft maximum wins over shares", true,
         [](class_definition& d) {
             // The shares alone would give 1024 MB; with a soft maximum of 10 percent set they are
             // not looked at.
             d.res[WLM_MEM].shares = 16384;
             d.res[WLM_MEM].softmax = 10;
         },
         {{"memory.high", std::to_string(4096 * MB / 10)}}},
        {"memory hard maximum", false, [](class_definition& d) { d.res[WLM_MEM].hardmax = 50; },
         {{"memory.limit_in_bytes", m(2048)}}},
        {"absolute limit", false, [](class_definition& d) { d.res[WLM_ABSMEM].hardmax = 32; },
         {{"memory.limit_in_bytes", m(32)}}},
        {"the smaller of percent and absolute", true,
         [](class_definition& d) {
             // One percent of 4096 MB is about 41 MB, less than the absolute 100 MB, so the
             // percentage decides.
             d.res[WLM_MEM].hardmax = 1;
             d.res[WLM_ABSMEM].hardmax = 100;
         },
         {{"memory.max", std::to_string(4096 * MB / 100)}}},
        {"virtual memory lowers the memory limit", false,
         [](class_definition& d) {
             // The memory limit may not lie above the limit for memory and swap together, so 128
             // MB is lowered to 64.
             d.res[WLM_ABSMEM].hardmax = 128;
             d.res[WLM_VMEM].hardmax = 64;
         },
         {{"memory.limit_in_bytes", m(64)}, {"memory.memsw.limit_in_bytes", m(64)}}},
        {"virtual memory v2 is the excess", true,
         [](class_definition& d) {
             // v2 limits swap apart from memory, so the swap file gets 100 - 32 = 68 MB.
             d.res[WLM_ABSMEM].hardmax = 32;
             d.res[WLM_VMEM].hardmax = 100;
         },
         {{"memory.max", m(32)}, {"memory.swap.max", m(68)}}},
        {"charges move with the process", false, [](class_definition& d) { d.mem_chg_move = 1; },
         {{"memory.move_charge_at_immigrate", "1"}}},
        {"large pages", false, [](class_definition& d) { d.res[WLM_LPMEM].hardmax = 8; },
         {{"hugetlb.2MB.limit_in_bytes", m(8)}, {"hugetlb.1GB.limit_in_bytes", m(8)}}},
        {"large pages v2", true, [](class_definition& d) { d.res[WLM_LPMEM].hardmax = 4; },
         {{"hugetlb.2MB.max", m(4)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wlm_reset();
        // The cases share one tree, and files left by the case before would spoil the checks for
        // absent files and for v1 against v2.
        fs::remove_all(tree.root + "/sys/fs/cgroup");
        std::string cpuDir, memDir, hugeDir;
        if (c.v2) {
            tree.v2();
            cpuDir = memDir = hugeDir = CgroupTree::unified();
            // The files the kernel gives a child of the unified hierarchy.
            tree.write(memDir + "/QUARV/memory.swap.max", "max\n");
            tree.write(memDir + "/QUARV/hugetlb.2MB.max", "max\n");
        } else {
            tree.v1(true);
            cpuDir = CgroupTree::cpu();
            memDir = CgroupTree::memory();
            hugeDir = CgroupTree::hugetlb();
            // Only the presence of these files counts; the code does not read the values.
            tree.write(memDir + "/QUARV/memory.memsw.limit_in_bytes", "9223372036854771712\n");
            tree.write(memDir + "/QUARV/memory.move_charge_at_immigrate", "0\n");
            tree.write(hugeDir + "/QUARV/hugetlb.2MB.limit_in_bytes", "9223372036854771712\n");
            tree.write(hugeDir + "/QUARV/hugetlb.1GB.limit_in_bytes", "9223372036854771712\n");
            // The size cut from this name would be "2MB.rsvd". The dot in it rules it out, and the
            // check at the end of the loop relies on that.
            tree.write(hugeDir + "/QUARV/hugetlb.2MB.rsvd.limit_in_bytes", "9223372036854771712\n");
        }
        loaded();
        wlm_args a = args("QUARV/55");
        ASSERT_EQ(WLM_OK, wlm_init_class_definition(&a));
        c.set(a.wlm_class);
        ASSERT_EQ(WLM_OK, wlm_create_class(&a));
        for (const auto& [file, want] : c.files) {
            // The file name's prefix tells the hierarchy: cpu, hugetlb, and memory for the rest.
            // On v2 all three are the same directory.
            std::string dir = file.rfind("cpu", 0) == 0 ? cpuDir : file.rfind("hugetlb", 0) == 0 ? hugeDir : memDir;
            const std::string rel = dir + "/QUARV/55/" + file;
            if (want.empty())
                EXPECT_FALSE(tree.exists(rel)) << file;
            else
                EXPECT_EQ(want, tree.read(rel)) << file;
        }
        // The reservation file exists in the root, so its absence in the class shows that the name
        // was filtered out.
        if (!c.v2) {
            EXPECT_FALSE(tree.exists(hugeDir + "/QUARV/55/hugetlb.2MB.rsvd.limit_in_bytes"));
        }
    }
}

TEST_F(Wlm, LargePagesWithoutTheirControllerAreLoggedAndTheClassIsMade) {
    // Without hugetlb in the layout there is nowhere to write the large-page bound.
    tree.v1(false);
    loaded();
    LogCapture log(D_ALWAYS);
    wlm_args a = args("QUARV/9");
    wlm_init_class_definition(&a);
    a.wlm_class.res[WLM_LPMEM].hardmax = 8;
    a.wlm_class.res[WLM_ABSMEM].hardmax = 16;
    ASSERT_EQ(WLM_OK, wlm_create_class(&a));
    // The bound that can be applied must still arrive, so the missing controller costs the class
    // nothing but its large-page limit.
    EXPECT_NE(std::string::npos, log.take().find("the large-page bound of class QUARV/9 cannot be applied"));
    EXPECT_EQ(mb(16), tree.read(CgroupTree::memory() + "/QUARV/9/memory.limit_in_bytes"));
}

TEST_F(Wlm, TheUnifiedHierarchyEnablesItsControllersForTheClasses) {
    // pids is offered by the hierarchy but is not a controller the layer uses, so it must not be
    // enabled.
    tree.v2("cpu memory pids");
    loaded();
    // The last write of each file is the last controller enabled; every
    // write is one "+name".
    EXPECT_EQ("+memory", tree.read(CgroupTree::unified() + "/cgroup.subtree_control"));
    EXPECT_EQ("+memory", tree.read(CgroupTree::unified() + "/QUARV/cgroup.subtree_control"));
    EXPECT_EQ(WLM_VERSION | WLM_ACTIVE, query());
}

// A fault has to take effect before any argument or state check, so several calls below pass
// arguments that would otherwise give another error.
TEST_F(Wlm, InjectedFaultsGiveTheirResultAndErrno) {
    tree.v1(false);
    loaded();
    struct Case {
        const char* call;
        int (*run)();
    };
    const Case cases[] = {
        {"wlm_initialize", [] { return wlm_initialize(WLM_VERSION); }},
        {"wlm_set",
         [] {
             int w = WLM_VERSION | WLM_QUERY;
             return wlm_set(&w);
         }},
        {"wlm_load",
         [] {
             wlm_args a{};
             a.versflags = WLM_VERSION;
             return wlm_load(&a);
         }},
        {"wlm_init_class_definition",
         [] {
             wlm_args a{};
             a.versflags = WLM_VERSION;
             return wlm_init_class_definition(&a);
         }},
        {"wlm_create_class",
         [] {
             wlm_args a{};
             a.versflags = WLM_VERSION;
             std::strcpy(a.wlm_class.name, "QUARV/1");
             return wlm_create_class(&a);
         }},
        {"wlm_assign",
         [] {
             // The class does not exist, so without the fault this would be WLM_NOCLASS.
             wlm_assign_args a{0x10000001, nullptr, 0, 0, 0, const_cast<char*>("QUARV/1")};
             return wlm_assign(&a);
         }},
        {"wlm_get_info",
         [] {
             wlm_args a{};
             a.versflags = WLM_VERSION;
             wlm_info i;
             int n = 1;
             return wlm_get_info(&a, &i, &n);
         }},
        {"wlm_delete_class",
         [] {
             wlm_args a{};
             a.versflags = WLM_VERSION;
             return wlm_delete_class(&a);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // The result 9 and EPERM are picked by the test; both must come back exactly as injected.
        wlm_inject_fault(c.call, 9, EPERM);
        errno = 0;
        EXPECT_EQ(9, c.run());
        EXPECT_EQ(EPERM, errno);
        wlm_clear_faults();
    }
    // The faulted create carried a valid name and a loaded layer, so only the early return kept
    // this directory from being made.
    EXPECT_FALSE(tree.exists(CgroupTree::cpu() + "/QUARV/1"));
    // The class count of an information call.
    wlm_args cr = args("QUARV/2");
    wlm_init_class_definition(&cr);
    ASSERT_EQ(WLM_OK, wlm_create_class(&cr));
    // Overrides the reported count alone: the call still fills just info[0], so the array of one
    // is enough even though n becomes 2.
    wlm_inject_info_count(2);
    wlm_info info[1];
    int n = 1;
    EXPECT_EQ(WLM_OK, wlm_get_info(&cr, info, &n));
    EXPECT_EQ(2, n);
}

}  // namespace
