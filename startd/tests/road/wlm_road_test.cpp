// WLM on the start road of a real startd: a step whose node requires
// memory gets its class at the start, and the WLM statistics query (97) from
// a client on the startd's Unix socket answers from that class. The control
// groups are a fixture tree under QV_SYSROOT.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "RoadNode.h"
#include "api/common/QueryParms.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "job/WlmStat.h"
#include "wlm/tests/CgroupTree.h"

using namespace roadtest;

namespace {

constexpr time_t Dispatched = 1700000400;
// The fixture's limit and usage files hold bytes, while the memory fields of the answer are
// checked in megabytes: 10 * MB written to a usage file has to come back as 10.
const long long MB = 1024 * 1024;

// The node's machine enforces memory and CPUs from its configuration.
void enforcingMachine(StartdNode& n) {
    n.admin_text = n.name +
                   ": type = machine\n  machine_group = frame1\n  enforce_resources = true\n"
                   "  resources = ConsumableCpus(4) ConsumableMemory(1024)\nframe1: type = machine_group\n";
}

// A plain copy of the fields the test checks. It outlives the decoded element, which ask discards
// before it returns.
struct Stat {
    int64_t cpuTotalUsage, memoryHighWater, vmemorySnapshotUsage, vmemoryHighWater;
    int cpuSnapshotUsage, memorySnapshotUsage, largepagememorySnapshotUsage;
};

// The defaults tell how far an exchange got. With got false no first record came, and code keeps
// its -1. With second true and stat empty, the second record carried no statistics element that
// could be read as a WlmStat.
struct Answer {
    bool got = false;
    int code = -1;
    bool second = false;  // a second record came
    std::optional<Stat> stat;
};

// 97 with a QueryParms of these flags and this step, from a client on the
// Unix socket; the code record and the one after it.
Answer ask(Road& r, int flags, const std::string& step) {
    Answer a;
    auto c = PeerConnection::unixPath(r.node.comm() + "/startd_unix_stream", 20);
    if (!c) return a;
    auto* q = new QueryParms;
    // The test holds its own reference while the parameters are routed. It is released before the
    // result of the send is looked at, so a failed send gives it back as well.
    q->get_ref("test");
    q->setFlag(flags);
    if (!step.empty()) q->stepList.insert(string(step.c_str()));
    const bool sent = c->send(Outgoing(QueryWlmStatCmd).to(QV_XactStartd).put([&](QvStream& s) {
        // The stream routes through a variable of the base pointer type, so the parameters are
        // named as an Element first.
        Element* e = q;
        return s.route(e) != 0;
    }));
    q->rel_ref("test");
    if (!sent) return a;
    auto first = c->readRecord();
    if (!first) return a;
    a.got = true;
    a.code = first->readInt();
    auto second = c->readRecord();
    if (second) {
        a.second = true;
        // An answer without statistics still ends with a second record, an empty one. Reading an
        // element from it would fail, so the end is tested first.
        if (!second->atEnd()) {
            Element* e = nullptr;
            second->read([&](QvStream& s) { return Element::route_decode(s, e) != 0; });
            if (auto* w = dynamic_cast<WlmStat*>(Context::of(e)))
                a.stat = Stat{w->cpuTotalUsage,    w->memoryHighWater,     w->vmemorySnapshotUsage,
                              w->vmemoryHighWater, w->cpuSnapshotUsage,    w->memorySnapshotUsage,
                              w->largepagememorySnapshotUsage};
            // The numbers were copied into stat above. The element must not be used after this
            // line.
            Element::discard(e);
        }
    }
    c->endOfTransmission();
    return a;
}

// The fixture's control groups, meminfo and CPUs under the node's root.
std::string sysroot(StartdNode& n) {
    // Called from the Road's set-up callback, so the tree is complete before the startd is pointed
    // at it through QV_SYSROOT. The MemTotal below is 4194304 kB, which is 4096 MB and well above
    // the 1024 MB the machine configures, and the online range 0-3 makes four CPUs, as many as
    // ConsumableCpus(4) asks for.
    const std::string root = n.root + "/sysroot";
    CgroupTree t(root);
    t.v1(false);
    t.write("proc/meminfo", "MemTotal:        4194304 kB\nMemFree:         2000000 kB\n");
    t.write("proc/stat", "cpu  1 0 1 100 0 0 0 0 0 0\n");
    t.write("sys/devices/system/cpu/online", "0-3\n");
    return root;
}

}  // namespace

