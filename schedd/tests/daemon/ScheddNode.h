#pragma once
// One schedd for the tests that run Quarv_schedd: its configuration and log
// under a temporary root, its own loopback address and free ports, and peers
// playing the central manager (negotiator and collector) and the resource
// manager. The program is started directly and always stopped by the object.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/StreamSecurity.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "util/testing/TestPort.h"

class ScheddNode {
public:
    // The schedd on 127.0.0.61 ("sched61"), the central manager on .62
    // ("cm62"), the resource manager on .63 ("rm63").
    ScheddNode() {
        char tmpl[] = "/tmp/schedd-node-XXXXXX";
        const char* d = mkdtemp(tmpl);
        root = d ? d : "";
        for (const char* sub : {"etc", "log", "spool"}) std::filesystem::create_directories(root + "/" + sub);
        port = freePort();
        status_port = freePort();
        write("etc/hosts", "127.0.0.61 sched61\n127.0.0.62 cm62\n127.0.0.63 rm63\n");
        write("etc/Quarv.cfg", "QuarvUserid = root\nQuarvConfig = " + root + "/etc/Quarv_config\n");
        admin_text = "sched61: type = machine\n  machine_group = frame1\nframe1: type = machine_group\n";
        config_text = "ADMIN_FILE = " + root + "/etc/Quarv_admin\nRELEASEDIR = " + root + "\nSCHEDD_LOG = " +
                      log() + "\nSCHEDD_STREAM_PORT = " + std::to_string(port) +
                      "\nSCHEDD_STATUS_PORT = " + std::to_string(status_port) + "\nSPOOL = " + root + "/spool\n";
    }
    ~ScheddNode() {
        stop(SIGKILL);
        cm.stop();
        rm.stop();
        // A sanitizer's report of a fault in the program fails the test that
        // ran it.
        std::string err = read(root + "/stderr");
        if (err.find("Sanitizer:") != std::string::npos || err.find("runtime error:") != std::string::npos)
            ADD_FAILURE() << err;
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
    ScheddNode(const ScheddNode&) = delete;
    ScheddNode& operator=(const ScheddNode&) = delete;

    // The managers listen and the configuration names them; a port of -1
    // names a port where nothing listens.
    void startManagers(bool with_cm = true, bool with_rm = true) {
        int cm_port = with_cm ? cm.listenTcp("127.0.0.62") : freePort();
        int rm_port = with_rm ? rm.listenTcp("127.0.0.63") : freePort();
        config_text += "CENTRAL_MANAGER_HOST = cm62\nCENTRAL_MANAGER_STREAM_PORT = " + std::to_string(cm_port) +
                       "\nRESOURCE_MGR_HOST = rm63\nRESOURCE_MGR_STREAM_PORT = " + std::to_string(rm_port) + "\n";
    }

    void write(const std::string& rel, const std::string& text) const {
        std::ofstream(root + "/" + rel, std::ios::trunc) << text;
    }
    std::string log() const { return root + "/log/ScheddLog"; }

    void start() {
        write("etc/Quarv_config", config_text);
        write("etc/Quarv_admin", admin_text);
        std::vector<std::string> words{program};
        std::vector<std::string> env{"QV_MASTER_CFG=" + root + "/etc/Quarv.cfg", "QV_HOSTS_FILE=" + root + "/etc/hosts",
                                     "QV_NODE_NAME=sched61", "PATH=/usr/bin:/bin"};
        if (const char* s = getenv(StreamSecurity::SecretFileVariable))
            env.push_back(std::string(StreamSecurity::SecretFileVariable) + "=" + s);
        for (const std::string& e : extra_env) env.push_back(e);
        std::vector<char*> argv, envp;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            FILE* o = std::freopen((root + "/stdout").c_str(), "w", stdout);
            FILE* e = std::freopen((root + "/stderr").c_str(), "w", stderr);
            (void)o;
            (void)e;
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
    }

    // Started and listening on both ports; false when it does not come up.
    // The listeners start after the spool is read, which on a busy disk
    // takes seconds.
    bool startAndWait() {
        start();
        if (!waitFor(log(), "QUARV_SCHEDD STARTING UP")) return false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (listens(port) && listens(status_port)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }

    bool waitFor(const std::string& file, const std::string& text, int seconds = 30) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (read(file).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    // Waits until the log holds text at least n times: a count taken before
    // an action tells its line from the same line of an earlier one.
    bool waitForCount(const std::string& text, int n, int seconds = 30) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (count(text) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    static std::string read(const std::string& file) {
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int count(const std::string& text) const {
        std::string all = read(log());
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }

    int stop(int sig) {
        if (pid <= 0) return -1;
        kill(pid, sig);
        return wait();
    }
    // Exit code, 128 + signal, or -2 after a minute (then killed).
    int wait() {
        if (pid <= 0) return -1;
        int st = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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

    bool listens(int p) const {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        inet_pton(AF_INET, "127.0.0.61", &a.sin_addr);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }

    // The schedd state a machine report (19) carries; none when it does not
    // decode.
    static std::optional<QvMachine::ScheddCounts> countsOf(const Received& r) {
        // The report is one counted block holding the machine as a record of
        // its own.
        std::string blob = r.reader().readString();
        datum d;
        d.dptr = static_cast<char*>(malloc(blob.size() + 1));
        d.dsize = static_cast<int>(blob.size());
        memcpy(d.dptr, blob.data(), blob.size());
        std::optional<QvMachine::ScheddCounts> out;
        {
            QvStream s(&d, XDR_DECODE);
            s.routeFlag(r.route);
            Element* e = nullptr;
            if (Element::route_decode(s, e) && e != nullptr) {
                if (QvMachine* m = dynamic_cast<QvMachine*>(e)) out = m->scheddCounts();
                Element::discard(e);
            }
        }
        free(d.dptr);
        return out;
    }

    std::string root, config_text, admin_text;
    std::vector<std::string> extra_env;
    std::string program = QV_SCHEDD_BIN;
    int port = 0, status_port = 0;
    pid_t pid = -1;
    Peer cm, rm;

private:
    static int freePort() { return qvtest::freePortBelowEphemeral("127.0.0.61"); }
};
