// The startd's WLM work on control-group fixture trees: the set-up at start,
// a step's class and its bounds, moving a starter's tasks into a class, a
// step's statistics and the removal of finished CPU sets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/common/QueryParms.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "job/WlmStat.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/tests/RecordingStep.h"
#include "startd/tests/SysFixture.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"
#include "wlm/tests/CgroupTree.h"
#include "wlm/wlm.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kLog = D_ALWAYS | D_FULLDEBUG;
// A long long, since 4096 * MB is 4294967296 and does not fit in 32 bits.
const long long MB = 1024 * 1024;

bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// A node with a v1 control-group layout (4096 MB, 16 CPUs), a cluster and a
// local machine that both enforce resources, and a startd.
class StartdWlm : public testing::Test {
public:
    // Enforcement needs both switches, the cluster's and the machine's, so both are on here and a
    // case turns off the one it is about. The CPU count and memory set on the machine agree with
    // the fixture's files; some cases set them apart to show which of the two a bound is taken
    // from.
    void SetUp() override {
        Thread::init_origin_thread();
        // The total is in kilobytes: 4096 * 1024 kB are the node's 4096 MB.
        fix.write("proc/meminfo", SysFixture::meminfo(4096 * 1024, 1000));
        fix.write("sys/devices/system/cpu/online", "0-15\n");
        tree.v1(true);
        // The WLM library keeps its state and injected faults for the whole process, so both are
        // cleared before and after each test.
        wlm_reset();
        wlm_clear_faults();
        // The process-wide pointer is about to refer to a member of this fixture. The former value
        // is kept so that TearDown can put it back before the member is gone.
        saved_cluster = QvConfig::this_cluster;
        QvConfig::this_cluster = &cluster;
        cluster.enforceResources(1);
        machine = static_cast<StartdMachine*>(StartdMachine::createStartdMachine("wlm-node"));
        machine->get_ref("test");
        machine->enforceResources(1);
        machine->set_cpus(16);
        machine->set_real_memory(4096);
        machine->set_total_real_memory(4096);
        StartdMachine::setLocal(machine);
    }
    // The local machine is unset before its reference is released, so the process-wide pointer
    // does not outlive the object.
    void TearDown() override {
        StartdMachine::setLocal(nullptr);
        machine->rel_ref("test");
        QvConfig::this_cluster = saved_cluster;
        wlm_clear_faults();
        wlm_reset();
    }
    // WLM set up as the start-up leaves it: the roots made.
    void loaded() {
        // setup_wlm has to come before wlm_load. An ASSERT in this helper leaves the helper alone,
        // not the calling test, which goes on with its failure recorded.
        ASSERT_EQ(0, d.setup_wlm(1));
        wlm_args a{};
        a.versflags = 0x1000000E;
        ASSERT_EQ(WLM_OK, wlm_load(&a));
    }
    // Brings the cluster back to a plain state between cases: enforcement on, no single resource
    // enforced, the shares policy and no absolute limit. The first switch has to be set again
    // because init_wlm can turn it off.
    void resetCluster() {
        cluster.enforceResources(1);
        for (const char* r : QvCluster::enforcedResourceNames) cluster.enforceResource(r, 0);
        cluster.enforcePolicy(QvCluster::WLMSHARES);
        cluster.absoluteMemoryLimit(0);
        cluster.deactivateEnforcement(0);
    }
    // A class is a directory of the same name in each hierarchy: the class of starter 4321 is
    // QUARV/4321 below the cpu, memory and hugetlb roots.
    std::string cls(const std::string& hierarchy, const std::string& name) const {
        return hierarchy + "/QUARV/" + name;
    }

    // Declared before tree, which is built from its root; members are constructed in this order.
    SysFixture fix;
    CgroupTree tree{fix.root};
    QvCluster cluster{"wlm"};
    QvCluster* saved_cluster = nullptr;
    StartdMachine* machine = nullptr;
    Startd d{1};
};

