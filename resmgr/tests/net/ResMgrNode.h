#pragma once
// One node of a test cluster for the resource manager: its configuration,
// hosts file, communication and spool directories under a temporary root,
// and the program started on it as the test's own child (no shell). Only
// the pid it started is stopped.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/testing/TestPort.h"

struct ResMgrNode {
    std::string root, address, name;
    int port = 0;         // RESOURCE_MGR_STREAM_PORT
    int master_port = 0;  // MASTER_STREAM_PORT
    std::string config_extra;
    // More lines of the master configuration file (QuarvDB, for example).
    std::string master_extra;
    // The administration file's stanzas; empty: the node alone in frame1.
    std::string admin_text;
    // More of the program's environment ("NAME=value").
    std::vector<std::string> extra_env;
    // More lines of the hosts file ("address name").
    std::string extra_hosts;
    pid_t pid = -1;

    // The node is 127.0.0.<n>, named "rmnode<n>".
    explicit ResMgrNode(int n) : address("127.0.0." + std::to_string(n)), name("rmnode" + std::to_string(n)) {
        char tmpl[] = "/tmp/qv-resmgr-XXXXXX";
        root = mkdtemp(tmpl) ? tmpl : "";
        for (const char* sub : {"etc", "comm", "spool", "log"}) std::filesystem::create_directories(root + "/" + sub);
        port = qvtest::freePortBelowEphemeral(address.c_str());
        do master_port = qvtest::freePortBelowEphemeral(address.c_str());
        while (master_port == port);
    }
    ~ResMgrNode() {
        stop();
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
    ResMgrNode(const ResMgrNode&) = delete;
    ResMgrNode& operator=(const ResMgrNode&) = delete;

    std::string comm() const { return root + "/comm"; }
    std::string hostsFile() const { return root + "/etc/hosts"; }
    std::string masterConfig() const { return root + "/etc/Quarv.cfg"; }
    std::string err() const { return root + "/log/resd.err"; }

    void writeConfiguration() const {
        const std::string etc = root + "/etc";
        std::ofstream(hostsFile(), std::ios::trunc) << address << " " << name << "\n" << extra_hosts;
        std::ofstream(masterConfig(), std::ios::trunc) << "QuarvUserid = root\nQuarvConfig = " << etc << "/Quarv_config\n"
                                                     << master_extra;
        std::ofstream(etc + "/Quarv_config", std::ios::trunc)
            << "ADMIN_FILE = " << etc << "/Quarv_admin\n"
            << "SPOOL = " << root << "/spool\n"
            << "COMM = " << comm() << "\n"
            << "RESOURCE_MGR_HOST = " << name << "\n"
            << "RESOURCE_MGR_STREAM_PORT = " << port << "\n"
            << "MASTER_STREAM_PORT = " << master_port << "\n"
            << config_extra;
        if (!admin_text.empty())
            std::ofstream(etc + "/Quarv_admin", std::ios::trunc) << admin_text;
        else
            std::ofstream(etc + "/Quarv_admin", std::ios::trunc)
                << name << ": type = machine\n  machine_group = frame1\nframe1: type = machine_group\n";
    }

    // The program with the master's command line.
    void start(const std::string& program) {
        writeConfiguration();
        std::vector<std::string> words{program, "-f", "-c", comm(), "-C", root + "/log"};
        std::vector<std::string> env{"QV_MASTER_CFG=" + masterConfig(), "QV_HOSTS_FILE=" + hostsFile(),
                                     "QV_NODE_NAME=" + name, "PATH=/usr/bin:/bin"};
        if (const char* s = std::getenv("QV_CLUSTER_SECRET_FILE")) env.push_back(std::string("QV_CLUSTER_SECRET_FILE=") + s);
        if (const char* c = std::getenv("QV_CATALOG")) env.push_back(std::string("QV_CATALOG=") + c);
        for (const std::string& e : extra_env) env.push_back(e);
        std::vector<char*> argv, envp;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string out = err();
        pid = fork();
        if (pid == 0) {
            // As the master starts it: no signal blocked.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }

    bool listening() const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }

    // Until the program listens; false when it ended or the bound passed.
    bool waitListening(int seconds = 60) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (listening()) return true;
            if (exited()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    int status = -1;
    bool exited() {
        if (pid <= 0) return true;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) != pid) return false;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid = -1;
        return true;
    }
    // The exit code (128 + signal), or -1 when it did not end within the bound.
    int waitExit(int seconds = 60) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (exited()) return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        if (waitExit(30) < 0 && pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    // Whether sig is still pending for the process as a whole (not yet taken
    // by its signal thread).
    bool signalPending(int sig) const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("ShdPnd:", 0) == 0) {
                const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
                return (mask >> (sig - 1)) & 1ULL;
            }
        return false;
    }

    static std::string read(const std::string& file) {
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};
