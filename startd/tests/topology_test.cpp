// The node's CPU topology and SMT state from fixture trees of the kernel's
// files: the available CPUs, the NUMA nodes (MCMs), the cores, the SMT
// state and its switch, and a network device's MCM.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SysFixture.h"
#include "startd/LinuxTopologySnapshot.h"
#include "startd/Startd.h"
#include "startd/StartdLinuxCpuManager.h"
#include "startd/StartdLinuxMcmManager.h"
#include "startd/StartdLinuxPCoreManager.h"
#include "startd/StartdMachine.h"
#include "startd/lx_cpuid_fn.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

using Smt = StartdLinuxPCoreManager;

// Returns the first four characters of v as one word in the machine's own byte order, the way
// CPUID leaf 0 hands the start of the vendor name back in EBX. For the default vendor these are
// the bytes "Genu". v needs at least four bytes, since the copy does not look for a terminator.
unsigned vendorWord(const char* v) {
    unsigned w = 0;
    std::memcpy(&w, v, 4);
    return w;
}
// fakeCpuid reads this at each call, so a test can change the vendor between two questions to the
// same machine. SetUp puts the default back, so a change does not reach the next Topo test.
const char* g_vendor = "GenuineIntel";
// Answers in place of the processor through lx_cpuid::hook. Leaf 0 carries the vendor word in EBX
// and other leaves give zeros, so the SMT answers do not depend on the processor the tests run on.
void fakeCpuid(int leaf, unsigned* eax, unsigned* ebx) {
    *eax = 0;
    *ebx = leaf == 0 ? vendorWord(g_vendor) : 0;
}

// Holds one machine over one fixture tree. A test may build a further SysFixture of its own, and
// the code under test then reads that newer tree; this is how the table tests give a fresh layout
// to each case.
struct Topo : ::testing::Test {
    // fx is a member and so already stands when this runs. The topology classes are registered and
    // the CPUID hook is set before the machine is built, so no test sees a machine made without
    // them.
    void SetUp() override {
        Startd::registerTopology();
        lx_cpuid::hook = fakeCpuid;
        g_vendor = "GenuineIntel";
        m = new StartdMachine("topo-node");
        m->get_ref("test");
    }
    // Releases whatever machine m points to at the end, which need not be the one SetUp made. The
    // hook is process-wide, so it is cleared for the tests that do not use this fixture.
    void TearDown() override {
        m->rel_ref("test");
        lx_cpuid::hook = nullptr;
    }
    // The cast is unchecked: it holds only while the machine's core manager is the Linux one.
    StartdLinuxPCoreManager* cores() { return static_cast<StartdLinuxPCoreManager*>(m->pcoreManager()); }
    std::string avail() { return std::string(string(m->cpuManager()->availCpusBArray()).data()); }
    // "mcm/physical:cpus" for every MCM, in list order.
    std::string mcms() {
        // The first number is the place in the list and the second the kernel's node number. With
        // nodes 3 and 13 the text is "0/3:0 1/13:1", and an MCM left without CPUs ends at its
        // colon, as in "1/1:".
        std::string out;
        for (QvMcm* c : m->mcmManager()->mcms()) {
            if (!out.empty()) out += ' ';
            out += c->to_string().data();
        }
        return out;
    }
    // "key@mcm:cpus" for every core, in list order.
    std::string coreList() {
        // The key joins core and MCM number, so "10@0:2-3" is core 1 of MCM 0 with CPUs 2 and 3. A
        // core whose CPUs are all unavailable stays in the list with nothing after the colon.
        std::string out;
        for (QvPCore* c : m->pcoreManager()->cores()) {
            if (!out.empty()) out += ' ';
            out += c->to_string().data();
        }
        return out;
    }
    // The three evaluations in the machine's order, their results "cpu mcm core".
    std::string evaluate() {
        // Separate statements fix the order, which operands of one sum would leave open. It
        // matters because the MCM evaluation can take CPUs away that the CPU evaluation has just
        // brought in. Each digit is 1 for a change, so "100" means that only the CPU evaluation
        // saw one.
        const int cpu = m->evaluateCPU();
        const int mcm = m->evaluateMCM();
        const int core = m->evaluatePCore();
        return std::to_string(cpu) + std::to_string(mcm) + std::to_string(core);
    }
    // A fresh machine's first evaluations and SMT state over the tree as it
    // stands, read plainly or under a snapshot: the answers, the lists and
    // every log line they printed.
    std::string firstLook(bool snapshot) {
        // The helpers read m, so a new machine is swapped in for the look and the old one put back
        // afterwards. A machine that has been evaluated before would report no changes and could
        // not be compared with a first look.
        StartdMachine* saved = m;
        m = new StartdMachine("topo-look");
        m->get_ref("test");
        std::string out;
        {
            LogCapture cap(D_ALWAYS | D_FULLDEBUG | D_DAEMON);
            // Built after the log capture has begun, so a line printed while taking the snapshot
            // would show up as a difference between the two looks. The inner block ends the
            // snapshot before the machine is released.
            std::unique_ptr<LinuxTopologySnapshot> snap;
            if (snapshot) snap = std::make_unique<LinuxTopologySnapshot>();
            out = evaluate() + " [" + avail() + "] [" + mcms() + "] [" + coreList() + "] smt " +
                  std::to_string(cores()->findSmtState()) + "\n" + cap.take();
        }
        m->rel_ref("test");
        m = saved;
        return out;
    }
    SysFixture fx;
    // Carries one reference named "test". A test that replaces m must release the old machine and
    // take a reference on the new one, since TearDown releases the one it finds here.
    StartdMachine* m = nullptr;
};

