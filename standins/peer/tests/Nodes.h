#pragma once
// The nodes of the peer tests, each on its own loopback address with a name
// in a hosts file of the test's own: nodea (a startd the test plays), nodeb
// (the daemon under test), cm (a central manager the test plays) and flood
// (hostile peers).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fwork/HostResolver.h"
#include "net/ChildProgram.h"

class Nodes : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/peer-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        std::ofstream(dir_ + "/hosts") << "127.0.0.2 nodea.test nodea\n"
                                          "127.0.0.3 nodeb.test nodeb\n"
                                          "127.0.0.4 cm.test cm\n"
                                          "127.0.0.5 flood.test flood\n";
        setenv("QV_HOSTS_FILE", (dir_ + "/hosts").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QV_HOSTS_FILE");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The value of the daemon's start-up line that begins with what ("port",
    // "dgram port", ...); empty when the line did not come.
    static std::string announced(ChildProgram& daemon, const std::string& what) {
        std::string line;
        if (!daemon.readLine(line) || line.rfind(what + " ", 0) != 0) return std::string();
        return line.substr(what.size() + 1);
    }

    // Ends the daemon; every line it printed from now on.
    static std::vector<std::string> stop(ChildProgram& daemon) {
        daemon.signal(SIGTERM);
        std::vector<std::string> rest = daemon.restOfOutput();
        EXPECT_TRUE(exitedWith(daemon.wait(), 0)) << daemon.errorOutput();
        return rest;
    }

    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        for (const std::string& l : lines)
            if (l == line) return true;
        return false;
    }

    std::string dir_;
};
