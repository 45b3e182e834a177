// Enforcement for real (real kernel): the startd enforces ConsumableMemory
// under the absolute limit; a step whose node requires 32 MB runs in its
// class, and a job that touches 256 MB there is killed by the kernel. The
// test schedd serves the program's spooled copy. Skipped, with the reason,
// where the machine has no writable memory controller. The test removes the
// class it leaves, and the roots when it made them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "RoadNode.h"
#include "job/Task.h"
#include "job/TaskInstance.h"
#include "wlm/wlm.h"

using namespace roadtest;

namespace {

constexpr time_t Dispatched = 1700000500;
const long long MB = 1024 * 1024;

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The hierarchies of the real machine, as the layer finds them.
struct RealHierarchies {
    std::map<std::string, std::string> dirs;  // controller -> mount point
    std::string why;                          // why the test cannot run
    RealHierarchies() {
        if (geteuid() != 0) {
            why = "control groups are written as root";
            return;
        }
        wlm_reset();
        if (wlm_initialize(WLM_VERSION) != 0) {
            why = "no cpu or memory control group is mounted";
            return;
        }
        for (const char* c : {"cpu", "cpuacct", "memory", "hugetlb"}) {
            std::string d = wlm_class_dir(c, "QUARV/x");
            if (!d.empty()) dirs[c] = d.substr(0, d.size() - std::string("/QUARV/x").size());
        }
        wlm_reset();
        if (dirs.count("memory") == 0) {
            why = "no memory control group is mounted";
            return;
        }
        const std::string probe = dirs["memory"] + "/qv-probe-" + std::to_string(getpid());
        if (mkdir(probe.c_str(), 0755) != 0) {
            why = "the memory control group is not writable here (errno " + std::to_string(errno) + ")";
            return;
        }
        const bool limits = std::filesystem::exists(probe + "/memory.limit_in_bytes") ||
                            std::filesystem::exists(probe + "/memory.max");
        rmdir(probe.c_str());
        if (!limits) why = "the memory control group has no limit file";
    }
};

// The state and wait status of a 63 for step (the fast-path form).
std::optional<std::pair<int, int>> statusOf(const Received& got, const std::string& step) {
    if (got.route != 0x4200003Fu) return std::nullopt;
    BodyReader b = got.reader();
    if (b.readString() != step) return std::nullopt;
    b.readInt();
    if (b.readInt() < 220) return std::nullopt;
    b.readInt();
    Status st;
    if (!b.read([&](QvStream& s) { return st.routeFastPath(s) != 0; })) return std::nullopt;
    return std::make_pair(static_cast<int>(st.state()), st.exitStatus());
}

// The final status of step at the test schedd.
std::optional<int> finalWaitStatus(Peer& schedd, const std::string& step, int seconds = 120) {
    for (int i = 0; i < seconds; ++i) {
        auto got = schedd.next(JobStatusCmd, 1000);
        if (!got) continue;
        auto st = statusOf(*got, step);
        if (st && (st->first == Status::STATE_COMPLETED || st->first == Status::STATE_REJECTED)) return st->second;
    }
    return std::nullopt;
}

// The class directories of the pids named in the memory hierarchy.
std::vector<std::string> classesIn(const std::string& memory) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(memory + "/QUARV", ec)) {
        const std::string n = e.path().filename().string();
        if (e.is_directory() && !n.empty() && n.find_first_not_of("0123456789") == std::string::npos) out.push_back(n);
    }
    return out;
}

// Leaves the machine's hierarchies as the test found them: the classes it
// made (numbered ones and the suspended-memory class), then the roots.
struct Restore {
    std::map<std::string, std::string> dirs;
    std::map<std::string, bool> roots, suspended;
    std::map<std::string, std::vector<std::string>> classes;
    explicit Restore(const std::map<std::string, std::string>& d) : dirs(d) {
        for (const auto& [c, h] : dirs) {
            roots[h] = fs::exists(h + "/QUARV");
            suspended[h] = fs::exists(h + "/QUARV/QVSuspendedMem");
            classes[h] = classesIn(h);
        }
    }
    ~Restore() {
        for (const auto& [h, before] : classes) {
            std::vector<std::string> gone;
            for (const std::string& c : classesIn(h))
                if (std::find(before.begin(), before.end(), c) == before.end()) gone.push_back(h + "/QUARV/" + c);
            if (!suspended[h]) gone.push_back(h + "/QUARV/QVSuspendedMem");
            // A killed job's class empties once the kernel has reaped it.
            for (const std::string& g : gone)
                for (int i = 0; i < 100 && fs::exists(g) && rmdir(g.c_str()) != 0; ++i) usleep(50000);
            if (!roots[h]) rmdir((h + "/QUARV").c_str());
        }
    }
};

}  // namespace