TEST_F(Topo, NodeLayouts) {
    struct Cpu {
        // A core of -1 leaves out topology/core_id and a node of -1 lists the CPU under no NUMA
        // node. A null online text leaves out the online file.
        int n, core, node;
        const char* online;
    };
    struct Case {
        const char* what;
        // Pairs of node number and memory size; a size of 0 makes the node one without memory,
        // whose CPUs are not available.
        std::vector<std::pair<int, long long>> nodes;
        std::vector<Cpu> cpus;
        const char* avail;
        const char* mcms;
        const char* cores;
        // The second evaluation: the CPUs of a node without memory come
        // back with every CPU evaluation and leave again with the MCM's.
        const char* again = "000";
    } cases[] = {
        {"2 NUMA nodes, 2 threads per core numbered consecutively",
         {{0, 4096}, {1, 4096}},
         {{0, 0, 0, "1"}, {1, 0, 0, "1"}, {2, 1, 0, "1"}, {3, 1, 0, "1"},
          {4, 2, 1, "1"}, {5, 2, 1, "1"}, {6, 3, 1, "1"}, {7, 3, 1, "1"}},
         "0-7", "0/0:0-3 1/1:4-7", "0@0:0-1 10@0:2-3 21@1:4-5 31@1:6-7"},
        {"4 threads per core",
         {{0, 4096}},
         {{0, 0, 0, "1"}, {1, 0, 0, "1"}, {2, 0, 0, "1"}, {3, 0, 0, "1"},
          {4, 1, 0, "1"}, {5, 1, 0, "1"}, {6, 1, 0, "1"}, {7, 1, 0, "1"}},
         "0-7", "0/0:0-7", "0@0:0-3 10@0:4-7"},
        {"a NUMA node without memory",
         {{0, 4096}, {1, 0}},
         {{0, 0, 0, "1"}, {1, 1, 0, "1"}, {2, 0, 1, "1"}, {3, 1, 1, "1"}},
         "0-1", "0/0:0-1 1/1:", "0@0:0 10@0:1 1@1: 11@1:", "100"},
        {"CPU 0 without an online file, CPU 3 offline",
         {{0, 4096}},
         {{0, 0, 0, nullptr}, {1, 0, 0, "1"}, {2, 1, 0, "1"}, {3, 1, 0, "0"}},
         "0-2", "0/0:0-2", "0@0:0-1 10@0:2"},
        {"a CPU without topology/core_id",
         {{0, 4096}},
         {{0, 0, 0, "1"}, {1, -1, 0, "1"}, {2, 1, 0, "1"}},
         "0,2", "0/0:0,2", "0@0:0 10@0:2"},
        {"no node directory", {}, {{0, 0, -1, "1"}, {1, 1, -1, "1"}}, "0-1", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SysFixture tree;
        // Each case needs a machine that has seen no tree yet. With the previous one, the expected
        // 1 for a change would depend on how far two neighbouring layouts differ.
        m->rel_ref("test");
        m = new StartdMachine("topo-node");
        m->get_ref("test");
        for (auto [n, mem] : c.nodes) tree.numaNode(n, mem);
        for (const Cpu& cpu : c.cpus) tree.cpu(cpu.n, cpu.core, cpu.node, cpu.online);
        // Both looks use machines of their own, so the evaluation of m below is still its first.
        EXPECT_EQ(firstLook(false), firstLook(true));
        const bool any_mcm = c.mcms[0] != '\0';
        const bool any_core = c.cores[0] != '\0';
        // A new machine has no CPUs yet, so the first digit is 1 throughout. The layout without
        // node directories has neither MCMs nor cores and gives "100", although its two CPUs are
        // available.
        EXPECT_EQ(evaluate(), std::string("1") + (any_mcm && std::string(c.mcms) != "0/0:" ? "1" : "0") +
                                  (any_core ? "1" : "0"));
        EXPECT_EQ(avail(), c.avail);
        EXPECT_EQ(mcms(), c.mcms);
        EXPECT_EQ(coreList(), c.cores);
        // Nothing changed: the evaluations answer 0.
        EXPECT_EQ(evaluate(), c.again);
        EXPECT_EQ(avail(), c.avail);
    }
}

// Core 11 of MCM 3 and core 1 of MCM 13 both have the key 113. The list must tell them apart by
// the MCM as well, or the two would fall together and lose a CPU.
TEST_F(Topo, CoresOfEqualKeysOnTwoMcmsStayTwoAndFollowTheTree) {
    fx.numaNode(3, 1024);
    fx.numaNode(13, 1024);
    fx.cpu(0, 11, 3);
    fx.cpu(1, 1, 13);
    EXPECT_EQ(evaluate(), "111");
    EXPECT_EQ(coreList(), "113@3:0 113@13:1");
    EXPECT_EQ(mcms(), "0/3:0 1/13:1");

    // Core 1 of MCM 13 vanishes, core 2 of MCM 3 appears after core 11.
    fx.remove("sys/devices/system/node/node13/cpu1");
    fx.cpu(2, 2, 3);
    EXPECT_EQ(m->evaluateCPU(), 1);
    EXPECT_EQ(m->evaluatePCore(), 1);
    // The new core has the key 23 and stands behind 113: the list is not in ascending order of the
    // keys.
    EXPECT_EQ(coreList(), "113@3:0 23@3:2");
    // A vanished NUMA node goes with result 1.
    std::filesystem::remove_all(fx.path("sys/devices/system/node/node13"));
    EXPECT_EQ(m->evaluateMCM(), 1);
    EXPECT_EQ(mcms(), "0/3:0,2");
}

TEST_F(Topo, ConfiguredCpuCountKeepsTheLowestOnlineCpus) {
    fx.numaNode(0, 1024);
    // CPU 0 is offline, so the lowest online CPUs differ from the lowest numbers and a count of 2
    // has to give 1-2, not 0-1.
    fx.cpu(0, 0, 0, "0");
    for (int n = 1; n < 6; ++n) fx.cpu(n, n, 0);
    m->cpuManager()->configuredCpus(2);
    // Three CPUs against a configured count of 2: the set is passed over and the count alone
    // decides.
    BitArray three;
    for (int n : {1, 2, 3}) three.set(n);
    m->cpuManager()->configuredCpuSet(three);  // not of the count's size
    EXPECT_EQ(m->evaluateCPU(), 1);
    EXPECT_EQ(avail(), "1-2");
    // A configured set of that size is the restriction.
    BitArray two;
    two.set(4);
    two.set(5);
    m->cpuManager()->configuredCpuSet(two);
    EXPECT_EQ(m->evaluateCPU(), 1);
    EXPECT_EQ(avail(), "4-5");
}

// Open events under the fixture's node directories while watched.
struct OpenWatch {
    // The descriptor does not block, so opens() can come to an end once the queue is empty. A
    // watched directory reports opens of itself and of its direct entries, not of anything deeper,
    // and it must exist when the watch is added.
    explicit OpenWatch(const std::vector<std::string>& dirs) : fd(inotify_init1(IN_NONBLOCK)) {
        for (const std::string& d : dirs) inotify_add_watch(fd, d.c_str(), IN_OPEN);
    }
    ~OpenWatch() { close(fd); }
    // Counts the events since the last call and uses them up, so a second call right after the
    // first gives 0. The read returns -1 on an empty queue, which ends the outer loop.
    int opens() {
        char buf[4096];
        int n = 0;
        for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + got;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                ++n;
                // Events have no fixed size: len bytes of file name follow the header, and len is
                // 0 when the watched directory itself was opened.
                p += sizeof(inotify_event) + e->len;
            }
        }
        return n;
    }
    int fd;
};

