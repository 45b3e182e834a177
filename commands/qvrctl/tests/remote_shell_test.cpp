// The remote-shell stand-in with the words qvrctl sends it: a word holding
// blanks and quotes arrives at the far side's shell as one word, the exit
// status comes back, and only hosts of the hosts file are reached.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/qvrctl/ChildRun.h"
#include "configurator/tests/ProgramRun.h"

namespace {

struct Shell : ::testing::Test {
    std::string dir;
    void SetUp() override {
        char t[] = "/tmp/qvrsh-test-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        std::ofstream(dir + "/hosts") << "127.0.0.1 node1\n127.0.0.2 node2 # the second\n";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // The child takes this process's environment first: the variables are
    // set here for the run.
    cfgtest::Result rsh(const std::vector<std::string>& words, const std::string& map = "") {
        std::vector<std::string> argv{QV_QVRSH};
        argv.insert(argv.end(), words.begin(), words.end());
        const char* hosts = std::getenv("QV_HOSTS_FILE");
        const std::string saved = hosts ? hosts : "";
        setenv("QV_HOSTS_FILE", (dir + "/hosts").c_str(), 1);
        setenv("QV_RSH_NODES", map.c_str(), 1);
        cfgtest::Result r = cfgtest::runAs(0, argv, {}, dir);
        unsetenv("QV_RSH_NODES");
        if (hosts)
            setenv("QV_HOSTS_FILE", saved.c_str(), 1);
        else
            unsetenv("QV_HOSTS_FILE");
        return r;
    }
};

TEST_F(Shell, QuotedWordsArriveWholeAndTheStatusComesBack) {
    const std::string odd = "a b'c \"d\" $(touch x); e";
    cfgtest::Result r = rsh({"node2", "-n", qvrctl::shellQuote("printf"), qvrctl::shellQuote("%s|"),
                             qvrctl::shellQuote(odd), "\"$QV_NODE_NAME\""});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, odd + "|node2|");
    EXPECT_FALSE(std::filesystem::exists(dir + "/x"));

    r = rsh({"node1", "-n", "exit", "7"});
    EXPECT_EQ(r.rc, 7);
}

TEST_F(Shell, OnlyHostsOfTheHostsFileAndATrustedMap) {
    for (const char* host : {"node3", "node2; touch x", "the", "127.0.0.2"}) {
        SCOPED_TRACE(host);
        const cfgtest::Result r = rsh({host, "-n", "touch", dir + "/ran"});
        EXPECT_EQ(r.rc, 1);
        EXPECT_NE(r.err.find("unknown host"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/ran"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/x"));

    // A map of the nodes' holders that others may write is not followed.
    const std::string map = dir + "/map";
    std::ofstream(map) << "node2 1\n";
    chmod(map.c_str(), 0666);
    const cfgtest::Result r = rsh({"node2", "-n", "touch", dir + "/ran"}, map);
    EXPECT_EQ(r.rc, 1);
    EXPECT_FALSE(std::filesystem::exists(dir + "/ran"));
}

}  // namespace
