#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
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

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "job/StatusFile.h"
#include "standins/peer/PeerConnection.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One node's directories under a short temporary root (a Unix socket path
// holds about 108 bytes), its configuration, and the stand-in runs.
class StarterNode : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvst_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        for (const char* d : {"c", "x", "log"}) fs::create_directories(root + "/" + d);
        write("Quarv.cfg", "QuarvUserid = root\nQuarvConfig = " + root + "/Quarv_config\n");
        write("Quarv_config", "ADMIN_FILE = " + root + "/Quarv_admin\nEXECUTE_DIR = " + root +
                                  "/x\nSTARTER_LOG = " + root + "/log/StarterLog\n");
        write("Quarv_admin", "");
    }
    void TearDown() override {
        for (pid_t p : running) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        fs::remove_all(root);
    }
    void write(const std::string& rel, const std::string& text) { std::ofstream(root + "/" + rel) << text; }
    std::string comm() const { return root + "/c"; }
    std::string piece(pid_t p) const { return root + "/log/StarterLog." + std::to_string(p); }

    // Runs the stand-in with these words after the program path.
    pid_t run(const std::vector<std::string>& args, const std::vector<std::string>& more_env = {}) {
        std::vector<std::string> words{QV_STARTER_PROGRAM};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<std::string> env{"QV_MASTER_CFG=" + root + "/Quarv.cfg", "PATH=/usr/bin:/bin"};
        env.insert(env.end(), more_env.begin(), more_env.end());
        std::vector<char*> argv, envp;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t p = fork();
        if (p == 0) {
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        running.push_back(p);
        return p;
    }
    // The stand-in's exit code, or 128 + the signal that ended it.
    int reap(pid_t p) {
        int st = 0;
        waitpid(p, &st, 0);
        std::erase(running, p);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    bool waitFor(const std::string& file, const std::string& text) {
        for (int i = 0; i < 600; ++i) {
            if (slurp(file).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::vector<std::string> loggedArgv(pid_t p) {
        std::vector<std::string> out;
        std::istringstream in(slurp(piece(p)));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("ARGV ", 0) == 0) out.push_back(line.substr(line.find(' ', 5) + 1));
        return out;
    }
    std::string sock(pid_t p, const char* kind) const {
        return comm() + "/." + std::to_string(p) + "_" + kind + "_sun";
    }
    // Opens a connection and sends one record that starts with cmd.
    bool sendCommand(const std::string& path, int cmd) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(fd);
            return false;
        }
        uint32_t rec[3] = {htonl(0x80000008u), htonl(static_cast<uint32_t>(cmd)), 0};
        bool ok = ::write(fd, rec, sizeof rec) == static_cast<ssize_t>(sizeof rec);
        char c;
        (void)!read(fd, &c, 1);  // the stand-in closes
        close(fd);
        return ok;
    }

    // Passes one end of a socket pair with cmd, as the startd does; the line
    // the stand-in wrote through it.
    std::string passDescriptor(const std::string& path, int cmd) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "";
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        std::string line;
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::write(fd, &cmd, sizeof cmd) == static_cast<ssize_t>(sizeof cmd)) {
            char data[2] = {0, 0};
            iovec iov{data, sizeof data};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = CMSG_LEN(sizeof(int));
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(c), &pair[1], sizeof(int));
            if (sendmsg(fd, &msg, 0) == 2) {
                close(pair[1]);
                pair[1] = -1;
                char buf[256];
                ssize_t n;
                while ((n = read(pair[0], buf, sizeof buf)) > 0) line.append(buf, static_cast<size_t>(n));
            }
        }
        close(fd);
        close(pair[0]);
        if (pair[1] >= 0) close(pair[1]);
        return line;
    }

    std::string root;
    std::vector<pid_t> running;
};

TEST_F(StarterNode, TheThreeFormsAreTakenAndLoggedElementByElement) {
    struct Case {
        std::vector<std::string> args;
        const char* form;
    };
    const std::string c = comm();
    const Case cases[] = {
        {{"Quarv_sta", "-p", "239", "-s", "h.1.0", "-c", c}, "step"},
        {{"Quarv_sta", "-p", "239", "-s", "h.1.0", "-c", c, "-C", "/sdir", "-f", "/fz/Quarv"}, "step"},
        {{"Quarv_sta", "-p", "239", "-c", c, "-f", "/fz/Quarv"}, "prestarted"},
        {{"Quarv_sta", "-r", "-p", "239", "-s", "h.1.0", "-c", c, "-C", "/sdir"}, "recovery"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.form);
        pid_t p = run(k.args, {"MP_CHECKPOINT=yes"});
        ASSERT_TRUE(waitFor(piece(p), "listening on"));
        std::vector<std::string> want{QV_STARTER_PROGRAM};
        want.insert(want.end(), k.args.begin(), k.args.end());
        EXPECT_EQ(want, loggedArgv(p));
        EXPECT_NE(std::string::npos, slurp(piece(p)).find(std::string("form ") + k.form));
        EXPECT_NE(std::string::npos, slurp(piece(p)).find("MP_CHECKPOINT=yes"));
        EXPECT_TRUE(fs::exists(sock(p, "startd")));
        EXPECT_TRUE(fs::exists(sock(p, "pos")));
        kill(p, SIGTERM);
        EXPECT_EQ(0, reap(p));
        // Ended on its own terms: both sockets gone.
        EXPECT_FALSE(fs::exists(sock(p, "startd")));
        EXPECT_FALSE(fs::exists(sock(p, "pos")));
    }
    pid_t p = run({"Quarv_sta", "-p", "239", "-c", c});
    ASSERT_TRUE(waitFor(piece(p), "listening on"));
    EXPECT_NE(std::string::npos, slurp(piece(p)).find("MP_CHECKPOINT not set"));
    kill(p, SIGINT);
    EXPECT_EQ(0, reap(p));
}

