// A step's side of the node's SMT switch (over a fixture tree of CPU
// switches), its CPU assignment and translation files, and its virtual
// master address.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "SysFixture.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "startd/Startd.h"
#include "startd/StartdLinuxPCoreManager.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/lx_cpuid_fn.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"
#include "util/QvError.h"

namespace fs = std::filesystem;

namespace {

using Smt = StartdLinuxPCoreManager;

// Stands in for the CPUID instruction while the fixture is up. Both registers are cleared first,
// so leaves other than 0 read as zero.
void intelCpuid(int leaf, unsigned* eax, unsigned* ebx) {
    *eax = 0;
    *ebx = 0;
    // Copies four bytes, so ebx holds "Genu", the first of the three four-byte parts in which leaf
    // 0 gives the vendor name. The other parts have no parameter here.
    if (leaf == 0) std::memcpy(ebx, "GenuineIntel", 4);
}

// A step whose node usage the test chooses.
struct UsageStep : StartdStep {
    // Starts as NOT_SHARED because restoreSMT ignores the step's request on a shared node. The
    // table test below overwrites it row by row.
    int usage = NOT_SHARED;
    int sharingType() override { return usage; }
};

struct StepCpu : ::testing::Test {
    // The machine is made the local one before the step is built, and the CPUID hook is set before
    // any SMT call. Both are global, so TearDown has to undo them or the next test would inherit
    // them.
    void SetUp() override {
        Startd::registerTopology();
        lx_cpuid::hook = intelCpuid;
        m = new StartdMachine("cpu-node");
        // This reference keeps the machine alive for the whole test. It is paired with the rel_ref
        // in TearDown, as is the one taken on the job.
        m->get_ref("test");
        StartdMachine::setLocal(m);
        j = new Job;
        j->get_ref("test");
        s = new UsageStep;
        s->id(string("sched.1.0"));
        // From here the step belongs to the job: TearDown releases the job alone and never the
        // step by itself.
        j->addStep(s);
        // Two cores of two threads on one NUMA node.
        fx.numaNode(0, 1024);
        // n / 2 gives cores 0, 0, 1, 1 for CPUs 0 to 3. CPUs 1 and 3 are therefore the second
        // threads, the ones whose online files the tests watch.
        for (int n = 0; n < 4; ++n) fx.cpu(n, n / 2, 0);
    }
    void TearDown() override {
        j->rel_ref("test");
        // The global pointer is cleared before the reference goes, so it cannot be left pointing
        // at a freed machine.
        StartdMachine::setLocal(nullptr);
        m->rel_ref("test");
        lx_cpuid::hook = nullptr;
    }
    // Node with tasks: each {master?, {instance id, cpus...}}.
    struct TaskSpec {
        bool master;
        std::vector<std::pair<int, std::vector<int>>> instances;
    };
    // Builds the tree from step to node to task to instance, keeping the order of the
    // specification. The assignment file lists its tasks in that order, so callers choose their
    // order with care.
    void addNode(const std::vector<TaskSpec>& tasks) {
        auto* n = new Node;
        for (const TaskSpec& t : tasks) {
            auto* task = new Task(t.master ? Task::MASTER : Task::OTHER);
            for (const auto& [id, cpus] : t.instances) {
                auto* ti = new TaskInstance(id);
                // CPUs are added as listed, even out of order. The tests pass {5, 4} and {9, 8} on
                // purpose to show that the files hold them ascending.
                for (int c : cpus) ti->cpuUsage().addCpu(c);
                task->addInstance(ti);
            }
            n->addTask(task);
        }
        s->addNode(n);
    }
    SysFixture fx;
    StartdMachine* m = nullptr;
    Job* j = nullptr;
    UsageStep* s = nullptr;
};

TEST_F(StepCpu, DisableAndEnableRecordTheStateAndRestoreAfterAFailure) {
    m->set_smt_state(Smt::SMT_ENABLED);
    // Clears whatever marks the set-up left. The bit checked below can then come only from
    // disableSMT itself.
    m->changeBits().resetChangeBits();
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    EXPECT_EQ(s->disableSMT(), 0);
    // CPU 1 is the second thread of core 0. Disabling SMT takes it offline, and the switch file
    // reads back as "0".
    EXPECT_EQ(fx.online(1), "0\n");
    EXPECT_EQ(m->smt_state(), Smt::SMT_DISABLED);
    EXPECT_TRUE(m->changeBitIsSet(QV_VarSmtState));
    EXPECT_NE(log.take().find(": Disable SMT successfully.\n"), std::string::npos);

    m->changeBits().resetChangeBits();
    EXPECT_EQ(s->enableSMT(Smt::SMT_ENABLED), 0);
    EXPECT_EQ(fx.online(3), "1\n");
    EXPECT_EQ(m->smt_state(), Smt::SMT_ENABLED);
    EXPECT_NE(log.take().find(": Enable SMT successfully.\n"), std::string::npos);
    // The same state again: stored, not marked.
    m->changeBits().resetChangeBits();
    // The machine is already SMT_ENABLED, so the call succeeds but the variable must not be
    // flagged as changed. Without the reset just before, the mark from the earlier real switch
    // would hide this.
    EXPECT_EQ(s->enableSMT(Smt::SMT_ENABLED), 0);
    EXPECT_FALSE(m->changeBitIsSet(QV_VarSmtState));

    // CPU 3's switch cannot be opened: the switch fails, the opposite call
    // follows.
    fx.remove("sys/devices/system/cpu/cpu3/online");
    // A directory stands where the switch file was. Opening it for writing fails even for root,
    // which a mere change of permission bits would not ensure.
    fs::create_directories(fx.path("sys/devices/system/cpu/cpu3/online"));
    // Throws away the earlier text so that the messages searched for below come from the failing
    // call alone.
    log.take();
    EXPECT_EQ(s->disableSMT(), -1);
    std::string text = log.take();
    EXPECT_NE(text.find(": Failed to disable SMT.\n"), std::string::npos);
    EXPECT_NE(text.find(": Try restoring the SMT state to SMT_ENABLED after above failure.\n"), std::string::npos);
    // Whatever the failed attempt did to CPU 1, the restoring enable leaves it online. The
    // machine's recorded state also stays SMT_ENABLED, so the record and the tree agree.
    EXPECT_EQ(fx.online(1), "1\n") << "switched on again";
    EXPECT_EQ(m->smt_state(), Smt::SMT_ENABLED);

    // The mirror case. CPU 1 is made offline again and the state set to match, while CPU 3 still
    // has a directory for a switch, so this time enabling fails and disabling is the call that
    // follows.
    m->set_smt_state(Smt::SMT_DISABLED);
    fx.cpu(1, 0, 0, "0");
    EXPECT_EQ(s->enableSMT(Smt::SMT_ENABLED), -1);
    text = log.take();
    EXPECT_NE(text.find(": Failed to enable SMT.\n"), std::string::npos);
    EXPECT_NE(text.find(": Try restoring the SMT state to SMT_DISABLED after above failure.\n"), std::string::npos);
    EXPECT_EQ(fx.online(1), "0\n") << "switched off again";
}

// Covers when restoreSMT acts. It needs a parallel step, a starter, a node that is not shared, and
// a request of 0 or 1; then the machine goes back to the state recorded before the step. In the
// remaining rows the state stays as it was.
TEST_F(StepCpu, RestoreSmtByRequestUsageAndStates) {
    struct Case {
        const char* what;
        // request is 0 for SMT off, 1 for SMT on and 2 for as is. orig is the state to go back to,
        // and cur is the state when the step ends.
        int request, usage, orig, cur;
        Step::parallel_mode mode;
        // The starter's process id. With 0 there is no starter, and the call returns without a
        // word or a change.
        int starter;
        const char* text;  // a line expected in the log ("" none of these)
        int after;         // the machine's state afterwards
    } cases[] = {
        {"not requested, was enabled", 0, StartdStep::NOT_SHARED, Smt::SMT_ENABLED, Smt::SMT_DISABLED, Step::PARALLEL,
         7, ": SMT is not requested for step sched.1.0. SMT original state=SMT_ENABLED. SMT state=SMT_DISABLED.\n",
         Smt::SMT_ENABLED},
        {"not requested, was SMT2", 0, StartdStep::NOT_SHARED_STEP, Smt::SMT_SMT2, Smt::SMT_DISABLED,
         Step::PARALLEL, 7, ": SMT is not requested for step sched.1.0.", Smt::SMT_SMT2},
        {"requested, was disabled", 1, StartdStep::NOT_SHARED, Smt::SMT_DISABLED, Smt::SMT_ENABLED, Step::PARALLEL,
         7, ": SMT is requested for step sched.1.0. SMT original state=SMT_DISABLED. SMT state=SMT_ENABLED.\n",
         Smt::SMT_DISABLED},
        {"requested, was SMT2", 1, StartdStep::NOT_SHARED, Smt::SMT_SMT2, Smt::SMT_ENABLED, Step::PARALLEL, 7,
         ": SMT is requested for step sched.1.0.", Smt::SMT_SMT2},
        {"requested, already so", 1, StartdStep::NOT_SHARED, Smt::SMT_ENABLED, Smt::SMT_ENABLED, Step::PARALLEL, 7,
         ": SMT is requested for step sched.1.0.", Smt::SMT_ENABLED},
        {"as is", 2, StartdStep::NOT_SHARED, Smt::SMT_ENABLED, Smt::SMT_DISABLED, Step::PARALLEL, 7,
         ": SMT is requested to be AS IS for step sched.1.0. SMT original state=SMT_ENABLED, "
         "smt_state=SMT_DISABLED.\n",
         Smt::SMT_DISABLED},
        {"shared node", 0, StartdStep::SHARED, Smt::SMT_ENABLED, Smt::SMT_DISABLED, Step::PARALLEL, 7,
         ": node_usage is not specified to not_shared for the SMT request for step sched.1.0. The SMT request is "
         "ignored.\n",
         Smt::SMT_DISABLED},
        {"shared node, as is", 2, StartdStep::SHARED, Smt::SMT_ENABLED, Smt::SMT_DISABLED, Step::PARALLEL, 7, "",
         Smt::SMT_DISABLED},
        {"serial step", 0, StartdStep::NOT_SHARED, Smt::SMT_ENABLED, Smt::SMT_DISABLED, Step::SERIAL, 7, "",
         Smt::SMT_DISABLED},
        {"no starter", 0, StartdStep::NOT_SHARED, Smt::SMT_ENABLED, Smt::SMT_DISABLED, Step::PARALLEL, 0, "",
         Smt::SMT_DISABLED},
        {"no SMT", 0, StartdStep::NOT_SHARED, Smt::SMT_ENABLED, Smt::SMT_NOT_SUPPORT, Step::PARALLEL, 7, "",
         Smt::SMT_NOT_SUPPORT},
    };
    // Each row sets every input afresh, so no value of an earlier row leaks into the next. The CPU
    // switch files are shared, though, and stay as the previous row left them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s->getStepVars().smtRequired = c.request;
        s->usage = c.usage;
        s->mode(c.mode);
        s->pid(c.starter);
        m->set_smt_original_state(c.orig);
        m->set_smt_state(c.cur);
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        s->restoreSMT();
        const std::string text = log.take();
        // An empty text demands silence: the letters "SMT" may not appear anywhere in the log.
        // This tells an early return apart from a decision that was made and logged.
        if (c.text[0] != '\0') EXPECT_NE(text.find(c.text), std::string::npos) << text;
        else EXPECT_EQ(text.find("SMT"), std::string::npos) << text;
        // In the first row the state goes from SMT_DISABLED back to SMT_ENABLED. In the "as is"
        // row the same two states leave it at SMT_DISABLED, since nothing is restored.
        EXPECT_EQ(m->smt_state(), c.after);
    }
}