TEST_F(Topo, SmtStateFollowsThreadsAndTheirSwitches) {
    struct Case {
        const char* what;
        int threads;                        // per core, 2 cores on node 0
        std::map<int, const char*> online;  // CPU -> switch text (default "1"; "-" none)
        int state;
    } cases[] = {
        {"as many CPUs as cores", 1, {}, Smt::SMT_NOT_SUPPORT},
        {"every thread online", 2, {{0, "-"}}, Smt::SMT_ENABLED},
        {"a secondary thread offline", 2, {{3, "0"}}, Smt::SMT_DISABLED},
        {"four threads, two of them without topology", 4, {}, Smt::SMT_ENABLED},
        {"four threads, thread 3 offline", 4, {{3, "0"}}, Smt::SMT_DISABLED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SysFixture tree;
        tree.numaNode(0, 1024);
        for (int core = 0; core < 2; ++core)
            for (int t = 0; t < c.threads; ++t) {
                // Threads of one core have neighbouring numbers. With 2 threads per core, CPU 3 is
                // the second thread of core 1, so switching it off leaves that core with one
                // thread.
                const int n = core * c.threads + t;
                auto it = c.online.find(n);
                const char* on = it == c.online.end() ? "1" : it->second;
                tree.cpu(n, core, 0, std::strcmp(on, "-") == 0 ? nullptr : on);
            }
        // The same machine is asked in each case without being evaluated anew, so an answer kept
        // from the previous tree would fail here.
        EXPECT_EQ(cores()->findSmtState(), c.state);
        EXPECT_EQ(firstLook(false), firstLook(true));
    }
}

TEST_F(Topo, SmtTwoAndOneOnlineThreadOfFour) {
    // Four threads per core counted in the topology, but only some of them
    // present in the node: the count of online threads decides.
    struct Case {
        int present;  // threads of each core that the node lists
        int state;
    } cases[] = {{2, Smt::SMT_SMT2}, {1, Smt::SMT_DISABLED}, {4, Smt::SMT_ENABLED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.present);
        SysFixture tree;
        tree.numaNode(0, 1024);
        // With present at 2, CPUs 0, 1, 4 and 5 have a core id and a node while 2, 3, 6 and 7
        // exist in the CPU directory alone. Eight CPUs on two cores make four threads each, of
        // which two count: SMT2. With present at 1, CPUs 0 and 4 remain and the state is disabled.
        for (int core = 0; core < 2; ++core)
            for (int t = 0; t < 4; ++t) tree.cpu(core * 4 + t, t < c.present ? core : -1, t < c.present ? 0 : -1);
        // The threads taken offline keep no topology in the node: the count
        // of CPUs comes from the CPU directory, the cores from the nodes.
        EXPECT_EQ(cores()->findSmtState(), c.state);
        EXPECT_EQ(firstLook(false), firstLook(true));
    }
}

TEST_F(Topo, UnderASnapshotANodeDirectoryIsReadOnceAndChangesShowOnlyAfterIt) {
    for (int node = 0; node < 2; ++node) fx.numaNode(node, 1024);
    // CPUs 0-3 lie on node 0 and 4-7 on node 1, two to a core; CPU 7, switched off below, is on
    // core 3 of node 1.
    for (int n = 0; n < 8; ++n) fx.cpu(n, n / 2, n / 4);
    OpenWatch plain({fx.path("sys/devices/system/node/node0")});
    const std::string plainLook = firstLook(false);
    // The node's directory, opened by each manager and core, and its
    // meminfo (the kernel folds repeats of one event in a row into one).
    EXPECT_GT(plain.opens(), 2);
    // Made after the plain look, so its count starts without the opens of that look.
    OpenWatch snapped({fx.path("sys/devices/system/node/node0")});
    {
        LinuxTopologySnapshot snap;
        LinuxTopologySnapshot inner;  // the outer one answers
        // This look builds a third snapshot inside the two above. When it ends, the outermost one
        // must still be in force, which the evaluation after the change relies on.
        EXPECT_EQ(firstLook(true), plainLook);
        EXPECT_EQ(snapped.opens(), 2);  // the directory once, its meminfo
        // A CPU taken offline during the snapshot is not seen by it.
        fx.cpu(7, 3, 1, "0");
        // The 1 comes from m's first evaluation, not from the change: CPU 7 is still in the answer
        // although its switch already reads 0.
        EXPECT_EQ(m->evaluateCPU(), 1);
        EXPECT_EQ(avail(), "0-7");
    }
    // The end of the outermost snapshot must leave no current one behind, or the next evaluation
    // would still answer from old contents.
    EXPECT_EQ(LinuxTopologySnapshot::current(), nullptr);
    EXPECT_EQ(m->evaluateCPU(), 1);
    EXPECT_EQ(avail(), "0-6");
}

TEST_F(Topo, AmdIsNotSupportedAndOpensNoTopologyFile) {
    fx.numaNode(0, 1024);
    for (int n = 0; n < 4; ++n) fx.cpu(n, n / 2, 0);
    // Each directory is watched for opens of its direct entries, so core_id of CPU 0, the online
    // file of CPU 1 and the node's files are all covered.
    OpenWatch w({fx.path("sys/devices/system/cpu/cpu0/topology"), fx.path("sys/devices/system/cpu/cpu1"),
                 fx.path("sys/devices/system/node/node0")});
    g_vendor = "AuthenticAMD";
    EXPECT_EQ(cores()->findSmtState(), Smt::SMT_NOT_SUPPORT);
    EXPECT_EQ(w.opens(), 0);
    g_vendor = "GenuineIntel";
    // The counter-check: the same tree and the same watch give a state and some opens once the
    // vendor changes, so the 0 above is not due to a watch that sees nothing.
    EXPECT_EQ(cores()->findSmtState(), Smt::SMT_ENABLED);
    EXPECT_GT(w.opens(), 0);
}

TEST_F(Topo, SmtSwitchWritesOneByteIntoTheSecondaryThreads) {
    struct Case {
        const char* what;
        int threads;
        int state;
        bool enable;
        const char* after;  // the online switches of CPUs 0..7
    } cases[] = {
        {"disable, 2 threads", 2, Smt::SMT_DISABLED, false, "10101010"},
        {"enable, 2 threads", 2, Smt::SMT_ENABLED, true, "11111111"},
        {"SMT2 of 4 threads", 4, Smt::SMT_SMT2, true, "11001100"},
        {"enable, 4 threads", 4, Smt::SMT_ENABLED, true, "11111111"},
        {"disable, 4 threads", 4, Smt::SMT_DISABLED, false, "10001000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SysFixture tree;
        tree.numaNode(0, 1024);
        // Every switch starts as "x\n": what the switch writes replaces it.
        for (int n = 0; n < 8; ++n) tree.cpu(n, n / c.threads, 0, "x");
        // Both directions answer 1 on success. SMT2 on four threads keeps the first two threads of
        // each core on, so CPUs 0, 1, 4 and 5 read 1.
        EXPECT_EQ(c.enable ? cores()->enableSMT(c.state) : cores()->disableSMT(), 1);
        std::string got;
        for (int n = 0; n < 8; ++n) {
            const std::string v = tree.online(n);
            if (n % c.threads == 0) {
                EXPECT_EQ(v, "x\n") << "primary thread " << n << " written";
                // Primary threads enter the text as '1' because they are left alone; their file
                // still holds the "x" it started with.
                got += '1';
            } else {
                // The switch is written without truncating the file, so the length stays 2 and the
                // old newline is still behind the new byte.
                EXPECT_EQ(v.size(), 2u) << n;  // one byte over the old "x\n"
                EXPECT_EQ(v.substr(1), "\n") << n;
                got += v[0];
            }
        }
        EXPECT_EQ(got, c.after);
    }
}

TEST_F(Topo, SmtSwitchOnANodeWithoutSmtWritesNothingAndAFailedOpenGivesZero) {
    fx.numaNode(0, 1024);
    // One CPU per core means there is no secondary thread to switch. The "x" makes a write of
    // either value visible.
    for (int n = 0; n < 2; ++n) fx.cpu(n, n, 0, "x");
    EXPECT_EQ(cores()->disableSMT(), 1);
    EXPECT_EQ(fx.online(1), "x\n");

    SysFixture tree;
    tree.numaNode(0, 1024);
    for (int n = 0; n < 4; ++n) tree.cpu(n, n / 2, 0, n == 3 ? nullptr : "1");
    // A directory in the place of CPU 3's switch cannot be opened for writing, not even by root,
    // so the failure does not depend on who runs the test.
    std::filesystem::create_directories(tree.path("sys/devices/system/cpu/cpu3/online"));
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(cores()->disableSMT(), 0);
    const std::string text = log.take();
    EXPECT_NE(text.find(":Cannot open file " + tree.path("sys/devices/system/cpu/cpu3/online") + ". errno="),
              std::string::npos)
        << text;
    // The failure on CPU 3 does not undo the switch of CPU 1.
    EXPECT_EQ(tree.online(1), "0\n");
}

TEST_F(Topo, EvaluateSmtNoticesAChangeOutsideAndNeverRereadsANodeWithoutSmt) {
    fx.numaNode(0, 1024);
    for (int n = 0; n < 4; ++n) fx.cpu(n, n / 2, 0);
    m->set_smt_state(Smt::SMT_ENABLED);
    // Setting the state may mark it as changed; the bits are cleared so that the mark found below
    // comes from evaluateSMT.
    m->changeBits().resetChangeBits();
    fx.cpu(3, 1, 0, "0");
    LogCapture log(D_FULLDEBUG);
    m->evaluateSMT();
    EXPECT_EQ(m->smt_state(), Smt::SMT_DISABLED);
    EXPECT_TRUE(m->changeBitIsSet(QV_VarSmtState));
    EXPECT_NE(log.take().find(": SMT state changed to SMT_DISABLED from SMT_ENABLED outside of Quarvel!\n"),
              std::string::npos);
    m->changeBits().resetChangeBits();
    // The state now agrees with the tree, so a second evaluation must not mark a change again.
    m->evaluateSMT();
    EXPECT_FALSE(m->changeBitIsSet(QV_VarSmtState));

    // The tree would still give SMT_DISABLED here. The state has to stay as it is with no file
    // opened, because a node once found without SMT is not looked at again.
    m->set_smt_state(Smt::SMT_NOT_SUPPORT);
    OpenWatch w({fx.path("sys/devices/system/node/node0")});
    m->evaluateSMT();
    EXPECT_EQ(m->smt_state(), Smt::SMT_NOT_SUPPORT);
    EXPECT_EQ(w.opens(), 0);
}

TEST_F(Topo, DeviceMcmIdFromTheAssociativityVector) {
    auto* mgr = m->mcmManager();
    EXPECT_EQ(mgr->getDeviceMcmId("ib0"), -1);  // no devspec
    // The blank in front and the blank and newline behind must be stripped before the text becomes
    // part of a path.
    fx.write("sys/class/net/ib0/device/devspec", " /pci@800000020000203 \n");
    EXPECT_EQ(mgr->getDeviceMcmId("ib0"), -1);  // no property
    // Writes the words as raw 32-bit integers in the host's byte order, replacing an earlier
    // vector. The stream closes when the lambda returns, so the file is complete before the
    // manager reads it.
    auto vector = [&](std::vector<int32_t> words) {
        std::filesystem::create_directories(fx.path("proc/device-tree/pci@800000020000203"));
        std::ofstream f(fx.path("proc/device-tree/pci@800000020000203/tarsel,associativity"), std::ios::binary);
        f.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
    };
    vector({2, 7, 8});
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(mgr->getDeviceMcmId("ib0"), -1);
    // The devspec text starts with its own '/'.
    EXPECT_NE(log.take().find("The MCM id is not found in associativity_vector (" +
                              fx.path("proc/device-tree//pci@800000020000203/tarsel,associativity") + ").\n"),
              std::string::npos);
    // The first word is the number of words that follow. The id is the word at index 3, here 5;
    // the vector {2, 7, 8} above ends before that index and so gives -1.
    vector({4, 0, 1, 5, 9});
    EXPECT_EQ(mgr->getDeviceMcmId("ib0"), 5);
}

}  // namespace

namespace {

TEST_F(Topo, StartUpStoresTheBootStateInBothAttributes) {
    fx.numaNode(0, 1024);
    for (int n = 0; n < 4; ++n) fx.cpu(n, n / 2, 0, n == 1 ? "0" : "1");
    // Both attributes start with a state that does not fit the tree, where CPU 1 is offline, so
    // start-up has to overwrite each of them.
    m->set_smt_state(Smt::SMT_ENABLED);
    m->set_smt_original_state(Smt::SMT_ENABLED);
    LogCapture log(D_ALWAYS);
    Startd::initSmtState(m);
    EXPECT_EQ(m->smt_state(), Smt::SMT_DISABLED);
    EXPECT_EQ(m->smt_original_state(), Smt::SMT_DISABLED);
    EXPECT_NE(log.take().find(": Got the SMT original boot state = SMT_DISABLED.\n"), std::string::npos);
}

// The real kernel's topology, read only.
TEST(RealTopology, AvailableCpusAreTheOnlineOnesWithACoreIdAndNothingIsWritten) {
    namespace fs = std::filesystem;
    const fs::path cpus("/sys/devices/system/cpu");
    if (!fs::is_directory(cpus)) GTEST_SKIP() << "no /sys/devices/system/cpu on this machine";
    Startd::registerTopology();
    SysRoot::set("/");
    // Modification times of the online switches before the evaluations; they are compared at the
    // end to show that nothing was written.
    std::map<std::string, fs::file_time_type> mtimes;
    BitArray want;
    for (const auto& e : fs::directory_iterator(cpus)) {
        const std::string name = e.path().filename().string();
        // Takes "cpu" followed by digits alone, which leaves out entries such as cpufreq and
        // cpuidle. The length check ensures at least one digit for stoi.
        if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
            name.find_first_not_of("0123456789", 3) != std::string::npos)
            continue;
        const int n = std::stoi(name.substr(3));
        std::error_code ec;
        const fs::path online = e.path() / "online";
        if (fs::exists(online, ec)) mtimes[online.string()] = fs::last_write_time(online, ec);
        // Comes after the time was noted, so the switch of a CPU without a core id is still
        // watched for writes.
        if (!fs::exists(e.path() / "topology/core_id", ec)) continue;
        std::ifstream f(online);
        // A CPU without an online file counts as online, as the first CPU often has none; the
        // default stays when the file does not open.
        char c = '1';
        if (f) f.get(c);
        if (c == '1') want.set(n);
    }
    auto* m = new StartdMachine("real-node");
    m->get_ref("test");
    m->evaluateCPU();
    m->evaluateMCM();
    m->evaluatePCore();
    int state = 0;
    // Run so that a write made while finding the boot state would be caught too; the state itself
    // depends on the host and is not checked.
    m->buildSmtOrigState(&state);
    EXPECT_EQ(string(m->cpuManager()->availCpusBArray()), string(want));
    m->rel_ref("test");
    for (const auto& [path, t] : mtimes) {
        std::error_code ec;
        EXPECT_EQ(fs::last_write_time(path, ec), t) << path;
    }
    // Takes back the root set above, which is process-wide and would otherwise send later tests to
    // the real kernel files.
    SysRoot::set(nullptr);
}

}  // namespace