TEST_F(StarterNode, OtherCommandLinesAreRefused) {
    const std::string c = comm();
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"Quarv_starter", "-p", "239", "-c", c},
        {"Quarv_sta", "-p", "238", "-c", c},
        {"Quarv_sta", "-r", "-p", "239", "-c", c},  // recovery needs a step
        {"Quarv_sta", "-p", "239", "-s", "h.1.0"},
        {"Quarv_sta", "-p", "239", "-c", c, "-f", "/fz", "-C", "/sdir"},  // out of order
        {"Quarv_sta", "-p", "239", "-c", c, "extra"},
        {"Quarv_sta", "-p", "239", "-s", "-c", c},
    };
    for (const auto& args : bad) {
        pid_t p = run(args);
        EXPECT_EQ(2, reap(p));
    }
    EXPECT_TRUE(fs::is_empty(comm()));
}

TEST_F(StarterNode, ConnectionsAreRecordedAndSignalsLogged) {
    pid_t p = run({"Quarv_sta", "-p", "239", "-c", comm()});
    ASSERT_TRUE(waitFor(piece(p), "listening on"));
    // The startd's socket speaks as the framework does.
    {
        auto c = PeerConnection::unixPath(sock(p, "startd"));
        ASSERT_TRUE(c);
        EXPECT_TRUE(c->send(Outgoing(PingCmd).from(QV_XactStartd).to(QV_XactStarter)));
        c->endOfTransmission();
    }
    EXPECT_EQ(passDescriptor(sock(p, "pos"), 76), "starter " + std::to_string(p) + ": command 76 for step (none)\n");
    EXPECT_TRUE(waitFor(piece(p), "connection on startd socket: command 75"));
    EXPECT_TRUE(waitFor(piece(p), "connection on pos socket: command 76"));
    for (int sig : {SIGHUP, SIGUSR1, SIGCONT}) {
        kill(p, sig);
        ASSERT_TRUE(waitFor(piece(p), "SIGNAL " + std::to_string(sig) + " "));
    }
    EXPECT_EQ(0, kill(p, 0));  // still running
    kill(p, SIGUSR2);
    EXPECT_EQ(0, reap(p));
    for (int sig : {SIGQUIT, SIGTSTP}) {
        pid_t q = run({"Quarv_sta", "-p", "239", "-c", comm()});
        ASSERT_TRUE(waitFor(piece(q), "listening on"));
        kill(q, sig);
        EXPECT_EQ(0, reap(q));
        EXPECT_NE(std::string::npos, slurp(piece(q)).find("SIGNAL " + std::to_string(sig) + " "));
    }
}

TEST_F(StarterNode, StepFormsWriteTheirRecordsIntoTheStatusFile) {
    StatusFile f(string("h.1.0"), string((root + "/x").c_str()));
    ASSERT_EQ(0, f.create());
    pid_t p = run({"Quarv_sta", "-r", "-p", "239", "-s", "h.1.0", "-c", comm()});
    ASSERT_TRUE(waitFor(piece(p), "listening on"));
    // Written at the start, before it listens.
    for (auto key : {StatusFile::CHECKPOINTING, StatusFile::CKPT_START_TIME, StatusFile::CKPT_END_TIME,
                     StatusFile::CKPT_RETURN_CODE}) {
        int v = -1;
        EXPECT_EQ(0, f.restore(key, v)) << key;
        EXPECT_EQ(0, v);
    }
    rusage64 u{};
    EXPECT_EQ(StatusFile::STATUS_FILE_NONE, f.restore(StatusFile::STARTER_USAGE, u));
    kill(p, SIGTERM);
    EXPECT_EQ(0, reap(p));
    EXPECT_EQ(0, f.restore(StatusFile::ACCUM_USAGE, u));
    EXPECT_EQ(0, f.restore(StatusFile::STARTER_USAGE, u));
    EXPECT_GT(u.ru_maxrss, 0);
}

