// Process tracking for real (real kernel), through Quarv_startd and the
// starter stand-in: a real job that leaves a background process behind runs
// in its starter's freezer group; once the starter ended the cleaning thread
// kills what is left and removes the group, and SIGTERM removes the startd's
// own group. A scripted starter has the tasks of its group killed (269);
// a group that is gone, and a sender that is not the step's starter, kill
// nothing and get 0. Skipped, with the reason, where no writable cgroup v1
// freezer is mounted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "RoadNode.h"
#include "startd/tests/proc/RealFreezer.h"

using namespace roadtest;

namespace {

constexpr time_t Dispatched = 1700000600;

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool waitUntil(const std::function<bool()>& done, int seconds = 60) {
    for (int i = 0; i < seconds * 50; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Gone, or a zombie nobody reaps yet: the process runs no more.
bool ended(int pid) {
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return true;
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The freezer group a process is in, from its /proc cgroup file.
std::string freezerGroupOf(int pid) {
    std::istringstream in(readAll("/proc/" + std::to_string(pid) + "/cgroup"));
    for (std::string line; std::getline(in, line);) {
        const size_t a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        if (line.substr(a + 1, b - a - 1) == "freezer") return line.substr(b + 1);
    }
    return "";
}

int numberAfter(const std::string& text, const std::string& what) {
    const size_t at = text.find(what);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + what.size());
}

// Removes a killed startd's groups once their processes are gone.
struct Sweep {
    std::string base;
    ~Sweep() {
        if (base.empty()) return;
        std::error_code ec;
        for (int i = 0; i < 200 && fs::exists(base); ++i) {
            for (const auto& e : fs::directory_iterator(base, ec))
                if (e.is_directory()) rmdir(e.path().c_str());
            if (rmdir(base.c_str()) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The root too, unless another daemon's group is in it.
        rmdir(base.substr(0, base.rfind('/')).c_str());
    }
};

int startStep(Road& r, const std::string& id, const std::string& program, const std::string& dir) {
    TestStep t(id, {"node31"}, 238, Dispatched);
    if (!program.empty()) {
        t.step->getStepVars().executable = program.c_str();
        t.step->getStepVars().initialDir = dir.c_str();
    }
    auto* order = new ScheddJobStartOrder(t.step, 0);
    order->get_ref("test");
    const int ack = r.send(order, {"node31"});
    order->rel_ref("test");
    return ack;
}

}  // namespace

TEST(TrackingRoad, WhatAJobLeavesBehindIsKilledAndItsGroupRemoved) {
    RealFreezer real;
    if (!real.why.empty()) GTEST_SKIP() << real.why;
    char tmpl[] = "/tmp/qv-track-XXXXXX";
    const std::string work = mkdtemp(tmpl);
    const std::string flag = work + "/go", bg = work + "/bg";
    // Leaves a sleeping process behind, and ends once the test says so.
    const std::string program = work + "/leaves";
    std::ofstream(program) << "#!/bin/sh\nsleep 1000 &\necho $! > " << bg << ".tmp\nmv " << bg << ".tmp " << bg
                           << "\nwhile [ ! -e " << flag << " ]; do sleep 0.05; done\nexit 0\n";
    chmod(program.c_str(), 0755);

    // Should the test stop early, the killed node's groups go after it.
    Sweep sweep;
    Road r("PROCESS_TRACKING = true\n");
    r.serveProgram(program);
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    const std::string startd = std::to_string(r.node.pid);
    const std::string root = real.mount + "/Quarv";
    const std::string base = root + "/" + startd;
    sweep.base = base;
    ASSERT_TRUE(r.logHas("The directory for the freezer control group is " + real.mount + "\n")) << r.log();
    ASSERT_TRUE(fs::exists(base + "/tasks")) << r.log();

    const std::string id = "schedd32.60.0";
    ASSERT_EQ(1, startStep(r, id, program, work));
    ASSERT_TRUE(r.starterLogHas("step " + id + ": pid ", 60)) << r.starterLogs() << r.log();
    ASSERT_TRUE(waitUntil([&] { return fs::exists(bg); })) << r.starterLogs();
    const std::string slog = r.starterLogs();
    const int job = numberAfter(slog, "step " + id + ": pid ");
    const int left = std::atoi(readAll(bg).c_str());
    ASSERT_GT(job, 1);
    ASSERT_GT(left, 1);
    const std::vector<int> starters = r.starterPids();
    ASSERT_EQ(1u, starters.size());
    const std::string starter = std::to_string(starters[0]);
    const std::string group = base + "/" + starter;
    // The starter ran with the freezer root; it sits in the startd's group,
    // and its job and what the job started in its own.
    const size_t f_line = slog.find(" -f\n");
    ASSERT_NE(std::string::npos, f_line) << slog;
    const int f_arg = std::atoi(slog.c_str() + slog.rfind("ARGV ", f_line) + 5);
    EXPECT_NE(std::string::npos, slog.find("ARGV " + std::to_string(f_arg + 1) + " " + root + "\n")) << slog;
    const std::string rel = base.substr(real.mount.size());
    EXPECT_EQ(rel, freezerGroupOf(starters[0]));
    EXPECT_EQ(rel + "/" + starter, freezerGroupOf(job));
    EXPECT_EQ(rel + "/" + starter, freezerGroupOf(left));

    std::ofstream(flag) << "go\n";
    // The starter ends with its job; the cleaning thread kills the rest.
    ASSERT_TRUE(waitUntil([&] { return ended(left); }, 120)) << r.log();
    ASSERT_TRUE(r.logHas("static void Startd::handle_terminated_list(): directory " + group + " was removed, rc = 0.\n",
                         120))
        << r.log();
    EXPECT_FALSE(fs::exists(group));
    EXPECT_NE(std::string::npos, r.log().find("send SIGKILL to task " + std::to_string(left) + "\n")) << r.log();

    // SIGTERM: the startd removes its own group, and the root when nothing
    // else is in it.
    EXPECT_EQ(0, r.node.stop(SIGTERM)) << r.log();
    EXPECT_FALSE(fs::exists(base)) << r.log();
    std::vector<int> others;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec))
        if (e.is_directory()) others.push_back(std::atoi(e.path().filename().c_str()));
    if (others.empty()) {
        EXPECT_FALSE(fs::exists(root)) << r.log();
    }
    fs::remove_all(work);
}

TEST(TrackingRoad, AStarterHasTheTasksOfItsGroupKilled) {
    RealFreezer real;
    if (!real.why.empty()) GTEST_SKIP() << real.why;
    char tmpl[] = "/tmp/qv-track269-XXXXXX";
    const std::string work = mkdtemp(tmpl);
    const std::string script = work + "/script";
    // Each starter waits for the test's cue, asks, and stays.
    std::ofstream(script) << "wait_file " << work << "/cue\nterminate_tasks\n";
    // The steps never end, so the node is killed: its groups are swept
    // after it (declared first, it goes last).
    Sweep sweep;
    Road r("PROCESS_TRACKING = true\n", {"QV_STARTER_SCRIPT=" + script});
    ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
    const std::string base = real.mount + "/Quarv/" + std::to_string(r.node.pid);
    sweep.base = base;

    auto sleeper = [] {
        const pid_t p = fork();
        if (p == 0) {
            for (;;) pause();
        }
        return p;
    };
    const std::string id = "schedd32.61.0";
    ASSERT_EQ(1, startStep(r, id, "", ""));
    ASSERT_TRUE(waitUntil([&] { return r.starterPids().size() == 1; })) << r.log();
    const int starter = r.starterPids()[0];
    const std::string group = base + "/" + std::to_string(starter);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(group + "/tasks"); })) << r.log();
    // A task of the step's group, which the test made.
    const pid_t task = sleeper();
    std::ofstream(group + "/tasks") << task << "\n";

    // A sender that is not the starter names the starter: nothing is killed.
    {
        auto c = PeerConnection::unixPath(r.node.comm() + "/startd_unix_stream", 20);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(TerminateTasksOfGroupTx).to(QV_XactStartd).put([&](QvStream& s) {
            string sid(id.c_str());
            int pid = starter;
            return s.route(sid) && s.route(pid);
        })));
        auto answer = c->readRecord();
        ASSERT_TRUE(answer);
        EXPECT_EQ(0, answer->readInt());
    }
    ASSERT_TRUE(r.logHas("Request for step " + id + " refused: the sender (pid " + std::to_string(getpid()))) << r.log();
    EXPECT_EQ(0, waitpid(task, nullptr, WNOHANG)) << "still running";

    std::ofstream(work + "/cue") << "go\n";
    ASSERT_TRUE(r.starterLogHas("sent terminate_tasks, answer ", 60)) << r.starterLogs() << r.log();
    int st = 0;
    ASSERT_EQ(task, waitpid(task, &st, 0));
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
    // The check after the kill does not wait for the kernel: a task that
    // had not quite gone yet is reported, and the answer is then -1.
    if (r.starterLogs().find("sent terminate_tasks, answer 0\n") == std::string::npos) {
        EXPECT_NE(std::string::npos, r.starterLogs().find("sent terminate_tasks, answer -1\n")) << r.starterLogs();
        EXPECT_NE(std::string::npos, r.log().find("error, task " + std::to_string(task) + " can not be terminated.\n"))
            << r.log();
    }
    EXPECT_NE(std::string::npos,
              r.log().find("Request received from starter (pid = " + std::to_string(starter) +
                           ") to terminate tasks for step " + id + ".\n"))
        << r.log();

    // A second step whose group the test removed before its starter asks.
    fs::remove(work + "/cue");
    const std::string id2 = "schedd32.61.1";
    ASSERT_EQ(1, startStep(r, id2, "", ""));
    ASSERT_TRUE(waitUntil([&] { return r.starterPids().size() == 2; })) << r.log();
    int second = 0;
    for (int p : r.starterPids())
        if (p != starter) second = p;
    const std::string group2 = base + "/" + std::to_string(second);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(group2 + "/tasks"); })) << r.log();
    ASSERT_EQ(0, rmdir(group2.c_str()));
    std::ofstream(work + "/cue") << "go\n";
    ASSERT_TRUE(waitUntil([&] { return Road::count(r.starterLogs(), "sent terminate_tasks, answer ") == 2; }))
        << r.starterLogs();
    EXPECT_NE(std::string::npos, StartdNode::read(r.node.root + "/log/StarterLog." + std::to_string(second))
                                     .find("sent terminate_tasks, answer 0\n"))
        << r.starterLogs();
    EXPECT_TRUE(r.logHas("starter directory " + group2 + " does not exist.\n")) << r.log();
    fs::remove_all(work);
}
