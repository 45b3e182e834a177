#pragma once
// What the tests of the real programs share: the stand-in's journal read as
// key=value lines, a user of the case's own, and a job of that user; and for
// the roads over one central node and its startds, the waits, the starters
// left and the machines the resource manager forwarded.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "standins/submit/SubmitClient.h"
#include "tests/e2e/E2eCluster.h"
#include "util/testing/RunProgram.h"

// The journal's lines as key=value maps.
inline std::vector<std::map<std::string, std::string>> journal(const std::string& path) {
    std::vector<std::map<std::string, std::string>> out;
    std::istringstream in(E2eCluster::read(path));
    std::string line;
    while (std::getline(in, line)) {
        std::map<std::string, std::string> m;
        std::istringstream words(line);
        std::string w;
        while (words >> w) {
            auto eq = w.find('=');
            if (eq != std::string::npos) m[w.substr(0, eq)] = w.substr(eq + 1);
        }
        out.push_back(m);
    }
    return out;
}

// A user of its own for one case, removed with its group at the end.
struct TestUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    bool made = false;
    TestUser() {
        static int count = 0;
        name = "qve2e" + std::to_string(getpid()) + "x" + std::to_string(++count);
        made = qvtest::runProgram({"useradd", "-M", "-N", "-s", "/bin/sh", name}, true) == 0;
        if (const passwd* pw = made ? getpwnam(name.c_str()) : nullptr) {
            uid = pw->pw_uid;
            gid = pw->pw_gid;
        } else {
            made = false;
        }
    }
    ~TestUser() {
        if (made && qvtest::runProgram({"userdel", name}, true) != 0) ADD_FAILURE() << "userdel " << name;
    }
};

// A job submitted as the test user: its directory is the user's, it writes
// its output there and asks for completion mail.
struct RoadJob {
    SubmitSpec spec;
    std::string home;
    RoadJob(E2eCluster& c, const TestUser& u, const std::string& script, const std::string& args = "") {
        home = c.root() + "/home-" + u.name;
        std::filesystem::create_directories(home);
        EXPECT_EQ(chown(home.c_str(), u.uid, u.gid), 0);
        spec.owner = u.name;
        spec.executables = {script};
        spec.executable = home + "/job.sh";
        spec.arguments = args;
        spec.initialDir = home;
        spec.output = "job.out";
        spec.error = "job.err";
        spec.notification = 4;
        spec.acctingBits = 1;
    }
};

namespace road {

// Until cond holds, looking every 100 ms; cond's value at the bound.
inline bool waitUntil(const std::function<bool()>& cond, int seconds = 180) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
}

// The non-empty items of text between seps.
inline std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, sep);)
        if (!item.empty()) out.push_back(item);
    return out;
}

inline std::string commandLine(pid_t pid) {
    std::string cmd = E2eCluster::read("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    return cmd;
}

// A starter stand-in: its first argument is "Quarv_sta" (a startd's name
// only begins so).
inline bool isStarter(pid_t pid) { return commandLine(pid).find(" Quarv_sta ") != std::string::npos; }

// Node 0 with the central manager stand-in, the schedd and the resource
// manager, then `startds` nodes with a startd each.
inline std::vector<E2eCluster::Roles> centralAndStartds(int startds) {
    std::vector<E2eCluster::Roles> r(static_cast<size_t>(startds) + 1);
    r[0].cm = r[0].schedd = r[0].resmgr = true;
    for (int i = 1; i <= startds; ++i) r[static_cast<size_t>(i)].startd = true;
    return r;
}

// The end of a road: the starters left (of a step stopped, or of a node
// whose startd was killed) are the test's to end; the cluster is kept when
// the case failed.
inline void endRoad(E2eCluster& c) {
    for (pid_t p : c.leftProcesses())
        if (isStarter(p)) kill(p, SIGTERM);
    c.stopAll();
    if (testing::Test::HasFailure()) {
        c.keep();
        ADD_FAILURE() << "kept " << c.root();
    }
}

// Each machine's availability by the last forward (228) the stand-in's
// journal names it in; false when no forward came yet.
inline bool forwardedAvailability(const std::string& journalPath, std::map<std::string, bool>& available) {
    bool forwarded = false;
    for (auto& m : journal(journalPath)) {
        if (m["dir"] != "in" || m["cmd"] != "228") continue;
        forwarded = true;
        for (const std::string& item : split(m["list"], ',')) {
            const std::vector<std::string> f = split(item, ':');
            if (f.size() >= 3) available[f[0]] = f[2] == "1";
        }
    }
    return forwarded;
}

}  // namespace road
