// Quarv_resource_mgr from exec to listening with 10,000 machine stanzas in
// 100 groups, every machine with all four topology indexes: the program
// started as the master starts it, timed until its stream port takes a
// connection, then ended with SIGTERM.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "security/ClusterSecret.h"
#include "util/testing/TestPort.h"

namespace {

// Writes a complete cluster configuration into a temporary directory, starts the daemon binary on
// it and probes its port until a connection succeeds. Node's constructor makes the files, the
// secret and the port number, and spawn and listening then only read root and port. The benchmark
// builds one Node and starts the program from it five times, waiting for each child to end before
// the next one needs the same port.
const char* kAddress = "127.0.0.93";

struct Node {
    std::string root;
    int port = 0;
    Node() {
        char tmpl[] = "/tmp/rmstart-bench-XXXXXX";
        const char* d = mkdtemp(tmpl);
        root = d ? d : "";
        for (const char* sub : {"etc", "log", "spool", "comm"}) std::filesystem::create_directories(root + "/" + sub);
        // Chosen before Quarv_config is written, because the number goes into that file and
        // listening later probes the same one.
        port = qvtest::freePortBelowEphemeral(kAddress);
        std::ostringstream admin;
        admin << "rmstart: type = machine\n  machine_group = frame0\n";
        for (int g = 0; g < 100; ++g) admin << "frame" << g << ": type = machine_group\n";
        // Integer division nests the indexes: machine 4321 goes to frame43 with super_node 43,
        // super_segment 432, shuffle_exchange_segment 216 and sector 86. Each frame thus gets 100
        // of these machines, and frame0 has rmstart as well.
        for (int i = 0; i < 10000; ++i)
            admin << "bnode" << i << ": type = machine\n  machine_group = frame" << i / 100 << "\n  super_node = "
                  << i / 100 << "\n  super_segment = " << i / 10 << "\n  shuffle_exchange_segment = " << i / 20
                  << "\n  sector = " << i / 50 << "\n";
        std::ofstream(root + "/etc/Quarv_admin") << admin.str();
        std::ofstream(root + "/etc/hosts") << kAddress << " rmstart\n";
        std::ofstream(root + "/etc/Quarv_config")
            << "ADMIN_FILE = " << root << "/etc/Quarv_admin\nSPOOL = " << root << "/spool\nLOG = " << root
            << "/log\nCOMM = " << root << "/comm\nRESOURCE_MGR_HOST = rmstart\nRESOURCE_MGR_STREAM_PORT = " << port
            << "\n";
        std::ofstream(root + "/etc/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << root << "/etc/Quarv_config\n";
        ClusterSecret::create((root + "/etc/secret").c_str());
    }
    ~Node() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // Each probe needs a socket of its own, which is closed whether or not the connect worked.
    // Nothing is sent, so the daemon sees a connection that opens and ends.
    bool listening() const {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, kAddress, &a.sin_addr);
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }
    pid_t spawn() const {
        std::vector<std::string> words{QV_RESMGR_BIN, "-f", "-c", root + "/comm", "-C", root + "/log"};
        std::vector<std::string> env{"QV_MASTER_CFG=" + root + "/etc/Quarv.cfg", "QV_HOSTS_FILE=" + root + "/etc/hosts",
                                     "QV_NODE_NAME=rmstart", "QV_CLUSTER_SECRET_FILE=" + root + "/etc/secret",
                                     "PATH=/usr/bin:/bin"};
        // The pointers lead into the strings of words and env, so neither vector may change
        // between here and execve. Both arrays end in a null pointer, as execve requires.
        std::vector<char*> argv, envp;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string err = root + "/log/resd.err";
        const pid_t pid = fork();
        if (pid == 0) {
            // A blocked signal stays blocked across execve. The mask is emptied so that the
            // SIGTERM that ends the run can reach the daemon.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            // The first open truncates the file and the second appends to it, so the log holds
            // both streams of the latest run. Exit status 126 means that a redirection failed, 127
            // that execve did.
            if (!freopen(err.c_str(), "w", stderr) || !freopen(err.c_str(), "a", stdout)) _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        return pid;
    }
};

void BM_ExecToListening(benchmark::State& state) {
    Node node;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const pid_t pid = node.spawn();
        bool up = false;
        int st = 0;
        while (!(up = node.listening())) {
            // A child that has already exited ends the wait at once instead of using up the 60
            // seconds.
            if (waitpid(pid, &st, WNOHANG) == pid) break;
            if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(60)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Read before SIGTERM is sent, so shutdown is not in the figure. The 2 ms sleep between
        // probes limits how finely the start can be timed.
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(s);
        kill(pid, SIGTERM);
        waitpid(pid, &st, 0);
        if (!up) {
            state.SkipWithError("the resource manager did not come to listen");
            break;
        }
        std::error_code ec;
        std::filesystem::remove(node.root + "/spool/keys", ec);
    }
}
BENCHMARK(BM_ExecToListening)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