TEST_F(StartdWlm, StartUpSetsWlmUpOrDownByTheCluster) {
    // One start-up: setup changes the plain state, then init_wlm runs once and its flag, the
    // cluster's switch, the log and the directories are compared.
    struct Case {
        const char* what;
        std::function<void(StartdWlm&)> setup;
        // started is the flag left behind; cluster_switch is the cluster's enforcement afterwards.
        // The second goes to 0 when WLM cannot be set up or loaded or is being deactivated, but
        // stays 1 when it is just this machine that does not enforce.
        int started, cluster_switch;
        // Messages that must and must not be in the log; absent ones show that a step was not
        // reached.
        std::vector<std::string> texts, absent;
        // Whether the QUARV roots exist afterwards, and whether the suspended-memory class lies
        // below the memory root.
        bool roots, suspended;
    };
    const std::string euid = "WLM(init_wlm): Calling setEuidEgid to root and system [StartD].\n";
    const std::string unset = "WLM(init_wlm): Calling unsetEuidEgid. [StartD]\n";
    const std::string load = "WLM(init_wlm): Calling wlm_load for Quarv. [StartD]\n";
    const std::string create = "WLM(init_wlm): Creating default QVSuspendedMem class. [StartD]\n";
    const Case cases[] = {
        {"deactivate with enforcement set",
         [](StartdWlm& t) {
             // Deactivation wins over an enforced resource. The flag starts at 1 and the cpu
             // hierarchy already has a root, and both must be gone afterwards.
             t.cluster.deactivateEnforcement(1);
             t.cluster.enforceResource("ConsumableMemory", 1);
             t.tree.dir(CgroupTree::cpu() + "/QUARV");
             t.d.qv_started_wlm = 1;
         },
         0, 0,
         {euid, "WLM(setup_wlm): Calling wlm_initialize. [StartD]\n",
          "WLM(init_wlm): Calling wlm_set with WLM_OFF [StartD].\n",
          "WLM(init_wlm): Setting qv_started_wlm to FALSE. [StartD]\n", unset},
         {create},
         false, false},
        {"deactivate, set-up failing",
         [](StartdWlm& t) {
             // Without a successful set-up wlm_set is not called at all, which the absent WLM_OFF
             // shows.
             t.cluster.deactivateEnforcement(1);
             wlm_inject_fault("wlm_initialize", 4, EINVAL);
         },
         0, 0,
         {"WLM(setup_wlm): FAIL: wlm_initialize failed with 4 [StartD]\n",
          "WLM(init_wlm): Setup failed for WLM. WLM will not be deactivated [StartD].\n"},
         {"WLM_OFF"}, false, false},
        {"deactivate, wlm_set failing",
         [](StartdWlm& t) {
             // Deactivation itself fails here. The flag still reads 0, as it did before the call.
             t.cluster.deactivateEnforcement(1);
             // The injected fault names a library call, its return code and the errno to go with
             // it: 7 and EIO are logged as "rc = 7, errno = 5".
             wlm_inject_fault("wlm_set", 7, EIO);
         },
         0, 0,
         {"WLM(init_wlm): wlm_set failed, rc = 7, errno = 5 [StartD]\n",
          "WLM(init_wlm): WLM was not deactivated. [StartD]\n"},
         {}, false, false},
        {"enforcement off", [](StartdWlm& t) { t.cluster.enforceResources(0); }, 0, 0, {euid, unset},
         {"setup_wlm", load}, false, false},
        {"the machine does not enforce", [](StartdWlm& t) { t.machine->enforceResources(0); }, 0, 1, {euid, unset},
         {"setup_wlm"}, false, false},
        {"set-up failing", [](StartdWlm&) { wlm_inject_fault("wlm_initialize", 5, ENOENT); }, 0, 0,
         {"WLM(setup_wlm): FAIL: wlm_initialize failed with 5 [StartD]\n",
          "WLM(init_wlm): Setup failed for WLM. No Enforcement will be done. [StartD]\n"},
         {load}, false, false},
        {"wlm_set failing is taken as off, then loaded",
         [](StartdWlm& t) {
             // Enforcing only CPUs keeps the suspended-memory class out of this case. The failed
             // query is no reason to give up: WLM is taken as off and loaded.
             t.cluster.enforceResource("ConsumableCpus", 1);
             wlm_inject_fault("wlm_set", 7, EIO);
         },
         1, 1,
         {"WLM(init_wlm): Call wlm_set to get the current WLM state. [StartD]\n",
          "WLM(init_wlm): wlm_set failed, rc = 7, errno = 5 [StartD]\n",
          "WLM(init_wlm): Unable to determine current state of WLM. Assuming it is off. [StartD]\n",
          "WLM(init_wlm): wlm_set returned WLM_OFF. [StartD]\n", load,
          "WLM(init_wlm): Setting qv_started_wlm to TRUE. [StartD]\n"},
         {create}, true, false},
        {"already active",
         [](StartdWlm& t) {
             // Roots in all three hierarchies make the state query answer active, so the classes
             // are read and nothing is loaded.
             for (const std::string& h : {CgroupTree::cpu(), CgroupTree::memory(), CgroupTree::hugetlb()})
                 t.tree.dir(h + "/QUARV");
         },
         1, 1,
         {"WLM(init_wlm): wlm_set returned WLM_ACTIVE or WLM_PASSIVE. [StartD]\n",
          "WLM(init_wlm): Calling wlm_read_class. [StartD]\n"},
         {load}, true, false},
        {"wlm_load failing",
         [](StartdWlm& t) {
             // After a failed load no class is attempted, even though memory is enforced, and the
             // cluster stops enforcing.
             t.cluster.enforceResource("ConsumableMemory", 1);
             wlm_inject_fault("wlm_load", 7, EACCES);
         },
         0, 0,
         {load, "WLM(init_wlm): wlm_load failed, rc = 7, errno = 13 [StartD]\n",
          "WLM(init_wlm): No Enforcement will be done. [StartD]\n", unset},
         {create, "TRUE"}, false, false},
        {"wlm_load failing after an earlier start",
         [](StartdWlm& t) {
             // Differs from the case before by the flag alone. With an earlier start it stays 1
             // and the class is still attempted, but with no roots below the hierarchies none
             // comes to exist; the cluster's switch goes to 0 all the same.
             t.cluster.enforceResource("ConsumableMemory", 1);
             t.d.qv_started_wlm = 1;
             wlm_inject_fault("wlm_load", 7, EACCES);
             // The roots of the earlier start are gone.
         },
         1, 0, {"WLM(init_wlm): wlm_load failed, rc = 7, errno = 13 [StartD]\n", create},
         {}, false, false},
        {"memory: the suspended-memory class", [](StartdWlm& t) { t.cluster.enforceResource("ConsumableMemory", 1); },
         1, 1, {load, create}, {"wlm_create_class failed"}, true, true},
        {"virtual memory: the suspended-memory class",
         [](StartdWlm& t) { t.cluster.enforceResource("ConsumableVirtualMemory", 1); }, 1, 1, {create}, {}, true,
         true},
        {"large pages: the suspended-memory class",
         [](StartdWlm& t) { t.cluster.enforceResource("ConsumableLargePageMemory", 1); }, 1, 1, {create}, {}, true,
         true},
        {"only ConsumableCpus: loaded without it", [](StartdWlm& t) { t.cluster.enforceResource("ConsumableCpus", 1); },
         1, 1, {load}, {create}, true, false},
        {"the suspended-memory class failing",
         [](StartdWlm& t) {
             // A failure to create the suspended-memory class is logged but does not take the
             // start back: the flag and the cluster's switch stay 1.
             t.cluster.enforceResource("ConsumableMemory", 1);
             wlm_inject_fault("wlm_create_class", 14, EEXIST);
         },
         1, 1,
         {create, "WLM(init_wlm): wlm_create_class failed for class QUARV/QVSuspendedMem, rc = 14, errno = 17. "
                  "[StartD]\n"},
         {}, true, false},
        {"its definition failing",
         [](StartdWlm& t) {
             // When the definition cannot be filled in, the class is given up and WLM stays
             // started.
             t.cluster.enforceResource("ConsumableMemory", 1);
             wlm_inject_fault("wlm_init_class_definition", 1, EINVAL);
         },
         1, 1,
         {"WLM(init_wlm): wlm_init_class_definition failed, rc = 1, errno = 22 [StartD]\n",
          "WLM(init_wlm): No QVSuspendedMem class will be created. [StartD]\n"},
         {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The order matters: the library and the tree are emptied first, then the switches return
        // to their plain state, and the case's setup comes last so that its changes stand.
        wlm_reset();
        wlm_clear_faults();
        // A QUARV root left by the previous case would make WLM look active and skip the load.
        fs::remove_all(fix.path("sys/fs/cgroup"));
        tree.v1(true);
        resetCluster();
        machine->enforceResources(1);
        d.qv_started_wlm = 0;
        c.setup(*this);
        // Begins after the setup, so the log holds the messages of init_wlm alone.
        LogCapture log(kLog);
        d.init_wlm();
        const std::string text = log.take();
        EXPECT_EQ(c.started, d.qv_started_wlm.load());
        EXPECT_EQ(c.cluster_switch, cluster.enforceResources());
        for (const std::string& t : c.texts) EXPECT_TRUE(has(text, t)) << t << "\n--- in ---\n" << text;
        for (const std::string& t : c.absent) EXPECT_FALSE(has(text, t)) << t << "\n--- in ---\n" << text;
        EXPECT_EQ(c.roots, fs::exists(fix.path(CgroupTree::memory() + "/QUARV"))) << text;
        EXPECT_EQ(c.roots, fs::exists(fix.path(CgroupTree::cpu() + "/QUARV")));
        EXPECT_EQ(c.suspended, fs::exists(fix.path(CgroupTree::memory() + "/QUARV/QVSuspendedMem")));
        if (c.suspended) {
            // Its memory soft maximum of 1 percent of the node.
            EXPECT_EQ(std::to_string(4096 * MB / 100),
                      tree.read(CgroupTree::memory() + "/QUARV/QVSuspendedMem/memory.soft_limit_in_bytes"));
        }
    }
}

// The first call finds the flag at 0 and starts WLM, the second finds it at 1 and must not enter
// init_wlm again.
TEST_F(StartdWlm, InitParamsRunsTheSetUpOnlyWhileNotStarted) {
    cluster.enforceResource("ConsumableCpus", 1);
    {
        LogCapture log(kLog);
        d.initParamsWlm();
        const std::string text = log.take();
        EXPECT_TRUE(has(text, "WLM(init_param): Checking qv_started_wlm = 0.\n"));
        EXPECT_TRUE(has(text, "WLM(init_wlm): Calling wlm_load for Quarv. [StartD]\n"));
    }
    EXPECT_EQ(1, d.Starters.wlm_in_use.load());
    EXPECT_EQ(1, d.machine_slots.enforcesResources());
    // The slots follow the machine's switch at the time they are asked: it goes off and on here
    // with no initialisation in between.
    machine->enforceResources(0);
    EXPECT_EQ(0, d.machine_slots.enforcesResources());
    machine->enforceResources(1);
    LogCapture log(kLog);
    d.initParamsWlm();
    const std::string text = log.take();
    EXPECT_TRUE(has(text, "WLM(init_param): Checking qv_started_wlm = 1.\n"));
    EXPECT_FALSE(has(text, "init_wlm"));
}

// A step with a starter of pid 4321 and one node whose requirements, and
// whose task's, the case gives.
struct Req {
    const char* name;
    int64_t amount;
};
// What a case builds its step from. The cases fill it by position, so the order of the members
// matters. The defaults give a serial step with one node and one task of one instance.
struct Shape {
    bool node = true, task = true;
    std::vector<Req> node_reqs, task_reqs;
    // Matters for task requirements alone: the amount is counted once per instance, while a node's
    // requirement counts once.
    int instances = 1;
    Step::parallel_mode mode = Step::SERIAL;
};

// Builds the step in a job of its own and releases the job at the end of the scope, so the step
// must not be used after that.
struct StepOf {
    explicit StepOf(const Shape& s) {
        job = new Job;
        job->get_ref("test");
        step = new StartdStep;
        step->id(string("wlm.1"));
        // The starter's pid is also the name of the step's class, QUARV/4321.
        step->pid(4321);
        step->mode(s.mode);
        job->addStep(step);
        // Leaves a step without a node, one of the inputs createWLMClass has to refuse.
        if (!s.node) return;
        Node* n = new Node;
        for (const Req& r : s.node_reqs) n->addResourceReq(string(r.name), r.amount);
        if (s.task) {
            // A parallel step gets a master task with no requirements in front. The amounts sit on
            // the second task, so they are missed if only the master is looked at.
            if (s.mode == Step::PARALLEL) n->addTask(new Task(Task::MASTER));
            Task* t = new Task(s.mode == Step::PARALLEL ? Task::OTHER : Task::MASTER);
            for (const Req& r : s.task_reqs) t->addResourceReq(string(r.name), r.amount);
            for (int i = 0; i < s.instances; ++i) t->addInstance(new TaskInstance(i));
            n->addTask(t);
        }
        step->addNode(n);
    }
    ~StepOf() { job->rel_ref("test"); }
    Job* job;
    StartdStep* step;
};

TEST_F(StartdWlm, AStepsClassCarriesItsBoundsByTheCase) {
    struct Case {
        const char* what;
        std::function<void(StartdWlm&)> setup;
        Shape shape;
        // What createWLMClass returns: 0 also when nothing had to be enforced and no class was
        // made, -1 when the step lacks a node, a task or requirements, and otherwise the code of
        // the library call that failed.
        int rc;
        std::vector<std::string> texts;
        // An empty value means the file must not exist, which shows that a bound was left unset
        // rather than set to some default.
        std::map<std::string, std::string> files;  // below the class in the cpu (c:) or memory (m:) or hugetlb (h:)
        // Whether the class exists below the memory hierarchy afterwards.
        bool made = true;
    };
    const std::string none = "";
    auto soft = [](StartdWlm& t) { t.cluster.enforcePolicy(QvCluster::WLMSOFT); };
    // CPU enforcement needs the cluster's switch and a total on the machine. Cases that leave out
    // the second show that the bound, and with it the class, is then dropped.
    auto cpus = [](StartdWlm& t, uint64_t n) {
        t.cluster.enforceResource("ConsumableCpus", 1);
        t.machine->resourceList().add(string("ConsumableCpus"), n);
    };
    // The memory counterpart: n is the machine's total in megabytes.
    auto memory = [](StartdWlm& t, uint64_t n) {
        t.cluster.enforceResource("ConsumableMemory", 1);
        t.machine->resourceList().add(string("ConsumableMemory"), n);
    };
    // The policy appears in the log as a number, which is 1 in the soft cases and 0 with shares.
    const std::string pol = "WLM(createWLMClass): Enforcement policy = ";
    const std::string creating = "WLM(createWLMClass): calling wlm_create_class. [Startd]\n";
    const Case cases[] = {
        {"soft CPU maximum: 4 of 16",
         [&](StartdWlm& t) {
             // 4 of 16 CPUs are 25 percent. On the node's 16 CPUs that is four full CPUs, hence a
             // quota of 400000 in each period of 100000. The soft maximum leaves cpu.shares alone.
             soft(t);
             cpus(t, 16);
         },
         {true, true, {{"ConsumableCpus", 4}}, {}},
         0,
         {pol + "1 [Startd]\n",
          "WLM(createWLMClass): required = 4 initial_cpu = 16. Setting CPU resource soft_max to 25. [Startd]\n",
          creating},
         {{"c:cpu.cfs_quota_us", "400000"}, {"c:cpu.cfs_period_us", "100000"}, {"c:cpu.shares", none}}},
        {"soft CPU maximum below 1 percent",
         [&](StartdWlm& t) {
             // 1 of 400 is a quarter of a percent and is raised to 1. The percentage is then
             // applied to the 16 CPUs of the fixture's online file, not to the 400 set on the
             // machine: 1 percent of 16 * 100000 is 16000.
             soft(t);
             cpus(t, 400);
             t.machine->set_cpus(400);
         },
         {true, true, {{"ConsumableCpus", 1}}, {}},
         0,
         {"WLM(createWLMClass): Calculated percentage of CPU resources to be consumed is less than 1%. Class will be "
          "created with a CPU soft maximum of 1. [Startd]\n",
          "Setting CPU resource soft_max to 1. [Startd]\n"},
         {{"c:cpu.cfs_quota_us", "16000"}}},
        {"soft CPU without the machine's resource",
         [&](StartdWlm& t) {
             // The cluster enforces CPUs but the machine has no total to take a percentage of, so
             // no bound is left and no class is made. That is not an error: the result is 0.
             soft(t);
             t.cluster.enforceResource("ConsumableCpus", 1);
         },
         {true, true, {{"ConsumableCpus", 4}}, {}},
         0,
         {"WLM(createWLMClass): Cannot determine CPU resources for this machine, no CPU enforcement will be done for "
          "this step. [Startd]\n"},
         {},
         false},
        {"CPU shares: 2 of 8", [&](StartdWlm& t) { cpus(t, 8); }, {true, true, {}, {{"ConsumableCpus", 2}}}, 0,
         {pol + "0 [Startd]\n", "WLM(createWLMClass): Setting CPU resource share to 256. [Startd]\n"},
         {{"c:cpu.shares", "256"}}},
        {"CPU shares: a configured total above the CPUs is lowered",
         [&](StartdWlm& t) {
             // The total of 64 is above the machine's 8 CPUs and is lowered to 8, so 2 of 8 give 2
             // * 1024 / 8 = 256 shares.
             cpus(t, 64);
             t.machine->set_cpus(8);
         },
         {true, true, {{"ConsumableCpus", 2}}, {}},
         0,
         {"Setting CPU resource share to 256."},
         {{"c:cpu.shares", "256"}}},
        {"CPU shares: a total from the startd stays",
         [&](StartdWlm& t) {
             // The same figures with the total marked as coming from the startd: it is not
             // lowered, and 2 * 1024 / 64 gives 32 shares.
             cpus(t, 64);
             t.machine->getResource(string("ConsumableCpus"))->setResourcesFromStartd(1);
             t.machine->set_cpus(8);
         },
         {true, true, {{"ConsumableCpus", 2}}, {}},
         0,
         {"Setting CPU resource share to 32."},
         {{"c:cpu.shares", "32"}}},
        {"hard CPU is not supported; hard memory 2048 of 4096",
         [&](StartdWlm& t) {
             // The policy applies to both resources, but the CPU part is reported as unsupported
             // and skipped. Memory is still bounded: 2048 of 4096 is 50 percent, and half the node
             // is 2048 MB.
             t.cluster.enforcePolicy(QvCluster::WLMHARD);
             cpus(t, 16);
             memory(t, 4096);
         },
         {true, true, {{"ConsumableCpus", 4}, {"ConsumableMemory", 2048}}, {}},
         0,
         {"WLM(createWLMClass): WLMHARD for CPU is not supported on Linux. [Startd]\n",
          "WLM(createWLMClass): required = 2048 initial_memory = 4096. Setting MEMORY resource hard_max to 50. "
          "[Startd]\n"},
         {{"c:cpu.cfs_quota_us", none}, {"m:memory.limit_in_bytes", std::to_string(2048 * MB)}}},
        {"memory shares: 1024 of 4096", [&](StartdWlm& t) { memory(t, 4096); },
         {true, true, {{"ConsumableMemory", 1024}}, {}}, 0,
         {"WLM(createWLMClass): Setting Memory resource share to 16384. [Startd]\n"},
         {{"m:memory.soft_limit_in_bytes", std::to_string(1024 * MB)}}},
        {"soft memory below 1 percent",
         [&](StartdWlm& t) {
             // 100 of 409600 MB rounds below 1 percent and is raised to 1. The bound is 1 percent
             // of the 4096 MB in the fixture's meminfo, although the machine object says 409600.
             soft(t);
             memory(t, 4096);
             t.machine->set_real_memory(409600);
         },
         {true, true, {{"ConsumableMemory", 100}}, {}},
         0,
         {"WLM(createWLMClass): Calculated percentage of real memory resources to be consumed is less than 1%. Class "
          "will be created with a real memory soft maximum of 1. [Startd]\n",
          "WLM(createWLMClass): required = 100 initial_memory = 409600. Setting MEMORY resource soft_max to 1. "
          "[Startd]\n"},
         {{"m:memory.soft_limit_in_bytes", std::to_string(4096 * MB / 100)}}},
        {"hard memory below 1 percent",
         [&](StartdWlm& t) {
             // The same figures under the hard policy: the percentage is unchanged but goes into
             // memory.limit_in_bytes in place of the soft limit.
             t.cluster.enforcePolicy(QvCluster::WLMHARD);
             memory(t, 4096);
             t.machine->set_real_memory(409600);
         },
         {true, true, {{"ConsumableMemory", 100}}, {}},
         0,
         {"Class will be created with a real memory hard maximum of 1. [Startd]\n"},
         {{"m:memory.limit_in_bytes", std::to_string(4096 * MB / 100)}}},
        {"memory on node and task: only memory goes",
         [&](StartdWlm& t) {
             // Naming memory on both the node and the task makes its amount ambiguous, so memory
             // is left out. The CPU bound does not suffer: 2 of 8 still gives 256 shares.
             cpus(t, 8);
             memory(t, 4096);
         },
         {true, true, {{"ConsumableMemory", 100}}, {{"ConsumableMemory", 50}, {"ConsumableCpus", 2}}},
         0,
         {"WLM(createWLMClass): ConsumableMemory requirement exists in both node and task.  No memory enforcement "
          "will be done for step wlm.1. [Startd]\n",
          "Setting CPU resource share to 256."},
         {{"c:cpu.shares", "256"}, {"m:memory.soft_limit_in_bytes", none}}},
        {"a task's requirement counts once per instance: absolute 512 x 3",
         [&](StartdWlm& t) {
             // Three instances of 512 MB make 1536 MB. With the absolute limit on, the amount is
             // written as it is, not as a percentage, and the soft limit stays unset.
             memory(t, 4096);
             t.cluster.absoluteMemoryLimit(1);
         },
         {true, true, {}, {{"ConsumableMemory", 512}}, 3},
         0,
         {"WLM(createWLMClass): required = 1536 initial_memory = 4096. Setting Absolute MEMORY resource Limit to "
          "1536. [Startd]\n"},
         {{"m:memory.limit_in_bytes", std::to_string(1536 * MB)}, {"m:memory.soft_limit_in_bytes", none}}},
        {"a parallel step's non-master task",
         [&](StartdWlm& t) {
             // Two instances of 100 MB on the task behind the master make 200 MB.
             memory(t, 4096);
             t.cluster.absoluteMemoryLimit(1);
         },
         {true, true, {}, {{"ConsumableMemory", 100}}, 2, Step::PARALLEL},
         0,
         {"Setting Absolute MEMORY resource Limit to 200."},
         {{"m:memory.limit_in_bytes", std::to_string(200 * MB)}}},
        {"absolute limit capped at the machine's memory",
         [&](StartdWlm& t) {
             // The cap is the machine's total real memory, here 1000, not the real memory, which
             // stays at 4096. The 3000 asked for therefore becomes 1000 MB.
             memory(t, 4096);
             t.cluster.absoluteMemoryLimit(1);
             t.machine->set_total_real_memory(1000);
         },
         {true, true, {{"ConsumableMemory", 3000}}, {}},
         0,
         {"WLM(createWLMClass): Calculated real memory resources to be consumed is greater than Memory on the Machine. "
          "Class will be created with a Absolute real memory limit equal to Memory on the Machine. [Startd]\n",
          "Setting Absolute MEMORY resource Limit to 1000."},
         {{"m:memory.limit_in_bytes", std::to_string(1000 * MB)}}},
        {"absolute limit at least 1 MB",
         [&](StartdWlm& t) {
             // A requirement of 0 still counts as one: the class is made, with the smallest limit
             // of 1 MB in place of 0.
             memory(t, 4096);
             t.cluster.absoluteMemoryLimit(1);
         },
         {true, true, {{"ConsumableMemory", 0}}, {}},
         0,
         {"WLM(createWLMClass): Calculated real memory resources to be consumed is less than 1MB. Class will be "
          "created with a Absolute real memory limit maximum of 1MB. [Startd]\n"},
         {{"m:memory.limit_in_bytes", std::to_string(MB)}}},
        {"absolute limit without the machine's resource",
         [&](StartdWlm& t) {
             // The amount alone would be enough for an absolute limit, yet without the machine's
             // resource none is set and no class is made.
             t.cluster.enforceResource("ConsumableMemory", 1);
             t.cluster.absoluteMemoryLimit(1);
         },
         {true, true, {{"ConsumableMemory", 10}}, {}},
         0,
         {"WLM(createWLMClass): Cannot determine MEMORY resources for this machine, no Absolute Memory enforcement "
          "will be done for this step. [Startd]\n"},
         {},
         false},
        {"absolute limit without memory enforcement",
         [&](StartdWlm& t) {
             // The absolute limit depends on ConsumableMemory being enforced. Here it is ignored
             // with a message while the CPU part goes ahead: 1 of 8 gives 128 shares.
             cpus(t, 8);
             t.cluster.absoluteMemoryLimit(1);
         },
         {true, true, {{"ConsumableMemory", 10}, {"ConsumableCpus", 1}}, {}},
         0,
         {"WLM(createWLMClass): No enforcement of ConsumableMemory is defined in Cluster but Absolute Memory Limit is "
          "defined in Cluster. No Absolute Memory Limit enforcement will be done. [Startd]\n"},
         {{"c:cpu.shares", "128"}, {"m:memory.limit_in_bytes", none}}},
        {"virtual memory capped at memory and swap",
         [&](StartdWlm& t) {
             // Swap is given in kilobytes, so 1024 * 1024 are 1024 MB. With 4096 MB of real memory
             // the most that can be granted is 5120, and the 8000 asked for are cut to that.
             t.cluster.enforceResource("ConsumableVirtualMemory", 1);
             t.machine->resourceList().add(string("ConsumableVirtualMemory"), 1);
             t.machine->set_swap_space(1024 * 1024);
             t.tree.write(CgroupTree::memory() + "/QUARV/memory.memsw.limit_in_bytes", "9223372036854771712\n");
         },
         {true, true, {{"ConsumableVirtualMemory", 8000}}, {}},
         0,
         {"WLM(createWLMClass): Calculated virtual memory resources to be consumed is greater than virtual memory on "
          "the Machine.  Class will be created with a virtual memory limit equal to the total virtual memory (5120) on "
          "the Machine. [Startd]\n",
          "WLM(createWLMClass): Virtual Memory Limit : required= 8000 , initial=5120, Setting virtual memory to max "
          "value of 5120 [Startd]\n "},
         {{"m:memory.memsw.limit_in_bytes", std::to_string(5120 * MB)}}},
        {"virtual memory at least 1 MB",
         [&](StartdWlm& t) {
             // As with real memory, a request of 0 becomes a limit of 1 MB.
             t.cluster.enforceResource("ConsumableVirtualMemory", 1);
             t.machine->resourceList().add(string("ConsumableVirtualMemory"), 1);
             t.tree.write(CgroupTree::memory() + "/QUARV/memory.memsw.limit_in_bytes", "9223372036854771712\n");
         },
         {true, true, {{"ConsumableVirtualMemory", 0}}, {}},
         0,
         {"WLM(createWLMClass): Calculated virtual memory given is less than 1MB.  Class will be created with a "
          "virtual memory limit maximum of 1MB. [Startd]\n"},
         {{"m:memory.memsw.limit_in_bytes", std::to_string(MB)}}},
        {"virtual memory without the machine's resource",
         [&](StartdWlm& t) { t.cluster.enforceResource("ConsumableVirtualMemory", 1); },
         {true, true, {{"ConsumableVirtualMemory", 10}}, {}},
         0,
         {"WLM(createWLMClass): Cannot determine virtual memory resources for this machine, no virtual memory "
          "enforcement will be done for this step. [Startd]\n"},
         {},
         false},
        {"large pages capped at the machine's",
         [&](StartdWlm& t) {
             // Ten pages of 2 MB make 20 MB, so the 50 asked for are cut to 20. The page size also
             // decides the file name, hugetlb.2MB.
             t.cluster.enforceResource("ConsumableLargePageMemory", 1);
             t.machine->resourceList().add(string("ConsumableLargePageMemory"), 1);
             t.machine->set_large_page_size(2 * MB);
             t.machine->set_large_page_count(10);
             t.tree.write(CgroupTree::hugetlb() + "/QUARV/hugetlb.2MB.limit_in_bytes", "9223372036854771712\n");
         },
         {true, true, {}, {{"ConsumableLargePageMemory", 50}}},
         0,
         {"WLM(createWLMClass): Calculated large page memory resources to be consumed is greater than large page "
          "memory on the Machine.  Class will be created with a large page memory limit equal to the large page "
          "memory (20) on the Machine. [Startd]\n",
          "WLM(createWLMClass): Large Page Memory Limit : required= 50 , initial=20, Setting large page memory to max "
          "value of 20 [Startd]\n "},
         {{"h:hugetlb.2MB.limit_in_bytes", std::to_string(20 * MB)}}},
        {"large pages at least 1 MB",
         [&](StartdWlm& t) {
             // The loop leaves page size and count at 0, so the machine's large pages add up to 0
             // MB. The 5 MB asked for end up below 1 and are raised to the minimum.
             t.cluster.enforceResource("ConsumableLargePageMemory", 1);
             t.machine->resourceList().add(string("ConsumableLargePageMemory"), 1);
         },
         {true, true, {}, {{"ConsumableLargePageMemory", 5}}},
         0,
         {"WLM(createWLMClass): Calculated large page memory given is less than 1MB.  Class will be created with a "
          "large page memory limit maximum of 1MB. [Startd]\n"},
         {}},
        {"large pages without the machine's resource",
         [&](StartdWlm& t) { t.cluster.enforceResource("ConsumableLargePageMemory", 1); },
         {true, true, {}, {{"ConsumableLargePageMemory", 5}}},
         0,
         {"WLM(createWLMClass): Cannot determine large page memory resources for this machine, no large page memory "
          "enforcement will be done for this step. [Startd]\n"},
         {},
         false},
        {"enforced but not requested",
         [&](StartdWlm& t) {
             // Three resources are enforced and the step asks for none of them, but for CPUs,
             // which are not enforced. Each gives a message of its own, and without a bound there
             // is no class and the result is 0.
             memory(t, 4096);
             t.cluster.enforceResource("ConsumableVirtualMemory", 1);
             t.cluster.enforceResource("ConsumableLargePageMemory", 1);
         },
         {true, true, {{"ConsumableCpus", 1}}, {}},
         0,
         {"WLM(createWLMClass): Cluster says to enforce ConsumableMemory but no ConsumableMemory resource requirement "
          "is defined for this step. No consumable memory enforcement will be done. [Startd]\n",
          "WLM(createWLMClass): Cluster says to enforce ConsumableVirtualMemory but no ConsumableVirtualMemory "
          "resource requirement is defined for this step. No virtual memory enforcement will be done. [Startd]\n",
          "WLM(createWLMClass): Cluster says to enforce ConsumableLargePageMemory but no ConsumableLargePageMemory "
          "resource requirement is defined for this step. No large page memory enforcement will be done. "
          "[Startd]\n"},
         {},
         false},
        {"the machine does not enforce",
         [&](StartdWlm& t) {
             // The machine's switch comes before everything the cluster says: no class is made
             // although CPUs are enforced and requested, and the result is 0.
             cpus(t, 8);
             t.machine->enforceResources(0);
         },
         {true, true, {{"ConsumableCpus", 2}}, {}},
         0,
         {},
         {},
         false},
        {"no node", [&](StartdWlm& t) { cpus(t, 8); }, {false, false, {}, {}}, -1,
         {"WLM(createWLMClass): No node object found for step wlm.1. No WLM class will be created and no enforcement "
          "will be done. [Startd]\n"},
         {}, false},
        {"no task", [&](StartdWlm& t) { cpus(t, 8); }, {true, false, {{"ConsumableCpus", 2}}, {}}, -1,
         {"WLM(createWLMClass): No task object found for step wlm.1. No WLM class will be created and no enforcement "
          "will be done. [Startd]\n"},
         {}, false},
        {"no requirement", [&](StartdWlm& t) { cpus(t, 8); }, {true, true, {}, {}}, -1,
         {"WLM(createWLMClass): No resource requirements are defined for step wlm.1. No WLM class will be created "
          "and no enforcement will be done. [Startd]\n"},
         {}, false},
        {"a failing definition is the result when nothing is enforced",
         [&](StartdWlm& t) {
             // The failed definition does not end the call at once, as the later CPU message
             // shows. With nothing to enforce, its code 2 is then the result.
             t.cluster.enforceResource("ConsumableCpus", 1);
             wlm_inject_fault("wlm_init_class_definition", 2, EINVAL);
         },
         {true, true, {{"ConsumableMemory", 2}}, {}},
         2,
         {"WLM(createWLMClass): wlm_init_class_definition failed, rc = 2, errno = 22 [Startd]\n",
          "WLM(createWLMClass): Cluster says to enforce ConsumableCpus but no ConsumableCpus resource requirements "
          "are defined for this step. No CPU enforcement will be done. [Startd]\n"},
         {},
         false},
        {"the class exists",
         [&](StartdWlm& t) {
             cpus(t, 8);
             // The directory lies in the cpu hierarchy alone, which is enough for the library to
             // answer WLM_EXISTS. made is false because it looks in the memory hierarchy, where
             // nothing must be left.
             t.tree.dir(CgroupTree::cpu() + "/QUARV/4321");
         },
         {true, true, {{"ConsumableCpus", 2}}, {}},
         WLM_EXISTS,
         {creating, "WLM(createWLMClass): wlm_create_class failed, rc = 14, errno = 17. [Startd]\n",
          "WLM(createWLMClass): No Enforcement will be done for step wlm.1. [Startd]\n"},
         {},
         false},
    };
    // One machine and one cluster serve all cases, so whatever any case changes has to be reset
    // here. A case that touches a new setting needs a line for it in this block.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wlm_reset();
        wlm_clear_faults();
        fs::remove_all(fix.path("sys/fs/cgroup"));
        tree.v1(true);
        resetCluster();
        // Drops the totals added by earlier cases; otherwise the cases about a missing machine
        // resource would find one.
        machine->resourceList().clear();
        machine->enforceResources(1);
        machine->set_cpus(16);
        machine->set_real_memory(4096);
        machine->set_total_real_memory(4096);
        machine->set_swap_space(0);
        machine->set_large_page_size(0);
        machine->set_large_page_count(0);
        // Runs after the tree is new and before the setup: some setups write below the QUARV
        // roots, which must exist by then, and an injected fault must hit createWLMClass, not this
        // step.
        loaded();
        c.setup(*this);
        StepOf s(c.shape);
        LogCapture log(kLog);
        // The argument 1 stands for the job's start; the resume test below passes 0, which also
        // moves the starter's tasks into the class.
        EXPECT_EQ(c.rc, s.step->createWLMClass(1));
        const std::string text = log.take();
        for (const std::string& t : c.texts) EXPECT_TRUE(has(text, t)) << t << "\n--- in ---\n" << text;
        EXPECT_EQ(c.made, fs::exists(fix.path(cls(CgroupTree::memory(), "4321")))) << text;
        // For a result of 0 the library call must be in the log exactly when a class is expected.
        // Failing cases are left out, as they can stop before or after that call.
        if (c.rc == 0) {
            EXPECT_EQ(c.made, has(text, creating));
        }
        for (const auto& [where, want] : c.files) {
            // The letter in front of the colon picks the hierarchy, and substr(2) below drops
            // letter and colon: "m:memory.limit_in_bytes" is a file of the class below the memory
            // root.
            const std::string h = where[0] == 'c'   ? CgroupTree::cpu()
                                  : where[0] == 'm' ? CgroupTree::memory()
                                                    : CgroupTree::hugetlb();
            const std::string rel = cls(h, "4321") + "/" + where.substr(2);
            if (want.empty()) {
                EXPECT_FALSE(tree.exists(rel)) << rel;
            } else {
                EXPECT_EQ(want, tree.read(rel)) << rel;
            }
        }
        // At the job's start nothing is assigned.
        EXPECT_FALSE(tree.exists(cls(CgroupTree::memory(), "4321") + "/cgroup.procs"));
    }
}

TEST_F(StartdWlm, AtResumeTheClassTakesTheStartersTasks) {
    cluster.enforceResource("ConsumableCpus", 1);
    machine->resourceList().add(string("ConsumableCpus"), 8);
    loaded();
    // The starter's freezer group as process tracking keeps it.
    d.process_tracking = 1;
    // The task list is looked for at the freezer directory, the startd's pid and the starter's pid
    // in turn, which makes the path 77/4321/tasks written below.
    d.qv_freezer_dir = fix.path("sys/fs/cgroup/freezer/Quarv").c_str();
    d.the_startd_pid = "77";
    fix.write("sys/fs/cgroup/freezer/Quarv/77/4321/tasks", "4321\n4330\n4331\n");
    StepOf s({true, true, {{"ConsumableCpus", 2}}, {}});
    LogCapture log(kLog);
    EXPECT_EQ(0, s.step->createWLMClass(0));
    const std::string text = log.take();
    EXPECT_EQ("4321\n4330\n4331\n", tree.read(cls(CgroupTree::cpu(), "4321") + "/cgroup.procs"));
    // The tasks go into the memory hierarchy as well, although CPUs are the single resource
    // enforced.
    EXPECT_EQ("4321\n4330\n4331\n", tree.read(cls(CgroupTree::memory(), "4321") + "/cgroup.procs"));
    EXPECT_TRUE(has(text, "WLM(assignWLMTasks): Assigning process 4331 to class QUARV/4321. [StartD]\n"));

    // Without the group's tasks the assignment fails, and so does the class.
    fs::remove(fix.path("sys/fs/cgroup/freezer/Quarv/77/4321/tasks"));
    // The class from the first call must be gone from each hierarchy, or the second call would
    // stop at WLM_EXISTS and not reach the assignment.
    fs::remove_all(fix.path(cls(CgroupTree::cpu(), "4321")));
    fs::remove_all(fix.path(cls(CgroupTree::memory(), "4321")));
    fs::remove_all(fix.path(cls(CgroupTree::hugetlb(), "4321")));
    LogCapture again(kLog);
    // Here the class itself can be created; the -1 comes from the assignment that follows.
    EXPECT_EQ(-1, s.step->createWLMClass(0));
    const std::string t2 = again.take();
    EXPECT_TRUE(has(t2, "WLM(createWLMClass): assignWLMTasks failed. [Startd]\n")) << t2;
    EXPECT_TRUE(has(t2, "WLM(createWLMClass): No Enforcement will be done for step wlm.1. [Startd]\n"));
}

TEST_F(StartdWlm, ChangeAndDeleteDoNothing) {
    StepOf s({true, true, {}, {}});
    LogCapture log(kLog);
    // The arguments are only logged. Both calls return -1, so a caller cannot take them for a
    // change that was made.
    EXPECT_EQ(-1, s.step->changeWLMClass(1, 2048));
    EXPECT_EQ(-1, s.step->deleteWLMClass());
    EXPECT_TRUE(has(log.take(), ": type = 1, val = 2048\n"));
}

TEST_F(StartdWlm, TheStartersGroupGoesIntoTheClass) {
    loaded();
    // Both targets must exist beforehand, because assignWLMTasks moves tasks and does not create
    // classes: the starter's own class and the one for suspended memory.
    for (const char* name : {"QUARV/500", "QUARV/QVSuspendedMem"}) {
        wlm_args a{};
        a.versflags = WLM_VERSION;
        wlm_init_class_definition(&a);
        std::snprintf(a.wlm_class.name, sizeof a.wlm_class.name, "%s", name);
        ASSERT_EQ(WLM_OK, wlm_create_class(&a));
    }
    {
        // Tracking is off: nothing is read or assigned.
        LogCapture log(kLog);
        // The second argument chooses the class, 0 for the starter's own and 1 for suspended
        // memory. Without process tracking both calls succeed and do nothing.
        EXPECT_EQ(0, d.assignWLMTasks(500, 0));
        EXPECT_EQ(0, d.assignWLMTasks(500, 1));
        EXPECT_TRUE(has(log.take(),
                        "WLM(assignWLMTasks): This function was called without process tracking enabled.  No child "
                        "processes will be assigned. [StartD]\n"));
        EXPECT_FALSE(tree.exists(cls(CgroupTree::cpu(), "500") + "/cgroup.procs"));
    }
    d.process_tracking = 1;
    d.qv_freezer_dir = fix.path("fz/Quarv").c_str();
    d.the_startd_pid = "9";
    {
        // A group whose tasks file cannot be read.
        LogCapture log(kLog);
        // With tracking on, a missing task list is an error, unlike the 0 when tracking is off.
        EXPECT_EQ(-1, d.assignWLMTasks(500, 0));
        const std::string text = log.take();
        EXPECT_TRUE(has(text, "getChildrenFromProcessTable, file " + fix.path("fz/Quarv/9/500/tasks") + "\n"));
        EXPECT_TRUE(has(text, "WLM(assignWLMTasks): getChildrenFromProcessTable failed to return any process ids. "
                              "[StartD]\n"));
    }
    fix.write("fz/Quarv/9/500/tasks", "500\n501\n");
    struct Case {
        int suspended;
        const char* cls;
    } cases[] = {{0, "500"}, {1, "QVSuspendedMem"}};
    for (const Case& c : cases) {
        LogCapture log(kLog);
        EXPECT_EQ(0, d.assignWLMTasks(500, c.suspended));
        const std::string text = log.take();
        // Both processes of the group are moved, the starter itself included. The file must hold
        // exactly these two, one to a line.
        EXPECT_EQ("500\n501\n", tree.read(cls(CgroupTree::memory(), c.cls) + "/cgroup.procs")) << c.cls;
        for (int pid : {500, 501})
            EXPECT_TRUE(has(text, "WLM(assignWLMTasks): Assigning process " + std::to_string(pid) +
                                      " to class QUARV/" + c.cls + ". [StartD]\n"));
        EXPECT_TRUE(has(text, "WLM(assignWLMTasks): Calling wlm_assign. [StartD]\n"));
        EXPECT_TRUE(has(text, "WLM(assignWLMTasks): Calling unsetEuidEgid. [StartD]\n"));
    }
    // The class refusing the pids.
    wlm_inject_fault("wlm_assign", 7, ESRCH);
    LogCapture log(kLog);
    // The library's code is handed on as it is, so a caller can tell a refused assignment from the
    // -1 for a missing task list.
    EXPECT_EQ(7, d.assignWLMTasks(500, 0));
    EXPECT_TRUE(has(log.take(), "WLM(assignWLMTasks): wlm_assign failed for class QUARV/500, rc = 7. [StartD]\n"));
}

TEST_F(StartdWlm, AStepsStatisticsComeFromItsClass) {
    loaded();
    HeldStep with(nullptr, "st.1", 1);
    // This pid leads to the class QUARV/600. The second step gets none and serves the case without
    // a starter.
    with.step->pid(600);
    HeldStep without(nullptr, "st.2", 2);
    // Both steps are in the table, so the case without a starter fails on the pid and not on the
    // lookup.
    ASSERT_EQ(1, d.Starters.addEntry(with.step));
    ASSERT_EQ(1, d.Starters.addEntry(without.step));
    wlm_args a{};
    a.versflags = WLM_VERSION;
    wlm_init_class_definition(&a);
    std::snprintf(a.wlm_class.name, sizeof a.wlm_class.name, "QUARV/600");
    ASSERT_EQ(WLM_OK, wlm_create_class(&a));
    const long page = sysconf(_SC_PAGESIZE);
    const std::string m = cls(CgroupTree::memory(), "600") + "/";
    // Three seconds in nanoseconds. They come back as 3000000 in the total, which is in
    // microseconds, and as 3 in the snapshot, which is in seconds.
    tree.write(cls(CgroupTree::cpu(), "600") + "/cpuacct.usage", "3000000000\n");
    tree.write(m + "memory.usage_in_bytes", std::to_string(12 * MB));
    tree.write(m + "memory.max_usage_in_bytes", std::to_string(40 * MB));
    tree.write(m + "memory.memsw.usage_in_bytes", std::to_string(25600LL * 4096));
    tree.write(m + "memory.memsw.max_usage_in_bytes", std::to_string(50 * MB));

    struct Case {
        const char* what;
        const char* step;
        std::function<void()> setup;
        // Whether a statistics object is expected; every failing case gives a null pointer and a
        // message.
        bool stat;
        std::string text;
    };
    const Case cases[] = {
        {"an unknown step", "st.9", [] {}, false,
         "WLM(getWlmStatData): Unable to locate StarterTable entry for step st.9. [StartD]\n"},
        {"no starter", "st.2", [] {}, false, "WLM(getWlmStatData): No StarterPid associated with step st.2. [StartD]\n"},
        {"a failing query", "st.1", [] { wlm_inject_fault("wlm_get_info", 6, ENOENT); }, false,
         "WLM(getWlmStatData): wlm_get_info failed for step st.1. errno = 2 [StartD]\n"},
        {"a count of 0", "st.1", [] { wlm_inject_info_count(0); }, false,
         "WLM(getWlmStatData): wlm_get_info returned a count of 0 for step st.1. [StartD]\n"},
        {"a count of 2", "st.1", [] { wlm_inject_info_count(2); }, false,
         "WLM(getWlmStatData): wlm_get_info returned more than one WLM class.  No statistics will be reported. "
         "[StartD]\n"},
        {"its class", "st.1", [] {}, true,
         "WLM(getWlmStatData): Calling wlm_get_info for step st.1 using WLM class QUARV/600. [StartD]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the fault or count of the previous case before the next is injected, so each case
        // meets just its own.
        wlm_clear_faults();
        c.setup();
        QueryParms q;
        q.setFlag(QUERY_STEPID);
        q.stepList.insert(string(c.step));
        // Taken just before the call: looking a step up takes a reference on it, and the
        // comparison afterwards shows that it is given back on the failing paths too.
        const int refs = with.job->display_ref();
        LogCapture log(kLog);
        WlmStat* w = d.getWlmStatData(&q);
        const std::string text = log.take();
        EXPECT_TRUE(has(text, c.text)) << text;
        EXPECT_EQ(refs, with.job->display_ref()) << "the lookup's reference is released";
        ASSERT_EQ(c.stat, w != nullptr);
        if (w == nullptr) continue;
        EXPECT_EQ(3000000, w->cpuTotalUsage);
        EXPECT_EQ(3, w->cpuSnapshotUsage);
        EXPECT_EQ(12, w->memorySnapshotUsage);
        EXPECT_EQ(40, w->memoryHighWater);
        // 25,600 pages of 4096 bytes are 100 MB, whatever the page size.
        EXPECT_EQ(25600LL * 4096 / page * page / MB, w->vmemorySnapshotUsage);
        EXPECT_EQ(50, w->vmemoryHighWater);
        EXPECT_TRUE(has(text, "cpuTotalUsage: 3000000\n"));
        EXPECT_TRUE(has(text, "WLM(getWlmStatData): page_size=" + std::to_string(page) + " [StartD]\n"));
        EXPECT_TRUE(has(text, "WLM(getWlmStatData): wlmStatObject: cpu total 3000000 cpu snapshot 3 memory high "
                              "water 40 memory snapshot 12. [StartD]\n"));
        EXPECT_TRUE(has(text, "WLM(getWlmStatData): wlmStatObject: virtual memory high water=50, virtual memory "
                              "snapshot=100, lpm snapshot=0 [StartD]\n"));
        // The statistics object belongs to the caller, so each successful query has to be followed
        // by a delete.
        delete w;
    }
    // The table entries are taken out before the held steps go out of scope, so the table is not
    // left with steps that may no longer exist.
    d.Starters.removeEntry(with.step);
    d.Starters.removeEntry(without.step);
}

TEST_F(StartdWlm, OnlyFinishedCpuSetsAreRemoved) {
    {
        // No cpuset directory: nothing done, nothing said.
        LogCapture log(~0ULL);
        // Called without an object. A node without the cpuset directory is an ordinary one, so not
        // even a debug line is allowed.
        Startd::deleteCpuSet();
        EXPECT_EQ("", log.take());
    }
    // The name has to contain FINISH in capitals, at any place: "job1.FINISH", "FINISHED" and
    // "xFINISHy" go, "finish" and "running" stay.
    for (const char* e : {"job1.FINISH", "FINISHED", "xFINISHy", "running", "finish"})
        fs::create_directories(fix.path(std::string("dev/cpuset/") + e));
    // One that cannot go: it holds a set of its own.
    fs::create_directories(fix.path("dev/cpuset/busyFINISH/child"));
    LogCapture log(~0ULL);
    Startd::deleteCpuSet();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(fix.path("dev/cpuset"))) left.push_back(e.path().filename());
    // A directory is listed in no particular order, so the names are sorted before the comparison.
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::string>{"busyFINISH", "finish", "running"}), left);
    // The whole log is compared, so the three removals that worked must be silent and the refused
    // one gives a single line without stopping the rest.
    EXPECT_EQ("fail to rmdir cpuset file " + fix.path("dev/cpuset/busyFINISH") + ".\n", log.take());
}

}  // namespace
