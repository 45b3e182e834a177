#pragma once
// The real qvrstatus program against the resource manager's query daemon
// program on loopback: the test writes the configuration, starts the daemon
// when it needs one, runs the command and reads what it printed (standard
// output and standard error in order) and its exit code.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "resmgr/tests/frame/QueryDaemonChild.h"
#include "resmgr/tests/frame/QueryInterfaceKit.h"
#include "util/testing/TestPort.h"

extern char** environ;

namespace qvrstatustest {

struct Outcome {
    int rc = -1;
    std::string out;
};

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvrstatus-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
        std::filesystem::create_directories(root_ + "/comm");
        ASSERT_EQ(chmod((root_ + "/comm").c_str(), 0755), 0);
        port_ = qvtest::freePortBelowEphemeral(qikit::DaemonAddress);
        write("hosts", std::string(qikit::DaemonAddress) + " " + qikit::DaemonNode + "\n127.0.0.1 " +
                           qikit::ClientNode + "\n");
        write("Quarv.cfg", "QuarvUserid = root\nQuarvConfig = " + root_ + "/Quarv_config\n");
        configure(std::string("RESOURCE_MGR_HOST = ") + qikit::DaemonNode + "\n", qikit::admin());
        setenv("QV_HOSTS_FILE", (root_ + "/hosts").c_str(), 1);
        setenv("QV_MASTER_CFG", (root_ + "/Quarv.cfg").c_str(), 1);
    }
    void TearDown() override {
        daemon_.stop();
        unsetenv("QV_MASTER_CFG");
        std::filesystem::remove_all(root_);
    }

    void write(const std::string& name, const std::string& text) {
        const std::string path = root_ + "/" + name;
        std::ofstream(path, std::ios::trunc) << text;
        chmod(path.c_str(), 0644);
    }
    // The configuration file (its resource manager lines) and the admin file.
    void configure(const std::string& resmgr, const std::string& admin) {
        write("Quarv_config", "ADMIN_FILE = " + root_ + "/Quarv_admin\nCOMM = " + root_ + "/comm\n" + resmgr +
                                  "RESOURCE_MGR_STREAM_PORT = " + std::to_string(port_) + "\n");
        write("Quarv_admin", admin);
    }

    void startDaemon(const std::string& scenario = "jobs") {
        ASSERT_TRUE(daemon_.start(QV_QUERY_DAEMON_BIN, port_, root_ + "/comm", scenario, {}, root_ + "/daemon.log"))
            << read(root_ + "/daemon.log");
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Runs qvrstatus with the words and waits for it to end.
    Outcome run(const std::vector<std::string>& words, const std::vector<std::string>& env = {}) {
        std::vector<std::string> all{QV_QVRSTATUS_BIN};
        for (const std::string& w : words) all.push_back(w);
        std::vector<char*> argv;
        for (std::string& w : all) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> envText;
        for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
        for (const std::string& e : env) envText.push_back(e);
        std::vector<char*> envp;
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);

        const std::string outPath = root_ + "/out";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        Outcome r;
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return r;
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.rc = WEXITSTATUS(status);
        r.out = read(outPath);
        return r;
    }

    std::string root_;
    int port_ = 0;
    qikit::DaemonChild daemon_;
};

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The usage line of the program.
constexpr const char* UsageLine =
    "qvrstatus: Usage: qvrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-e] [-f category_list] [-r "
    "category_list] [-h hostlist | hostlist] [-L {cluster | machine_group | machine}]\n";

}  // namespace qvrstatustest