TEST(WlmEnforcement, TheKernelKillsAJobOverItsClassesLimitAndTheStartdRunsOn) {
    RealHierarchies real;
    if (!real.why.empty()) GTEST_SKIP() << real.why;
    const std::string memory = real.dirs["memory"];
    // Declared before the node: it runs after the node and its starters are
    // gone.
    Restore restore(real.dirs);
    const std::vector<std::string> classes_before = classesIn(memory);

    char tmpl[] = "/tmp/qv-enforce-XXXXXX";
    const std::string work = mkdtemp(tmpl);
    const std::string flag = work + "/go";
    // Waits for the flag, then touches 256 MB: two reads of a 128 MB block.
    const std::string program = work + "/touch256";
    std::ofstream(program) << "#!/bin/sh\nwhile [ ! -e " << flag
                           << " ]; do sleep 0.05; done\nexec dd if=/dev/zero of=/dev/null bs=128M count=2\n";
    chmod(program.c_str(), 0755);

    Road r("ENFORCE_RESOURCE_USAGE = ConsumableMemory\nABSOLUTE_MEMORY_LIMIT = true\n", {}, [&](StartdNode& n) {
        n.admin_text = n.name +
                       ": type = machine\n  machine_group = frame1\n  enforce_resources = true\n"
                       "  resources = ConsumableMemory(4096)\nframe1: type = machine_group\n";
    });
    // The spooled copy, sent once the class of the step's starter exists
    // (the startd makes it right after the starter's start).
    r.serveProgram(program, [&](const std::string& step) {
        for (int i = 0; i < 600 && step == "schedd32.50.0" && classesIn(memory).size() <= classes_before.size(); ++i)
            usleep(50000);
    });
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    ASSERT_TRUE(r.logHas("WLM(init_wlm): Setting qv_started_wlm to TRUE. [StartD]\n") ||
                r.logHas("WLM(init_wlm): wlm_set returned WLM_ACTIVE or WLM_PASSIVE. [StartD]\n"))
        << r.log();

    auto run = [&](const std::string& id, int64_t node_mb) {
        TestStep t(id, {"node31"}, 238, Dispatched);
        t.step->getStepVars().executable = program.c_str();
        t.step->getStepVars().initialDir = work.c_str();
        UiLink<Node>* link = nullptr;
        Node* node = t.step->getFirstNode(link);
        if (node_mb > 0) node->addResourceReq(string("ConsumableMemory"), node_mb);
        auto* master = new Task(Task::MASTER);
        master->addInstance(new TaskInstance(0));
        node->addTask(master);
        auto* order = new ScheddJobStartOrder(t.step, 0);
        order->get_ref("test");
        const int ack = r.send(order, {"node31"});
        order->rel_ref("test");
        return ack;
    };

    // The step with 32 MB: its class holds the job, which the kernel kills.
    const std::string limited = "schedd32.50.0";
    ASSERT_EQ(1, run(limited, 32));
    ASSERT_TRUE(r.logHas("WLM(createWLMClass): required = 32 initial_memory = ")) << r.log();
    ASSERT_TRUE(r.starterLogHas("step " + limited + ": pid ", 60)) << r.starterLogs();
    const std::string slog = r.starterLogs();
    const size_t at = slog.find("step " + limited + ": pid ");
    const int job_pid = std::atoi(slog.c_str() + at + ("step " + limited + ": pid ").size());
    ASSERT_GT(job_pid, 1);
    std::vector<std::string> now = classesIn(memory);
    std::string cls;
    for (const std::string& c : now)
        if (std::find(classes_before.begin(), classes_before.end(), c) == classes_before.end()) cls = c;
    ASSERT_FALSE(cls.empty());
    const std::string dir = memory + "/QUARV/" + cls;
    const std::string limit_file = fs::exists(dir + "/memory.limit_in_bytes") ? "/memory.limit_in_bytes" : "/memory.max";
    EXPECT_EQ(std::to_string(32 * MB) + "\n", readAll(dir + limit_file));
    std::istringstream procs(readAll(dir + "/cgroup.procs"));
    std::vector<int> in_class;
    for (int p; procs >> p;) in_class.push_back(p);
    EXPECT_NE(std::find(in_class.begin(), in_class.end(), job_pid), in_class.end()) << readAll(dir + "/cgroup.procs");
    std::ofstream(flag) << "go\n";
    const std::optional<int> killed = finalWaitStatus(r.schedd, limited);
    ASSERT_TRUE(killed.has_value()) << r.log();
    EXPECT_TRUE(WIFSIGNALED(*killed)) << *killed;
    EXPECT_EQ(SIGKILL, WTERMSIG(*killed));
    // The startd runs on.
    EXPECT_EQ(0, waitpid(r.node.pid, nullptr, WNOHANG));

    // The same step without the requirement runs to its end.
    const std::string free_step = "schedd32.51.0";
    ASSERT_EQ(1, run(free_step, 0));
    const std::optional<int> ended = finalWaitStatus(r.schedd, free_step);
    ASSERT_TRUE(ended.has_value()) << r.log();
    EXPECT_EQ(0, *ended);
    EXPECT_TRUE(r.logHas("WLM(createWLMClass): No resource requirements are defined for step " + free_step));

    // Nothing deletes a class here but the test (Restore, at the end).
    fs::remove_all(work);
}
