/*
 * Builds a throwaway cluster under /tmp for each test and runs the command against it as a child
 * process. SetUp picks the ports, writes the configuration files and exports their paths, and only
 * then can startDaemon or run be called, since both depend on those files. The daemon child is
 * held by two pipes, one that reports it is up and one whose closing ends it. TearDown ends the
 * daemon before it deletes the directory, because the daemon's log lies there.
 */
#pragma once
// The fixture of qvrq's program tests: a configuration naming the resource
// manager on 127.0.0.71 and a startd node on 127.0.0.72 (names through the
// test's hosts file), the built qvrq run as a child, and the resource
// manager's daemon code (resmgr_query_daemon) with a scenario's jobs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "configurator/tests/ProgramRun.h"
#include "util/testing/TestPort.h"

namespace qvrqtest {

constexpr const char* RmAddress = "127.0.0.71";
constexpr const char* RmNode = "rmqi71";
constexpr const char* StartdAddress = "127.0.0.72";
constexpr const char* StartdNode = "qi-a1";
constexpr const char* SecondStartdAddress = "127.0.0.73";
constexpr const char* SecondStartdNode = "qi-a2";

const std::string Usage =
    "Usage: qvrq [ -? ] [ -H ] [ -v ] [ -W ] [ -l ] [ -m ] [ -w ] [ -j joblist | joblist ] [ -u userlist ] [ -h "
    "hostlist ] [ -f category_list ] [ -r category_list ] [ -S <total | user | group | class> ]\n";

// The resource manager's daemon code as a child: up once it wrote "u"; it
// ends when its standard input closes.
class QueryDaemon {
public:
    bool start(int port, const std::string& comm, const std::string& scenario, const std::string& log) {
        int up[2], ctl[2];
        // Close-on-exec keeps the child from inheriting ctl[1]; if it held that end itself,
        // closing ctl_ in stop() would never give it end of file. The dup2 actions below make the
        // copies on 0 and 1 that survive the exec.
        if (pipe2(up, O_CLOEXEC) != 0 || pipe2(ctl, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, ctl[0], 0);
        posix_spawn_file_actions_adddup2(&fa, up[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> words{QV_QUERY_DAEMON_BIN, std::to_string(port), comm, scenario};
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // The parent drops its copy of the write end so that a child dying early shows as end of
        // file: read then returns 0 and start fails at once instead of waiting out the 30 s.
        close(up[1]);
        close(ctl[0]);
        ctl_ = ctl[1];
        char c = 0;
        pollfd p{up[0], POLLIN, 0};
        const bool ok = rc == 0 && poll(&p, 1, 30000) == 1 && read(up[0], &c, 1) == 1 && c == 'u';
        close(up[0]);
        // After a failed spawn pid_ has no defined value, so it is reset before stop() could wait
        // on it.
        if (rc != 0) pid_ = -1;
        if (!ok) stop();
        return ok;
    }
    // The control pipe is closed first, since waitpid has no time limit and the child ends only on
    // that end of file. Both members go back to -1, so a second call, such as the destructor's
    // after TearDown, does nothing.
    void stop() {
        if (ctl_ >= 0) close(ctl_);
        ctl_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    ~QueryDaemon() { stop(); }

private:
    pid_t pid_ = -1;
    int ctl_ = -1;
};

class QvrqProgram : public testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/qvrq-prog-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        root_ = t;
        // mkdtemp makes the directory with mode 0700; a command run as another user must be able
        // to read the configuration in it.
        ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
        std::filesystem::create_directories(root_ + "/comm");
        rm_port_ = qvtest::freePortBelowEphemeral(RmAddress);
        // Both startd nodes use this one port and differ only by address.
        startd_port_ = qvtest::freePortBelowEphemeral(StartdAddress);
        write("hosts", std::string(RmAddress) + " " + RmNode + "\n127.0.0.1 qiclient\n" + StartdAddress + " " +
                           StartdNode + "\n" + SecondStartdAddress + " " + SecondStartdNode + "\n");
        write("Quarv.cfg", "QuarvUserid = root\nQuarvConfig = " + root_ + "/Quarv_config\n");
        write("Quarv_admin",
              "qi-g1: type = machine_group\nqi-a1: type = machine\n  machine_group = qi-g1\n  schedd_runs_here = "
              "true\nqi-a2: type = machine\n  machine_group = qi-g1\n");
        configure();
        setenv("QV_HOSTS_FILE", (root_ + "/hosts").c_str(), 1);
        setenv("QV_MASTER_CFG", (root_ + "/Quarv.cfg").c_str(), 1);
    }
    void TearDown() override {
        daemon_.stop();
        unsetenv("QV_MASTER_CFG");
        unsetenv("QV_HOSTS_FILE");
        std::filesystem::remove_all(root_);
    }

    // The configuration: the resource manager and the startds' port, the
    // enforcement switch on, the interface's time-out of 2 s, and more.
    void configure(const std::string& extra = "", bool with_resmgr = true) {
        std::string text = "ADMIN_FILE = " + root_ + "/Quarv_admin\nCOMM = " + root_ + "/comm\n";
        if (with_resmgr) {
            text += "RESOURCE_MGR_HOST = ";
            text += RmNode;
            text += "\nRESOURCE_MGR_STREAM_PORT = " + std::to_string(rm_port_) + "\n";
        }
        text += "STARTD_STREAM_PORT = " + std::to_string(startd_port_) + "\n";
        text += "ENFORCE_RESOURCE_USAGE = ConsumableCpus\nAPI_QUERY_TIMEOUT = 2\n";
        text += extra;
        write("Quarv_config", text);
    }
    void write(const std::string& name, const std::string& text) {
        const std::string path = root_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before a child reads it.
        std::ofstream(path, std::ios::trunc) << text;
        chmod(path.c_str(), 0644);
    }
    void startDaemon(const std::string& scenario) {
        ASSERT_TRUE(daemon_.start(rm_port_, root_ + "/comm", scenario, root_ + "/daemon.log"))
            << cfgtest::readFile(root_ + "/daemon.log");
    }
    cfgtest::Result run(const std::vector<std::string>& args) {
        std::vector<std::string> words{QV_QVRQ_BIN};
        words.insert(words.end(), args.begin(), args.end());
        return cfgtest::runAs(0, words, {}, root_);
    }
    static std::string shown(const std::vector<std::string>& args) {
        std::string s;
        for (const std::string& a : args) s += "[" + a + "]";
        return s;
    }

    std::string root_;
    int rm_port_ = 0;
    int startd_port_ = 0;
    QueryDaemon daemon_;
};

}  // namespace qvrqtest