// Starts one step that requires 32 MB, finds its class directory by the starter's pid, writes
// usage numbers there in the kernel's place, and then checks that the query returns them. The
// failing queries run against the same startd, so their codes come from the query and not from a
// different set-up.
TEST(WlmRoad, TheStepsClassAnswersTheStatisticsQuery) {
    std::string root;
    Road r("ENFORCE_RESOURCE_USAGE = ConsumableCpus ConsumableMemory\nABSOLUTE_MEMORY_LIMIT = true\n", {},
           [&](StartdNode& n) {
               enforcingMachine(n);
               // root is captured by reference because the test opens the same tree again later,
               // to read what the startd wrote and to add the usage files.
               root = sysroot(n);
               n.extra_env.push_back("QV_SYSROOT=" + root);
           });
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    ASSERT_TRUE(r.logHas("WLM(init_wlm): Setting qv_started_wlm to TRUE. [StartD]\n")) << r.log();
    CgroupTree tree(root);
    EXPECT_TRUE(tree.exists(CgroupTree::memory() + "/QUARV"));

    const std::string id = "schedd32.40.0";
    TestStep t(id, {"node31"}, 238, Dispatched);
    UiLink<Node>* link = nullptr;
    Node* node = t.step->getFirstNode(link);
    node->addResourceReq(string("ConsumableMemory"), 32);
    auto* master = new Task(Task::MASTER);
    master->addInstance(new TaskInstance(0));
    node->addTask(master);
    auto* order = new ScheddJobStartOrder(t.step, 0);
    order->get_ref("test");
    EXPECT_EQ(1, r.send(order, {"node31"}));
    order->rel_ref("test");
    // The class of the starter, made at the start with the node's 32 MB.
    ASSERT_TRUE(r.logHas("WLM(createWLMClass): required = 32 initial_memory = ")) << r.log();
    ASSERT_TRUE(r.logHas("STEP_SENT is set for step " + id)) << r.log();
    // The pid is tried as a 64-bit value first and then as an int. If neither can be restored the
    // result is -1, which the check below refuses before a directory name is built from it.
    const int64_t pid = [&] {
        StatusFile f(r.statusFile(id).c_str());
        int64_t v = -1;
        int i = -1;
        if (f.restore(StatusFile::STARTER_PID, v) == 0) return v;
        return f.restore(StatusFile::STARTER_PID, i) == 0 ? static_cast<int64_t>(i) : int64_t{-1};
    }();
    ASSERT_GT(pid, 1);
    const std::string mem = CgroupTree::memory() + "/QUARV/" + std::to_string(pid);
    // 32 MB is 33554432 bytes. The fixture is made of ordinary files, so the text is compared just
    // as it was written, without the newline a real control group file ends with.
    EXPECT_EQ(std::to_string(32 * MB), tree.read(mem + "/memory.limit_in_bytes"));
    // The CPU time is in nanoseconds. 2500000000 of them are 2.5 seconds, and the total in the
    // answer is expected as 2500000, a thousandth of the number written.
    tree.write(CgroupTree::cpu() + "/QUARV/" + std::to_string(pid) + "/cpuacct.usage", "2500000000\n");
    // The four memory values differ (10, 20, 30 and 40 MB), so a field filled from the wrong file
    // shows up. The two memsw files feed the vmemory fields.
    tree.write(mem + "/memory.usage_in_bytes", std::to_string(10 * MB) + "\n");
    tree.write(mem + "/memory.max_usage_in_bytes", std::to_string(20 * MB) + "\n");
    tree.write(mem + "/memory.memsw.usage_in_bytes", std::to_string(30 * MB) + "\n");
    tree.write(mem + "/memory.memsw.max_usage_in_bytes", std::to_string(40 * MB) + "\n");

    struct Case {
        const char* what;
        int flags;
        std::string step;
        int code;
        bool stat;
    };
    // Code 0 comes with statistics, 2 means that no starter entry exists for the step, and 1 that
    // the flags hold no step query. The second row shows that QUERY_STEPID is tested as a bit:
    // another flag beside it does no harm.
    const Case cases[] = {
        {"the step's class", QUERY_STEPID, id, 0, true},
        {"the flag among others", QUERY_STEPID | QUERY_USER, id, 0, true},
        {"a step without statistics", QUERY_STEPID, "schedd32.41.0", 2, false},
        {"not a step query", QUERY_USER, id, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Answer a = ask(r, c.flags, c.step);
        ASSERT_TRUE(a.got) << r.log();
        EXPECT_EQ(c.code, a.code);
        EXPECT_TRUE(a.second) << "the second record ends the answer";
        ASSERT_EQ(c.stat, a.stat.has_value());
        // The rows with code 1 or 2 stop here, since their stat is empty and must not be
        // dereferenced.
        if (!a.stat) continue;
        EXPECT_EQ(2500000, a.stat->cpuTotalUsage);
        EXPECT_EQ(2, a.stat->cpuSnapshotUsage);
        EXPECT_EQ(10, a.stat->memorySnapshotUsage);
        EXPECT_EQ(20, a.stat->memoryHighWater);
        EXPECT_EQ(30, a.stat->vmemorySnapshotUsage);
        EXPECT_EQ(40, a.stat->vmemoryHighWater);
    }
    EXPECT_TRUE(r.logHas("WLM(WlmStatCommand): The query flag specified for this transaction is not valid.\n"));
    EXPECT_TRUE(r.logHas("WLM(getWlmStatData): Unable to locate StarterTable entry for step schedd32.41.0."));

    // Parameters that do not decode: no answer.
    auto c = PeerConnection::unixPath(r.node.comm() + "/startd_unix_stream", 20);
    ASSERT_TRUE(c);
    // The record announces a string type where the parameters are expected, so decoding fails. The
    // connection then yields no record at all, not even a code, unlike the refused queries above.
    ASSERT_TRUE(c->send(Outgoing(QueryWlmStatCmd).to(QV_XactStartd).putInt(QV_StringType).putInt(99)));
    EXPECT_FALSE(c->readRecord().has_value());
    EXPECT_TRUE(r.logHas("WLM(WlmStatCommand): Failure routing QueryParms.\n"));
}

// The fixture tree is the same as in the test above, so control groups are there to be found. Code
// 3 and the missing QUARV directory therefore follow from the empty configuration.
TEST(WlmRoad, WithoutEnforcementTheQueryAnswersNotEnforced) {
    std::string root;
    Road r("", {}, [&](StartdNode& n) {
        root = sysroot(n);
        n.extra_env.push_back("QV_SYSROOT=" + root);
    });
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    Answer a = ask(r, QUERY_STEPID, "schedd32.42.0");
    ASSERT_TRUE(a.got) << r.log();
    EXPECT_EQ(3, a.code);
    EXPECT_TRUE(a.second);
    EXPECT_FALSE(a.stat.has_value());
    EXPECT_TRUE(r.logHas("WLM(WlmStatCommand): Resources are not enforced for this machine.\n"));
    // Nothing was set up.
    EXPECT_FALSE(CgroupTree(root).exists(CgroupTree::memory() + "/QUARV"));
}

namespace {

// The "Cpus_allowed_list" line of a process's status.
std::string allowedLine(const std::string& status_text) {
    std::istringstream in(status_text);
    // rfind with position 0 tests for a prefix. The colon after "list" keeps the neighbouring
    // "Cpus_allowed:" mask line from matching. Text without the line gives an empty string, which
    // the caller asserts against.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Cpus_allowed_list:", 0) == 0) return line;
    return "";
}

}  // namespace

// The job prints its own affinity, and the test compares that line with the CPU given to the task
// instance, or with the inherited mask when none was given.
TEST(WlmRoad, TheJobIsBoundToItsTaskInstancesCpus) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the job as root";
    cpu_set_t mine;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof mine, &mine));
    // With a single CPU, a bound job and an unbound one would print the same list, and the test
    // would prove nothing.
    if (CPU_COUNT(&mine) < 2) GTEST_SKIP() << "needs two CPUs to tell a binding from none";
    int cpu = -1;
    // The last hit wins, so cpu ends as the highest CPU this process may use. With 0-3 allowed it
    // is 3, and the bound job must print "3" while the unbound one prints "0-3".
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mine)) cpu = c;
    // A child process inherits the affinity of its parent, so the test's own line is what an
    // unbound job should print.
    const std::string own = allowedLine(StartdNode::read("/proc/self/status"));
    ASSERT_FALSE(own.empty());

    char tmpl[] = "/tmp/qv-bind-XXXXXX";
    const std::string work = mkdtemp(tmpl);
    const std::string program = work + "/affinity";
    // The temporary stream closes at the end of the statement. A script still open for writing
    // could not be executed. The exec lets grep replace the shell, and the affinity survives that,
    // so /proc/self describes the job's own process.
    std::ofstream(program) << "#!/bin/sh\nexec grep Cpus_allowed_list /proc/self/status\n";
    chmod(program.c_str(), 0755);
    Road r;
    r.serveProgram(program);
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    struct Case {
        const char* id;
        std::vector<int> cpus;
        std::string want;
    } cases[] = {
        {"schedd32.60.0", {cpu}, "Cpus_allowed_list:\t" + std::to_string(cpu)},
        // No assignment: the mask the startd itself has.
        {"schedd32.61.0", {}, own},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string out = work + "/" + c.id + ".out";
        TestStep t(c.id, {"node31"}, 238, Dispatched);
        t.step->getStepVars().executable = program.c_str();
        t.step->getStepVars().initialDir = work.c_str();
        t.step->getStepVars().output = out.c_str();
        UiLink<Node>* link = nullptr;
        auto* master = new Task(Task::MASTER);
        auto* ti = new TaskInstance(0);
        for (int k : c.cpus) ti->cpuUsage().addCpu(k);
        master->addInstance(ti);
        t.step->getFirstNode(link)->addTask(master);
        auto* order = new ScheddJobStartOrder(t.step, 0);
        order->get_ref("test");
        EXPECT_EQ(1, r.send(order, {"node31"}));
        order->rel_ref("test");
        ASSERT_TRUE(r.starterLogHas("step " + std::string(c.id) + ": pid ", 60)) << r.starterLogs();
        // The job's one line, once it has ended.
        std::string got;
        // Waits up to 1200 times 50 ms, one minute, for a newline. Waiting for the newline and not
        // just for some text avoids comparing a half-written line.
        for (int i = 0; i < 1200 && (got = StartdNode::read(out)).find('\n') == std::string::npos; ++i)
            usleep(50000);
        // allowedLine drops the line end, so it is added back for the comparison.
        EXPECT_EQ(c.want + "\n", got) << r.starterLogs();
    }
    std::filesystem::remove_all(work);
}