// Equal keys for different pairs are expected: core 11 on MCM 3 and core 1 on MCM 13 both give
// 113. The last pair, 214748364 and 7, lands exactly on the largest 32-bit int.
TEST(PCoreKey, TheIdsDigitsSideBySide) {
    struct Case {
        int core, mcm, key;
    } cases[] = {{0, 3, 3},     {11, 3, 113},  {1, 13, 113}, {5, 0, 50},
                 {0, 0, 0},     {7, 10, 710},  {31, 99, 3199}, {214748364, 7, 2147483647}};
    for (const Case& c : cases) EXPECT_EQ(QvPCore::keyOf(c.core, c.mcm), c.key) << c.core << " " << c.mcm;
    // Past the int range and with negative ids the key is the text's value.
    for (auto [core, mcm] : std::vector<std::pair<int, int>>{{214748364, 8}, {2147483647, 5}, {-1, 3}, {3, -1}}) {
        char text[32];
        // The expected value is worked out here from the text. For -1 and 3 that is "-13", while 3
        // and -1 make "3-1", where atoi stops at the sign and gives 3.
        std::snprintf(text, sizeof text, "%d%d", core, mcm);
        EXPECT_EQ(QvPCore::keyOf(core, mcm), std::atoi(text)) << text;
    }
}
