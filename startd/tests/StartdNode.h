#pragma once
// One simulated node for the tests that run Quarv_startd: its configuration,
// log and communication directories under a temporary root, its own
// loopback address and a free port. The program is started directly (no
// shell) and always stopped by the object.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "security/ClusterSecret.h"
#include "util/testing/TestPort.h"

class StartdNode {
public:
    explicit StartdNode(int n = 23) : address("127.0.0." + std::to_string(n)), name("node" + std::to_string(n)) {
        char tmpl[] = "/tmp/startd-node-XXXXXX";
        const char* d = mkdtemp(tmpl);
        root = d ? d : "";
        for (const char* sub : {"etc", "log", "comm", "spool", "execute"})
            std::filesystem::create_directories(root + "/" + sub);
        port = freePort();
        write("etc/hosts", address + " " + name + "\n127.0.0.24 rm24\n");
        write("etc/Quarv.cfg", "QuarvUserid = root\nQuarvConfig = " + root + "/etc/Quarv_config\n");
        config_text = "ADMIN_FILE = " + root + "/etc/Quarv_admin\n" + "STARTER = /bin/true\n" +
                      "RELEASEDIR = " + root + "\n" + "STARTD_LOG = " + log() + "\n" +
                      "STARTD_STREAM_PORT = " + std::to_string(port) + "\n";
        admin_text = name + ": type = machine\n  machine_group = frame1\nframe1: type = machine_group\n";
        ClusterSecret::create((root + "/etc/secret").c_str());
    }
    ~StartdNode() {
        stop(SIGKILL);
        if (manager_pid > 0) {
            kill(manager_pid, SIGKILL);
            waitpid(manager_pid, nullptr, 0);
        }
        // A sanitizer's report from the program fails the test that ran it.
        const std::string err = read(root + "/stderr");
        if (err.find("Sanitizer:") != std::string::npos || err.find("runtime error:") != std::string::npos)
            ADD_FAILURE() << err;
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
    StartdNode(const StartdNode&) = delete;
    StartdNode& operator=(const StartdNode&) = delete;

    void write(const std::string& rel, const std::string& text) const {
        std::ofstream(root + "/" + rel, std::ios::trunc) << text;
    }
    std::string log() const { return root + "/log/StartdLog"; }
    std::string comm() const { return root + "/comm"; }

    // Starts the program with these arguments after the program name; its
    // standard output and error go to files under the root.
    void start(const std::vector<std::string>& args) {
        write("etc/Quarv_config", config_text);
        write("etc/Quarv_admin", admin_text);
        std::vector<std::string> words{QV_STARTD_BIN};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<std::string> env{"QV_MASTER_CFG=" + root + "/etc/Quarv.cfg", "QV_HOSTS_FILE=" + root + "/etc/hosts",
                                     "QV_NODE_NAME=" + name, "QV_CLUSTER_SECRET_FILE=" + root + "/etc/secret",
                                     "PATH=/usr/bin:/bin"};
        if (const char* cat = std::getenv("QV_CATALOG")) env.push_back(std::string("QV_CATALOG=") + cat);
        for (const std::string& e : extra_env) env.push_back(e);
        std::vector<char*> argv, envp;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid = spawn(argv, envp, root + "/stdout", root + "/stderr");
    }

    // Starts the fake resource manager on 127.0.0.24 ("rm24"), which the
    // node's configuration then names; false when it does not come up.
    bool startManager(int ack_after = 0, int energy_code = -1) {
        std::vector<std::string> words{QV_FAKE_MANAGER, "-p", "0", "-n", "rm24", "-h", name, "-s",
                                       std::to_string(port), "-a", std::to_string(ack_after), "-e",
                                       std::to_string(energy_code)};
        std::vector<std::string> env{"QV_HOSTS_FILE=" + root + "/etc/hosts",
                                     "QV_CLUSTER_SECRET_FILE=" + root + "/etc/secret"};
        std::vector<char*> argv, envp;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        manager_pid = spawn(argv, envp, manager(), root + "/manager.err");
        // Its start is slow on a loaded machine (and under the sanitizers).
        if (!waitFor(manager(), "port ", 120)) return false;
        std::string text = read(manager());
        int mport = std::atoi(text.c_str() + text.find("port ") + 5);
        config_text += "RESOURCE_MGR_HOST = rm24\nRESOURCE_MGR_STREAM_PORT = " + std::to_string(mport) + "\n";
        return mport > 0;
    }
    std::string manager() const { return root + "/manager.out"; }

    // Waits until text appears in the file (bounded; false when it never does).
    bool waitFor(const std::string& file, const std::string& text, int seconds = 30) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (read(file).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    static std::string read(const std::string& file) {
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Sends sig and reaps the program: its exit code, or 128 + the signal
    // that ended it; -1 when it is not running.
    int stop(int sig, int seconds = 60) {
        if (pid <= 0) return -1;
        kill(pid, sig);
        return wait(seconds);
    }
    // A program that does not end within the seconds (a minute) is killed: -2.
    int wait(int seconds = 60) {
        if (pid <= 0) return -1;
        int st = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (waitpid(pid, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                pid = -1;
                return -2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    // Starts the program as the child of a process that exits at once, so
    // that it is re-parented; the caller cannot reap it.
    pid_t startOrphan(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) return -1;
        pid_t middle = fork();
        if (middle == 0) {
            close(fds[0]);
            start(args);
            pid_t p = pid;
            ssize_t w = ::write(fds[1], &p, sizeof p);
            _exit(w == sizeof p ? 0 : 1);
        }
        close(fds[1]);
        pid_t orphan = -1;
        if (::read(fds[0], &orphan, sizeof orphan) != sizeof orphan) orphan = -1;
        close(fds[0]);
        waitpid(middle, nullptr, 0);
        return orphan;
    }

    // Connects to the node's stream port: true when something listens.
    // The Unix stream socket takes connections (its file exists from the
    // bind on, before the listen).
    bool unixStreamListens() const {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = comm() + "/startd_unix_stream";
        if (path.size() >= sizeof a.sun_path) {
            close(fd);
            return false;
        }
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }
    bool streamPortListens() const {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }

    std::string root, address, name, config_text, admin_text;
    std::vector<std::string> extra_env;
    int port = 0;
    pid_t pid = -1;
    pid_t manager_pid = -1;

private:
    static pid_t spawn(std::vector<char*>& argv, std::vector<char*>& envp, const std::string& out,
                       const std::string& err) {
        pid_t p = fork();
        if (p == 0) {
            FILE* o = std::freopen(out.c_str(), "w", stdout);
            FILE* e = std::freopen(err.c_str(), "w", stderr);
            (void)o;
            (void)e;
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        return p;
    }

    int freePort() const { return qvtest::freePortBelowEphemeral(address.c_str()); }
};