// The default must be 2, the value that leaves the node's SMT state alone. A default of 0 or 1
// would make steps that asked for nothing count as having a request.
TEST_F(StepCpu, StepVariablesAskForSmtAsIs) { EXPECT_EQ(StepVars().smtRequired, 2); }

// Reads the file as 32-bit words in the host's byte order. A missing file gives an empty vector,
// so a comparison fails cleanly, and a tail shorter than four bytes is dropped.
std::vector<int32_t> readWords(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<int32_t> out;
    int32_t w;
    while (f.read(reinterpret_cast<char*>(&w), sizeof w)) out.push_back(w);
    return out;
}

// Gives the whole file, or an empty string when it cannot be opened.
std::string readText(const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST_F(StepCpu, CpuAssignmentFileOfTwoTasksAndAMaster) {
    const std::string dir = fx.path("ckpt");
    s->getStepVars().ckptDir = string(dir.c_str());
    // The subdirectory has to be there beforehand. The last part of this test shows that the
    // function reports a missing one and does not create it.
    fs::create_directories(dir + "/ckpt_current");
    // A master task with instance 0, a task with instances 7 and 3, and a task whose instance 9
    // has no CPUs.
    addNode({{true, {{0, {0}}}}, {false, {{7, {5, 4}}, {3, {6}}}}, {false, {{9, {}}}}});
    s->createCpuAssignmentFile();
    EXPECT_FALSE(fs::exists(dir + "/ckpt_current/cpu_map.0")) << "the master task is left out";
    // The suffix 3 is the lowest instance id outside the master task. Each instance is written as
    // its id, its CPUs ascending and -1: 7 4 5 -1, then 3 6 -1, then 9 -1 for the one without
    // CPUs. One more -1 ends the file.
    EXPECT_EQ(readWords(dir + "/ckpt_current/cpu_map.3"),
              (std::vector<int32_t>{7, 4, 5, -1, 3, 6, -1, 9, -1, -1}));
    // The mask keeps just the permission bits, which must come to 0644: the owner writes and
    // everybody reads.
    EXPECT_EQ(fs::status(dir + "/ckpt_current/cpu_map.3").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    // A relative checkpoint directory lies in the initial directory; the
    // current checkpoint directory, when set, is the assignment file's.
    s->getStepVars().ckptDir = "rel";
    s->getStepVars().initialDir = string(dir.c_str());
    fs::create_directories(dir + "/rel/ckpt_current");
    s->createCpuAssignmentFile();
    EXPECT_TRUE(fs::exists(dir + "/rel/ckpt_current/cpu_map.3"));

    // Without a place to write: the text, nothing else.
    s->getStepVars().ckptDir = "missing";
    LogCapture log(D_ALWAYS);
    s->createCpuAssignmentFile();
    // errno 2 is ENOENT. The failure shows only in the log, and the path in it is the initial
    // directory joined with the relative checkpoint directory.
    EXPECT_NE(log.take().find(" cannot create file, " + dir + "/missing/ckpt_current/cpu_map.3, errno = 2 ["),
              std::string::npos);
}

TEST_F(StepCpu, CpuTranslationFilePairsTheMovedCpus) {
    const std::string dir = fx.path("ckpt");
    s->getStepVars().ckptDir = string(dir.c_str());
    fs::create_directories(dir + "/ckpt_current");
    // Now: task 2 on CPUs 8 and 9, task 5 on CPU 1.
    addNode({{false, {{2, {9, 8}}, {5, {1}}}}});
    LogCapture log(D_ALWAYS);
    // With no earlier assignment file to compare with, the result is 1. The name looked for ends
    // in 2, the lower of the node's instance ids 2 and 5.
    EXPECT_EQ(s->createCpuTranslationFile(), 1);
    EXPECT_NE(log.take().find(" cannot open file, " + dir + "/ckpt_current/cpu_map.2, errno = 2 ["),
              std::string::npos);

    // Then: task 2 on 4 and 5, task 4 (gone from the node) on 6 and 7, task 5
    // on 1 (unchanged).
    {
        std::ofstream f(dir + "/ckpt_current/cpu_map.2", std::ios::binary);
        // The same layout as the assignment file: 2 on 4 and 5, 4 on 6 and 7, 5 on 1, each closed
        // by -1, and a last -1 for the end.
        const int32_t words[] = {2, 4, 5, -1, 4, 6, 7, -1, 5, 1, -1, -1};
        f.write(reinterpret_cast<const char*>(words), sizeof words);
    }
    EXPECT_EQ(s->createCpuTranslationFile(), 0);
    std::string want;
    // The file has one "from to" line for each CPU number from 0 to 1023. CPUs are paired by
    // position in ascending order, so task 2's old 4 and 5 become 8 and 9. CPUs 6 and 7 map to
    // themselves because their task is no longer on the node.
    for (unsigned i = 0; i < 1024; ++i) {
        const unsigned to = i == 4 ? 8 : i == 5 ? 9 : i;
        want += std::to_string(i) + " " + std::to_string(to) + "\n";
    }
    EXPECT_EQ(readText(dir + "/ckpt_current/cpu_translation.2"), want);
}

TEST_F(StepCpu, VirtualMasterAddress) {
    s->masterAddressVirtual(string("10.1.2.3"));
    s->zelmarNvxHostname(string("master-host"));
    // Ties the virtual address to the machine named by the host name, as a further address of that
    // machine.
    s->setupVirtualMaster();
    in_addr a{};
    inet_pton(AF_INET, "10.1.2.3", &a);
    Machine* master = Machine::find_machine("master-host");
    ASSERT_NE(master, nullptr);
    // inet_pton writes the address in network byte order, and the lookup is made with that same
    // value, unconverted.
    EXPECT_TRUE(master->has_aux_in_addr_v4(a.s_addr));
    master->rel_ref("test");

    // Three parts are not enough for inet_pton, which takes only the full four-part dotted form.
    // Looser parsers such as inet_aton would accept this string.
    s->masterAddressVirtual(string("10.1.2"));
    try {
        s->setupVirtualMaster();
        // Reached only if nothing was thrown. Without it the test would pass silently when the bad
        // address is accepted.
        ADD_FAILURE() << "no error";
    } catch (const QvError& e) {
        const std::string text = e.message().data();
        EXPECT_NE(text.find(": 2512-020 Internal error: inet_pton call failed (file: "), std::string::npos) << text;
        EXPECT_EQ(e.severity(), QvError::SEVWARNING);
    }
}

}  // namespace
