#pragma once
// What the tests of the real programs share: the stand-in's journal read as
// key=value lines, a user of the case's own, and a job of that user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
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