TEST_F(StarterNode, TheScriptChoosesTheEnd) {
    struct Case {
        const char* script;
        int end;  // exit code, or 128 + signal
        bool sockets_left;
    };
    const Case cases[] = {
        {"exit 3 50\n", 3, false},
        {"# a comment\nexit 0\n", 0, false},
        {"signal 9 20\n", 128 + SIGKILL, true},
        {"signal 6\n", 128 + SIGABRT, true},
        {"rm -rf /\nexit 4\n", 4, false},  // a command is only an unknown word
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.script);
        write("script", k.script);
        pid_t p = run({"Quarv_sta", "-p", "239", "-c", comm()}, {"QV_STARTER_SCRIPT=" + root + "/script"});
        EXPECT_EQ(k.end, reap(p));
        EXPECT_EQ(k.sockets_left, fs::exists(sock(p, "startd")));
        EXPECT_EQ(k.sockets_left, fs::exists(sock(p, "pos")));
        fs::remove(sock(p, "startd"));
        fs::remove(sock(p, "pos"));
    }
    EXPECT_TRUE(fs::exists(root + "/Quarv_config"));

    write("script", "ignore TERM\n");
    pid_t p = run({"Quarv_sta", "-p", "239", "-c", comm()}, {"QV_STARTER_SCRIPT=" + root + "/script"});
    ASSERT_TRUE(waitFor(piece(p), "listening on"));
    kill(p, SIGTERM);
    ASSERT_TRUE(waitFor(piece(p), "SIGTERM ignored"));
    EXPECT_EQ(0, kill(p, 0));
    kill(p, SIGKILL);
    EXPECT_EQ(128 + SIGKILL, reap(p));
}

TEST_F(StarterNode, TheScriptPicksTheAnswersOnTheStartdSocket) {
    // A rejection (237, with its text) and a ping (75) on one connection.
    auto exchange = [&](pid_t p, int first_answers) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, sock(p, "startd").c_str(), sizeof sa.sun_path - 1);
        std::vector<int> got;
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(fd);
            return got;
        }
        const uint32_t reject[] = {htonl(0x80000018u), htonl(237), htonl(237), htonl(238), 0, htonl(4),
                                   htonl(0x6e3a2078u)};  // "n: x"
        const uint32_t ping[] = {htonl(0x80000010u), htonl(75), htonl(75), htonl(238), 0};
        if (::write(fd, reject, sizeof reject) != static_cast<ssize_t>(sizeof reject)) return got;
        for (int i = 0; i < 2; ++i) {
            uint32_t b[2];
            if (i == 1 && ::write(fd, ping, sizeof ping) != static_cast<ssize_t>(sizeof ping)) break;
            if (i >= first_answers) break;
            size_t n = 0;
            while (n < sizeof b) {
                ssize_t r = read(fd, reinterpret_cast<char*>(b) + n, sizeof b - n);
                if (r <= 0) break;
                n += static_cast<size_t>(r);
            }
            if (n < sizeof b) break;
            got.push_back(static_cast<int>(ntohl(b[1])));
        }
        close(fd);
        return got;
    };
    write("script", "answer 237 7\nanswer 75 -2\nanswer 64 1\nanswer 75 sometimes\n");
    pid_t p = run({"Quarv_sta", "-p", "239", "-c", comm()}, {"QV_STARTER_SCRIPT=" + root + "/script"});
    ASSERT_TRUE(waitFor(piece(p), "listening on"));
    EXPECT_EQ(exchange(p, 2), (std::vector<int>{7, -2}));
    EXPECT_TRUE(waitFor(piece(p), "reject message: n: x\n"));
    // Only the answers it knows are taken from the script.
    EXPECT_NE(std::string::npos, slurp(piece(p)).find("script line ignored: answer 64 1\n"));
    EXPECT_NE(std::string::npos, slurp(piece(p)).find("script line ignored: answer 75 sometimes\n"));
    kill(p, SIGTERM);
    EXPECT_EQ(0, reap(p));

    write("script", "answer 237 close\n");
    p = run({"Quarv_sta", "-p", "239", "-c", comm()}, {"QV_STARTER_SCRIPT=" + root + "/script"});
    ASSERT_TRUE(waitFor(piece(p), "listening on"));
    EXPECT_TRUE(exchange(p, 1).empty());
    EXPECT_TRUE(waitFor(piece(p), "closing instead of answering 237"));
    kill(p, SIGTERM);
    EXPECT_EQ(0, reap(p));
}

TEST_F(StarterNode, ASocketPathThatDoesNotFitIsRefused) {
    std::string deep = comm();
    while (deep.size() < 120) deep += "/dddddddddd";
    fs::create_directories(deep);
    pid_t p = run({"Quarv_sta", "-p", "239", "-c", deep});
    EXPECT_EQ(1, reap(p));
    EXPECT_NE(std::string::npos, slurp(piece(p)).find("does not fit a Unix socket address"));
    EXPECT_TRUE(fs::is_empty(deep));
}

}  // namespace
