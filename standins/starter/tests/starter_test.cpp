#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fwork/AllCommands.h"
#include "fwork/NetFile.h"
#include "fwork/RouteDaemon.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/QvLimit.h"
#include "job/Status.h"
#include "job/StatusFile.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"

namespace fs = std::filesystem;

namespace {

// A file that is missing or empty gives an empty string, so pollers may call this before the child
// has created the file. It reads to the end of the stream and never asks for a size, which also
// suits /proc files.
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
    // The configuration is a chain: run names Quarv.cfg in the child's environment, that file
    // names Quarv_config, and that one names the empty Quarv_admin. The directories must exist
    // before the child starts: c holds the sockets, x the steps' working files and log the logs.
    void SetUp() override {
        char tmpl[] = "/tmp/qvst_XXXXXX";
        // mkdtemp replaces the X's in place, so the template has to be a writable array. It makes
        // the directory with mode 0700, which is why userDir has to open it up before another
        // user's job can reach anything below.
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        for (const char* d : {"c", "x", "log"}) fs::create_directories(root + "/" + d);
        write("Quarv.cfg", "QuarvUserid = root\nQuarvConfig = " + root + "/Quarv_config\n");
        write("Quarv_config", "ADMIN_FILE = " + root + "/Quarv_admin\nEXECUTE_DIR = " + root +
                                  "/x\nSTARTER_LOG = " + root + "/log/StarterLog\n");
        write("Quarv_admin", "");
    }
    // Only processes that were not reaped are still in the list, for instance after a failed
    // ASSERT left the test early. They are killed and waited for before the tree is removed, so
    // that none of them still writes into it.
    void TearDown() override {
        for (pid_t p : running) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        fs::remove_all(root);
    }
    void write(const std::string& rel, const std::string& text) { std::ofstream(root + "/" + rel) << text; }
    std::string comm() const { return root + "/c"; }
    // The log's name is the configured STARTER_LOG path plus the process id: pid 4321 logs to
    // log/StarterLog.4321. A test that starts several processes can therefore wait on one log
    // without matching the lines of another.
    std::string piece(pid_t p) const { return root + "/log/StarterLog." + std::to_string(p); }

    // Runs the stand-in with these words after the program path.
    pid_t run(const std::vector<std::string>& args, const std::vector<std::string>& more_env = {}) {
        // Element 0 is both the file execve loads and the child's argv[0]. The caller's first
        // word, usually Quarv_sta, therefore arrives as argv[1].
        std::vector<std::string> words{QV_STARTER_PROGRAM};
        words.insert(words.end(), args.begin(), args.end());
        // The child gets exactly these variables plus more_env and inherits nothing from the
        // test's own environment. The check for "MP_CHECKPOINT not set" depends on that.
        std::vector<std::string> env{"QV_MASTER_CFG=" + root + "/Quarv.cfg", "PATH=/usr/bin:/bin"};
        env.insert(env.end(), more_env.begin(), more_env.end());
        // The pointers refer to the strings' own buffers, so words and env must not change after
        // this point. Everything is prepared before the fork, which leaves the child with nothing
        // to do but execve.
        std::vector<char*> argv, envp;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t p = fork();
        if (p == 0) {
            execve(argv[0], argv.data(), envp.data());
            // Reached only when execve failed. The code 127 differs from the codes the tests
            // expect, and _exit keeps the forked copy from running the test program's exit
            // handlers or flushing its buffers a second time.
            _exit(127);
        }
        running.push_back(p);
        return p;
    }
    // The stand-in's exit code, or 128 + the signal that ended it.
    int reap(pid_t p) {
        // Blocks until the process has ended. An exit with code 3 gives 3, and death by SIGKILL
        // (9) gives 128 + 9 = 137.
        int st = 0;
        waitpid(p, &st, 0);
        // Once waited for, the pid may be given to some other process, so TearDown must no longer
        // find it here and kill it.
        std::erase(running, p);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // Waits for the stand-in's own effect: generous, as the suite runs under
    // the sanitizers on a busy machine.
    bool waitFor(const std::string& file, const std::string& text) {
        // 12000 rounds of 10 ms make a limit of at least 120 seconds. The whole file is read again
        // in each round, so a text written before the call counts too; a caller that waits for a
        // new event needs a text that no earlier event has logged.
        for (int i = 0; i < 12000; ++i) {
            if (slurp(file).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Takes the words back out of the log, in the order they were logged. In "ARGV 3 239" the
    // search from position 5 finds the blank after the index, and what follows it, "239", is kept;
    // an argument that contains blanks stays whole.
    std::vector<std::string> loggedArgv(pid_t p) {
        std::vector<std::string> out;
        std::istringstream in(slurp(piece(p)));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("ARGV ", 0) == 0) out.push_back(line.substr(line.find(' ', 5) + 1));
        return out;
    }
    // For pid 4321 and kind "pos" the name is .4321_pos_sun in the comm directory.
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
        // The protocol here has two steps: the command goes out as a plain int in the machine's
        // own byte order, then a second message carries the descriptor. The reply is read from the
        // end that was kept, so a non-empty result shows that the descriptor arrived and was used.
        // A failure at an earlier step gives an empty string.
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "";
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        std::string line;
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::write(fd, &cmd, sizeof cmd) == static_cast<ssize_t>(sizeof cmd)) {
            // Ancillary data on a stream socket needs at least one byte of ordinary data to travel
            // with. Two bytes are sent, hence the comparison of sendmsg's result with 2 below.
            char data[2] = {0, 0};
            iovec iov{data, sizeof data};
            // The kernel and the CMSG macros treat this buffer as a cmsghdr, so it must be aligned
            // like one. CMSG_SPACE includes the trailing padding and sizes the buffer; CMSG_LEN
            // leaves it out and is what the length field takes.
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

    // Absolute path without a trailing slash; the other paths of a test are built by appending to
    // it.
    std::string root;
    // Children started by run and not yet collected by reap.
    std::vector<pid_t> running;
};

TEST_F(StarterNode, TheThreeFormsAreTakenAndLoggedElementByElement) {
    struct Case {
        std::vector<std::string> args;
        const char* form;
    };
    const std::string c = comm();
    // The words follow the program path, so Quarv_sta is an ordinary argument here. What decides
    // the form: -s gives a step, no -s gives prestarted, and -r together with -s gives recovery.
    const Case cases[] = {
        {{"Quarv_sta", "-p", "239", "-s", "h.1.0", "-c", c}, "step"},
        {{"Quarv_sta", "-p", "239", "-s", "h.1.0", "-c", c, "-C", "/sdir", "-f", "/fz/Quarv"}, "step"},
        {{"Quarv_sta", "-p", "239", "-c", c, "-f", "/fz/Quarv"}, "prestarted"},
        {{"Quarv_sta", "-r", "-p", "239", "-s", "h.1.0", "-c", c, "-C", "/sdir"}, "recovery"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.form);
        pid_t p = run(k.args, {"MP_CHECKPOINT=yes"});
        // This log line is the signal that the start is over. The checks of the log and of both
        // sockets, and the SIGTERM, would otherwise race with the child's set-up.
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
    // One more run without the extra variable, to see the other log text. It is ended with SIGINT,
    // so that this signal is also shown to lead to an exit with 0.
    pid_t p = run({"Quarv_sta", "-p", "239", "-c", c});
    ASSERT_TRUE(waitFor(piece(p), "listening on"));
    EXPECT_NE(std::string::npos, slurp(piece(p)).find("MP_CHECKPOINT not set"));
    kill(p, SIGINT);
    EXPECT_EQ(0, reap(p));
}

TEST_F(StarterNode, OtherCommandLinesAreRefused) {
    const std::string c = comm();
    // Each entry departs from an accepted command line: a wrong first word, another number after
    // -p, a missing or misplaced option, an option without its value, or a word too many.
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
        // No signal is sent, so the process has to end by itself. Code 2 marks a refused command
        // line; a failed exec would give 127 and a socket path that is too long gives 1.
        EXPECT_EQ(2, reap(p));
    }
    // is_empty also counts names that start with a dot, so a socket created before the refusal
    // would be noticed.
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
    // The text read back came through the passed descriptor itself. This process was started
    // without -s, so it names the step as (none).
    EXPECT_EQ(passDescriptor(sock(p, "pos"), 76), "starter " + std::to_string(p) + ": command 76 for step (none)\n");
    EXPECT_TRUE(waitFor(piece(p), "connection on startd socket: command 75"));
    EXPECT_TRUE(waitFor(piece(p), "connection on pos socket: command 76"));
    // Without a job to act on, these three signals are logged and the process goes on. Each log
    // line is awaited before the next signal is sent, so the handling of one does not overlap with
    // another.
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
        // Starts at -1 so that a stored 0 can be told from a value that restore never filled in.
        int v = -1;
        EXPECT_EQ(0, f.restore(key, v)) << key;
        EXPECT_EQ(0, v);
    }
    rusage64 u{};
    // The usage records belong to the end of the run: STARTER_USAGE is absent while the process
    // listens, and both usages can be read once SIGTERM has ended it.
    EXPECT_EQ(StatusFile::STATUS_FILE_NONE, f.restore(StatusFile::STARTER_USAGE, u));
    kill(p, SIGTERM);
    EXPECT_EQ(0, reap(p));
    EXPECT_EQ(0, f.restore(StatusFile::ACCUM_USAGE, u));
    EXPECT_EQ(0, f.restore(StatusFile::STARTER_USAGE, u));
    // u was last filled from STARTER_USAGE. A resident size above 0 shows that measured figures
    // were stored and not an empty record.
    EXPECT_GT(u.ru_maxrss, 0);
}

TEST_F(StarterNode, TheScriptChoosesTheEnd) {
    struct Case {
        const char* script;
        int end;  // exit code, or 128 + signal
        // A process that exits removes its sockets first; one that is ended by SIGKILL or SIGABRT
        // leaves them behind.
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
        // For the "signal 9 20" case the expected value is 128 + 9 = 137, and for "exit 3 50" it
        // is 3.
        EXPECT_EQ(k.end, reap(p));
        EXPECT_EQ(k.sockets_left, fs::exists(sock(p, "startd")));
        EXPECT_EQ(k.sockets_left, fs::exists(sock(p, "pos")));
        // Clears what the signal cases left. fs::remove just returns false when there is no such
        // file, so the cases that cleaned up need no branch of their own.
        fs::remove(sock(p, "startd"));
        fs::remove(sock(p, "pos"));
    }
    // Shows that the "rm -rf /" line was skipped and not handed to a shell, since the
    // configuration is still in place.
    EXPECT_TRUE(fs::exists(root + "/Quarv_config"));

    // With TERM ignored only SIGKILL is left to end the process. The final 137 also shows that the
    // earlier SIGTERM did not already end it with 0.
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
        // Returns the answers in the order they came, and fewer than two if the other side closes
        // or first_answers is reached. With 2, both records are sent and both answers read; with
        // 1, only the answer to the rejection is read, so an empty result means the connection was
        // closed in its place.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, sock(p, "startd").c_str(), sizeof sa.sun_path - 1);
        std::vector<int> got;
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(fd);
            return got;
        }
        // The first word is a record mark: the top bit says that this is the last fragment, the
        // rest is the length in bytes. Here 0x18 = 24 covers the six words that follow. The text
        // is sent as its length, 4, and then its bytes, which fill one word exactly and need no
        // padding.
        const uint32_t reject[] = {htonl(0x80000018u), htonl(237), htonl(237), htonl(238), 0, htonl(4),
                                   htonl(0x6e3a2078u)};  // "n: x"
        // Four words follow the mark, so its length is 0x10 = 16 bytes.
        const uint32_t ping[] = {htonl(0x80000010u), htonl(75), htonl(75), htonl(238), 0};
        if (::write(fd, reject, sizeof reject) != static_cast<ssize_t>(sizeof reject)) return got;
        for (int i = 0; i < 2; ++i) {
            uint32_t b[2];
            if (i == 1 && ::write(fd, ping, sizeof ping) != static_cast<ssize_t>(sizeof ping)) break;
            if (i >= first_answers) break;
            size_t n = 0;
            // A stream may hand over the eight bytes in pieces, so reading goes on until both
            // words are there. End of file or an error before that leaves n short and ends the
            // exchange without an answer.
            while (n < sizeof b) {
                ssize_t r = read(fd, reinterpret_cast<char*>(b) + n, sizeof b - n);
                if (r <= 0) break;
                n += static_cast<size_t>(r);
            }
            if (n < sizeof b) break;
            // b[0] is the record mark and b[1] the answer. The cast brings back the sign:
            // 0xfffffffe on the wire becomes -2.
            got.push_back(static_cast<int>(ntohl(b[1])));
        }
        close(fd);
        return got;
    };
    // The first two lines set the answers 7 and -2 that exchange must return. The other two have
    // to be passed over: one names a command that takes no scripted answer, the other gives a word
    // where a number belongs.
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
    // Grows the path to at least 120 characters, beyond the roughly 108 bytes a Unix socket
    // address holds. It is built from many short components, so the directory itself can be
    // created without trouble and only the socket address is too long.
    std::string deep = comm();
    while (deep.size() < 120) deep += "/dddddddddd";
    fs::create_directories(deep);
    pid_t p = run({"Quarv_sta", "-p", "239", "-c", deep});
    // The command line is in order, so the code is 1 and not the 2 of a refused command line.
    EXPECT_EQ(1, reap(p));
    EXPECT_NE(std::string::npos, slurp(piece(p)).find("does not fit a Unix socket address"));
    // Nothing was bound under a shortened name either.
    EXPECT_TRUE(fs::is_empty(deep));
}

}  // namespace

namespace {

// What the stand-in is to run, as the startd hands it over (88).
struct JobSpec {
    std::string user = "nobody";
    int uid = 65534;
    // The executable need not exist on this machine. The schedd peer delivers the program's text,
    // and only the last part of this path, prog.sh, is used as its name in the step's working
    // directory.
    std::string executable = "/home/u/prog.sh", arguments, iwd, input, output, error;
    std::vector<std::string> environment;
};

// The startd's side of a running step (88 answered with the job, 63 and
// 117 recorded) and the schedd's (the program's spooled copy).
class RunNode : public StarterNode {
protected:
    // Sets up both sides and then rewrites the configuration, so it must run after SetUp and
    // before the child starts. program is the script text that the step will execute.
    void serve(const JobSpec& js, const std::string& program) {
        const std::string step = "127.0.0.1.5.0";
        startd = std::make_unique<Peer>();
        schedd = std::make_unique<Peer>();
        // The handler runs later, when the child asks for its step, so it holds copies of the
        // description, the step id and the level. A change to the member level after this line has
        // no effect on what is sent.
        startd->on(SendJobStepCmd, [js, step, level = level](Exchange& x) {
            x.answer(1);
            Job* job = new Job();
            // The handler takes a reference of its own for as long as it fills and sends the job,
            // and gives it back with rel_ref after the reply.
            job->get_ref(nullptr);
            // The step id is the job id with the step number appended: 127.0.0.1.5 and
            // 127.0.0.1.5.0.
            job->id(string("127.0.0.1.5"));
            job->scheddHost(string("127.0.0.1"));
            Credential* cred = new Credential();
            cred->userName(string(js.user.c_str()));
            cred->uid(static_cast<uid_t>(js.uid));
            job->credential(*cred);
            Step* s = new Step();
            s->id(string(step.c_str()));
            StepVars& v = s->getStepVars();
            v.executable = string(js.executable.c_str());
            v.arguments = string(js.arguments.c_str());
            v.initialDir = string(js.iwd.c_str());
            v.input = string(js.input.c_str());
            v.output = string(js.output.c_str());
            v.error = string(js.error.c_str());
            for (const std::string& e : js.environment) v.environment.insert(string(e.c_str()));
            job->addStep(s);
            // The level goes first and the job after it in the same record. The job is routed
            // through a variable of the base type Element, as the limit in
            // AJobLimitEndsOrSignalsTheJob is.
            x.reply(Outgoing::record().putInt(level).put([job](QvStream& st) {
                Element* e = job;
                return st.route(e) != 0;
            }));
            job->rel_ref(nullptr);
            x.nextRecord();
        });
        // Both kinds of report are simply accepted with 1. The peer keeps what it received, and
        // states and reports decode it afterwards.
        for (int cmd : {63, 117})
            startd->on(cmd, [](Exchange& x) { x.answer(1); });
        // The child looks for this socket name in the directory it was given with -c.
        ASSERT_TRUE(startd->listenUnix(comm() + "/startd_unix_stream"));
        schedd->on(SendExecutableCmd, [program, this](Exchange& x) {
            x.answer(1);
            const std::string tmp = root + "/program";
            // The stream is a temporary, so it is flushed and closed at the end of this statement.
            // The open below therefore sees the complete text.
            std::ofstream(tmp) << program;
            int fd = open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
            NetFile f;
            f.sendFile(*x.stream(), fd);
            close(fd);
        });
        // The port is known only once the peer listens, which is why the configuration is written
        // again here.
        schedd_port = schedd->listenTcp("127.0.0.1");
        ASSERT_GT(schedd_port, 0);
        // write replaces the whole file, so the entries from SetUp have to be repeated beside the
        // port.
        write("Quarv_config", "ADMIN_FILE = " + root + "/Quarv_admin\nEXECUTE_DIR = " + root + "/x\nSTARTER_LOG = " +
                                  root + "/log/StarterLog\nSCHEDD_STREAM_PORT = " + std::to_string(schedd_port) + "\n");
    }
    // The states of the 63s received, and the exit status of the last.
    std::vector<std::string> states(int& exit_status) {
        // The list keeps the order of arrival, with each 117 in its place among the 63s.
        // exit_status is overwritten by each 63 that can be decoded and keeps the caller's value
        // if there is none, so callers start it at -1.
        std::vector<std::string> out;
        for (const Received& r : startd->received()) {
            if (r.command == 117) out.push_back("117");
            if (r.command != 63) continue;
            std::string sid;
            Status st;
            BodyReader b = r.reader();
            // The body of a 63 is the step id followed by the status. The id has to be read to get
            // to the status, though it is not used; a record that does not decode is left out of
            // the list.
            if (b.read([&](QvStream& s) { return s.route(sid) && st.routeFastPath(s); })) {
                out.push_back(st.stateName());
                exit_status = st.exitStatus();
            }
        }
        return out;
    }
    // The state and start time of each 63 received.
    std::vector<std::pair<std::string, time_t>> reports() {
        // Decodes the 63s as states does, but pairs each state with its start time and leaves the
        // 117s out.
        std::vector<std::pair<std::string, time_t>> out;
        for (const Received& r : startd->received()) {
            if (r.command != 63) continue;
            std::string sid;
            Status st;
            BodyReader b = r.reader();
            if (b.read([&](QvStream& s) { return s.route(sid) && st.routeFastPath(s); }))
                out.emplace_back(st.stateName(), st.startTime());
        }
        return out;
    }
    // A directory the job's user owns.
    std::string userDir(const char* name) {
        // The owner is uid 65534, the default of JobSpec, and changing it takes root. The root
        // directory is opened to 0755 because mkdtemp made it private and the job's user must pass
        // through it.
        const std::string d = root + "/" + name;
        fs::create_directories(d);
        EXPECT_EQ(chown(d.c_str(), 65534, 65534), 0);
        chmod(root.c_str(), 0755);
        return d;
    }

    // The peers go first, since a handler may still write its temporary file under root; after
    // that the base class kills leftover children and removes the tree. Resetting an empty pointer
    // does nothing, so this also works before serve was ever called.
    void TearDown() override {
        startd.reset();
        schedd.reset();
        StarterNode::TearDown();
    }

    // Both are empty until serve creates them, and each call of serve replaces them.
    std::unique_ptr<Peer> startd, schedd;
    int schedd_port = -1;
    // The step's level in its tree, as 88 gives it.
    int level = 0;
};

}  // namespace

// Without a script the step's program runs as its owner, in its directory,
// with its files and arguments, and its road is reported with the real end.
TEST_F(RunNode, TheStepRunsAsItsOwnerAndReportsItsEnd) {
    if (geteuid() != 0) GTEST_SKIP() << "drops to another user: needs root";
    JobSpec js;
    js.iwd = userDir("home");
    // The two blanks are deliberate: the program must see two arguments, first and second, with no
    // empty one between them.
    js.arguments = "first  second";
    // Input and output are relative names and are looked up in the initial directory, while the
    // error file is given with its full path.
    js.input = "in.txt";
    js.output = "out.txt";
    js.error = js.iwd + "/err.txt";
    std::ofstream(js.iwd + "/in.txt") << "from the input\n";
    // The program reports on its own surroundings: user id, current directory, its path and
    // arguments, then its standard input. It ends with 3 so that the reported status cannot be
    // mistaken for a default.
    serve(js, "#!/bin/sh\nid -u\npwd\necho \"$0|$1|$2|$#\"\ncat\necho to the error >&2\nexit 3\n");
    pid_t p = run({"Quarv_sta", "-p", "239", "-s", "127.0.0.1.5.0", "-c", comm()});
    EXPECT_EQ(reap(p), 0) << slurp(piece(p));
    EXPECT_EQ(slurp(js.iwd + "/out.txt"),
              "65534\n" + js.iwd + "\n" + root + "/x/127.0.0.1.5.0/prog.sh|first|second|2\nfrom the input\n");
    EXPECT_EQ(slurp(js.iwd + "/err.txt"), "to the error\n");
    struct stat st{};
    ASSERT_EQ(stat((js.iwd + "/out.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    int exit_status = -1;
    // The peer records a transaction after it answered it: the last may
    // still be on its way when the stand-in has ended.
    EXPECT_TRUE(startd->waitForCount(3, 63, 120000));
    EXPECT_TRUE(startd->waitForCount(1, 117, 120000));
    // The 117 arrives after RUNNING and before the final state.
    EXPECT_EQ(states(exit_status), (std::vector<std::string>{"READY", "RUNNING", "117", "COMPLETED"}));
    // This is a wait status and not an exit code: an exit with 3 is stored as 3 << 8 = 768.
    EXPECT_EQ(exit_status, 3 << 8);
    const std::string log = slurp(piece(p));
    EXPECT_NE(log.find("as nobody (uid 65534 gid 65534)"), std::string::npos) << log;
}

// A step that cannot start as its owner is reported REJECTED and its program
// never runs.
TEST_F(RunNode, AStepThatCannotStartIsRejected) {
    if (geteuid() != 0) GTEST_SKIP() << "drops to another user: needs root";
    struct Case {
        const char* what;
        // Spoils one field of a description that would otherwise run, so a rejection can be traced
        // to that field.
        std::function<void(JobSpec&, const std::string& home)> change;
        const char* reason;
        // The owner is checked before READY; the child's set-up after it.
        bool ready;
    } cases[] = {
        {"a uid that is not the user's", [](JobSpec& j, const std::string&) { j.uid = 0; }, "does not have uid 0",
         false},
        {"an unknown user", [](JobSpec& j, const std::string&) { j.user = "no_such_user_qv"; }, "is not known", false},
        {"a missing input", [](JobSpec& j, const std::string&) { j.input = "missing"; }, "cannot open the input",
         true},
        {"an output the user cannot write",
         [](JobSpec& j, const std::string&) { j.output = "/etc/qv-starter-must-not-exist"; },
         "cannot open the output", true},
        {"an initial directory that is not there",
         [](JobSpec& j, const std::string& home) { j.iwd = home + "/gone"; }, "cannot chdir", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives the case a new tree and drops the old peers with their records; without this the
        // counts in waitForCount would include reports of earlier cases. The first pass throws
        // away the tree that the fixture has just made.
        TearDown();
        SetUp();
        JobSpec js;
        const std::string home = userDir("home");
        js.iwd = home;
        c.change(js, home);
        // The program would leave a file named ran in its initial directory, so the absence of
        // that file below shows that it was not executed.
        serve(js, "#!/bin/sh\ntouch ran\n");
        pid_t p = run({"Quarv_sta", "-p", "239", "-s", "127.0.0.1.5.0", "-c", comm()});
        EXPECT_EQ(reap(p), 0);
        int exit_status = -1;
        EXPECT_TRUE(startd->waitForCount(c.ready ? 2 : 1, 63, 120000));
        EXPECT_EQ(states(exit_status), c.ready ? (std::vector<std::string>{"READY", "REJECTED"})
                                               : (std::vector<std::string>{"REJECTED"}));
        EXPECT_NE(slurp(piece(p)).find(c.reason), std::string::npos) << slurp(piece(p));
        EXPECT_FALSE(fs::exists(home + "/ran"));
        EXPECT_FALSE(fs::exists("/etc/qv-starter-must-not-exist"));
    }
}

// The stand-in ended by a signal takes the job's processes with it.
TEST_F(RunNode, ASignalEndsTheJobWithTheStandIn) {
    if (geteuid() != 0) GTEST_SKIP() << "drops to another user: needs root";
    JobSpec js;
    js.iwd = userDir("home");
    js.output = "out.txt";
    // exec keeps the process id, so the number printed by echo $$ is that of the sleep that runs
    // afterwards.
    serve(js, "#!/bin/sh\necho $$\nexec sleep 300\n");
    pid_t p = run({"Quarv_sta", "-p", "239", "-s", "127.0.0.1.5.0", "-c", comm()});
    ASSERT_TRUE(waitFor(piece(p), "sent status RUNNING"));
    // Waits for the line's end as well, so that the pid is complete before it is parsed.
    ASSERT_TRUE(waitFor(js.iwd + "/out.txt", "\n"));
    const pid_t job = std::stoi(slurp(js.iwd + "/out.txt"));
    kill(p, SIGTERM);
    EXPECT_EQ(reap(p), 0);
    // A zombie still answers kill with success, so ESRCH shows that the job has not only died but
    // has also been reaped.
    EXPECT_TRUE(kill(job, 0) != 0 && errno == ESRCH) << "job pid " << job << " is left";
}

// A job limit (78) from the startd: a hard one kills the job's group and the
// step ends REMOVED naming the limit; a soft one sends SIGXCPU, which a job
// may trap, and changes nothing else.
TEST_F(RunNode, AJobLimitEndsOrSignalsTheJob) {
    if (geteuid() != 0) GTEST_SKIP() << "drops to another user: needs root";
    struct Case {
        // Sent ahead of the limit, this number selects what is enforced. The limit itself is the
        // same in all cases, with hard 2 and soft 1, so a difference in the outcome comes from the
        // type alone.
        int type;
        const char* end;
        int exit_status;  // of the COMPLETED step; -1: not checked
        const char* log;
        const char* text;  // the removal's message
    } cases[] = {
        {0, "REMOVED", -1, "78: limit type 0 (task cpu hard), hard 2, soft 1",
         "Starter: the job exceeded its task cpu hard limit of 2 seconds"},
        {2, "REMOVED", -1, "78: limit type 2 (hard wall clock)",
         "Starter: the job exceeded its hard wall clock limit of 2 seconds"},
        {1, "COMPLETED", 3 << 8, "78: limit type 1 (task cpu soft)", nullptr},
        {3, "COMPLETED", 3 << 8, "78: limit type 3 (soft wall clock)", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        TearDown();
        SetUp();
        JobSpec js;
        js.iwd = userDir("home");
        js.output = "out.txt";
        // Traps SIGXCPU once and then exits 3; a background sleep keeps the
        // group busy.
        serve(js, "#!/bin/sh\ntrap 'echo xcpu; exit 3' XCPU\nsleep 300 &\necho started\nwhile :; do sleep 0.1; done\n");
        pid_t p = run({"Quarv_sta", "-p", "239", "-s", "127.0.0.1.5.0", "-c", comm()});
        ASSERT_TRUE(waitFor(piece(p), "sent status RUNNING"));
        // The program echoes this word after it has set its trap, so the limit cannot arrive too
        // early. A shell runs a trap only when its foreground command has ended, which is why the
        // loop sleeps in steps of 0.1 seconds and not once for long.
        ASSERT_TRUE(waitFor(js.iwd + "/out.txt", "started\n"));
        {
            auto conn = PeerConnection::unixPath(sock(p, "startd"));
            ASSERT_TRUE(conn);
            QvLimit limit(QvLimit::LIMIT_TASK_CPU);
            limit.hard = 2;
            limit.soft = 1;
            EXPECT_TRUE(conn->send(Outgoing(JobLimitCmd).from(QV_XactStartd).to(QV_XactStarter).putInt(c.type).put(
                [&limit](QvStream& st) {
                    Element* e = &limit;
                    return st.route(e) != 0;
                })));
            conn->endOfTransmission();
        }
        EXPECT_EQ(reap(p), 0) << slurp(piece(p));
        const std::string log = slurp(piece(p));
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        int exit_status = -1;
        ASSERT_TRUE(startd->waitForCount(3, 63, 120000));
        const std::vector<std::string> got = states(exit_status);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), c.end);
        if (c.exit_status >= 0) {
            EXPECT_EQ(exit_status, c.exit_status);
            EXPECT_TRUE(waitFor(js.iwd + "/out.txt", "xcpu\n"));
        }
        if (std::string(c.end) == "REMOVED") {
            // The removal's text goes to the startd with the status.
            bool named = false;
            for (const Received& r : startd->received())
                if (r.command == 63) {
                    const BodyReader body = r.reader();
                    const auto& b = body.bytes();
                    named = named || std::string(b.begin(), b.end()).find(c.text) != std::string::npos;
                }
            EXPECT_TRUE(named);
        }
    }
}

// The step form answers 242 on its child socket with the owner and the
// environment its job gets, to a root peer only; the socket goes with it.
TEST_F(RunNode, TheStepsOwnerAndEnvironmentGoOnlyToRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "drops to another user: needs root";
    JobSpec js;
    js.iwd = userDir("home");
    js.environment = {"JOBVAR=fromjob", "PATH=/usr/bin:/bin:/opt/bin"};
    serve(js, "#!/bin/sh\nexec sleep 300\n");
    pid_t p = run({"Quarv_sta", "-p", "239", "-s", "127.0.0.1.5.0", "-c", comm()});
    // This socket is named after the step and not after the process id. From here on the local
    // name sock hides the method of the same name.
    const std::string sock = comm() + "/.127.0.0.1.5.0_child_sun";
    ASSERT_TRUE(startd->waitForCount(2, 63, 120000)) << "READY and RUNNING";
    // Opens a new connection for the question and gives nullopt if connecting, sending or reading
    // the answer fails.
    auto ask = [&]() -> std::optional<BodyReader> {
        auto c = PeerConnection::unixPath(sock, 30);
        if (!c || !c->send(Outgoing(QueryUserEnvCmd))) return std::nullopt;
        return c->readRecord();
    };
    std::optional<BodyReader> b = ask();
    ASSERT_TRUE(b) << slurp(piece(p));
    EXPECT_EQ("nobody", b->readString());
    // The reply holds the user name, a count and then that many strings. The six are the two from
    // the job's description, followed by HOME, USER, LOGNAME and SHELL, in exactly this order.
    ASSERT_EQ(6, b->readInt());
    // Home directory and shell of nobody differ between systems, so the expected values come from
    // the local user database.
    const struct passwd* pw = getpwnam("nobody");
    for (const std::string& want : {std::string("JOBVAR=fromjob"), std::string("PATH=/usr/bin:/bin:/opt/bin"),
                                    std::string("HOME=") + pw->pw_dir, std::string("USER=nobody"),
                                    std::string("LOGNAME=nobody"), std::string("SHELL=") + pw->pw_shell})
        EXPECT_EQ(want, b->readString());
    // A peer of another uid gets nothing, even where the socket lets it in.
    ASSERT_EQ(0, chmod(comm().c_str(), 0755));
    ASSERT_EQ(0, chmod(sock.c_str(), 0666));
    // The question is asked from a forked child because a process that has given up root with
    // setuid cannot take it back. Its exit code tells the result: 0 no answer, 1 an answer, 2
    // setuid failed, 3 no connection or the question could not be sent.
    const pid_t other = fork();
    if (other == 0) {
        if (setuid(65534) != 0) _exit(2);
        auto c = PeerConnection::unixPath(sock, 30);
        if (!c || !c->send(Outgoing(QueryUserEnvCmd))) _exit(3);
        _exit(c->readRecord() ? 1 : 0);
    }
    int st = 0;
    waitpid(other, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st << " (1: answered a peer that is not root)";
    kill(p, SIGTERM);
    EXPECT_EQ(reap(p), 0);
    EXPECT_FALSE(fs::exists(sock));
}

namespace {

// The state letter of a process in /proc, or '?' once it is gone.
char procState(pid_t pid) {
    // The command name stands in parentheses and may itself contain blanks or a closing
    // parenthesis, so the search starts from the end. In "77 (a) b) S 1" the last parenthesis is
    // followed by a blank and then the state, S. An empty text, from a process that is gone, gives
    // '?'.
    const std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t close_paren = text.rfind(')');
    return close_paren == std::string::npos || close_paren + 2 >= text.size() ? '?' : text[close_paren + 2];
}

// With stopped set it waits for state T, otherwise for any other state of a process that still
// exists; one that is gone satisfies neither. 24000 rounds of 5 ms make at least 120 seconds.
bool waitForState(pid_t pid, bool stopped) {
    for (int i = 0; i < 24000; ++i) {
        const char c = procState(pid);
        if ((c == 'T') == stopped && c != '?') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// An order from the startd on the stand-in's startd socket: the command and
// the body that follows its header.
bool sendOrder(const std::string& path, int cmd, const std::function<void(Outgoing&)>& body) {
    // The result says only that the order was sent. Whether it was obeyed has to be seen in the
    // log, the reports or the state of the job.
    auto conn = PeerConnection::unixPath(path);
    if (!conn) return false;
    Outgoing o(cmd);
    o.from(QV_XactStartd).to(QV_XactStarter);
    body(o);
    const bool sent = conn->send(o);
    conn->endOfTransmission();
    return sent;
}

}  // namespace

// The startd's orders that end a running job: each ends the job's group and
// the step is reported with the order's state and the real wait status.
TEST_F(RunNode, AnOrderEndsTheJobWithItsState) {
    if (geteuid() != 0) GTEST_SKIP() << "drops to another user: needs root";
    auto signal = [](int sig) { return [sig](const std::string&, pid_t p) { kill(p, sig); }; };
    // Makes an order that goes through transaction 219. sig is what the job shall receive, while
    // command decides the reported state: KillJobCmd gives REMOVED and VacateJobCmd gives VACATED.
    auto signalJob = [](int sig, int command) {
        return [sig, command](const std::string& startd_sock, pid_t) {
            EXPECT_TRUE(sendOrder(startd_sock, SignalJobCmd, [&](Outgoing& o) {
                o.putInt(sig).putString("127.0.0.1.5.0").putInt(command).putInt(2).putInt(1);
            }));
        };
    };
    struct Case {
        const char* what;
        std::function<void(const std::string&, pid_t)> order;
        const char* end;
        int wait_status;
    } cases[] = {
        {"SIGINT", signal(SIGINT), "REMOVED", SIGTERM},
        {"SIGQUIT", signal(SIGQUIT), "REMOVED", SIGTERM},
        {"SIGTSTP", signal(SIGTSTP), "VACATED", SIGTERM},
        {"SIGUSR2", signal(SIGUSR2), "VACATED", SIGTERM},
        {"219 as a kill with SIGKILL", signalJob(SIGKILL, KillJobCmd), "REMOVED", SIGKILL},
        {"219 as a vacate with SIGINT", signalJob(SIGINT, VacateJobCmd), "VACATED", SIGINT},
        {"89", [](const std::string& startd_sock, pid_t) { EXPECT_TRUE(sendOrder(startd_sock, CompleteJobCmd, [](Outgoing&) {})); },
         "COMPLETED", SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        JobSpec js;
        js.iwd = userDir("home");
        js.output = "out.txt";
        serve(js, "#!/bin/sh\necho $$\nexec sleep 300\n");
        pid_t p = run({"Quarv_sta", "-p", "239", "-s", "127.0.0.1.5.0", "-c", comm()});
        ASSERT_TRUE(waitFor(piece(p), "sent status RUNNING"));
        ASSERT_TRUE(waitFor(js.iwd + "/out.txt", "\n"));
        const pid_t job = std::stoi(slurp(js.iwd + "/out.txt"));
        c.order(sock(p, "startd"), p);
        EXPECT_EQ(reap(p), 0) << slurp(piece(p));
        EXPECT_TRUE(kill(job, 0) != 0 && errno == ESRCH) << "job pid " << job << " is left";
        ASSERT_TRUE(startd->waitForCount(3, 63, 120000));
        int exit_status = -1;
        EXPECT_EQ(states(exit_status), (std::vector<std::string>{"READY", "RUNNING", "117", c.end}));
        EXPECT_EQ(exit_status, c.wait_status);
    }
}

// wait_89: the root of the step's tree reports COMPLETED on its own; a node
// below it reports nothing more until the startd's 89 comes, then COMPLETED,
// and removes its working directory at its end.
TEST_F(RunNode, WaitFor89HoldsTheNodesBelowTheRootUntilTheirCompleteOrder) {
    struct Case {
        // The level is put into the member before serve, which copies it into the handler for 88.
        int level;
        bool waits;
    } cases[] = {{0, false}, {1, true}, {3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        TearDown();
        SetUp();
        level = c.level;
        // The script plays the step's course, so the job can be the default one and the program
        // empty. No other user is involved, so this test does not need root.
        serve(JobSpec{}, "");
        write("script", "status RUNNING\nwait_89\nexit 0\n");
        pid_t p = run({"Quarv_sta", "-p", "239", "-s", "127.0.0.1.5.0", "-c", comm()},
                      {"QV_STARTER_SCRIPT=" + root + "/script"});
        int exit_status = -1;
        if (c.waits) {
            ASSERT_TRUE(waitFor(piece(p), "waiting for 89 at level " + std::to_string(c.level) + "\n"))
                << slurp(piece(p));
            EXPECT_EQ(states(exit_status), (std::vector<std::string>{"RUNNING"}));
            EXPECT_TRUE(sendOrder(sock(p, "startd"), CompleteJobCmd, [](Outgoing&) {}));
        }
        EXPECT_EQ(reap(p), 0) << slurp(piece(p));
        ASSERT_TRUE(startd->waitForCount(2, 63, 120000));
        EXPECT_EQ(states(exit_status), (std::vector<std::string>{"RUNNING", "COMPLETED"}));
        const std::string log = slurp(piece(p));
        EXPECT_EQ(log.find("89: complete\n") != std::string::npos, c.waits) << log;
        // Below the root the stand-in removes the working directory it made.
        EXPECT_EQ(fs::exists(root + "/x/127.0.0.1.5.0"), !c.waits);
    }
}

// A job that ignores SIGTERM is killed once the grace time is over.
TEST_F(RunNode, AJobThatLivesOnIsKilledAfterTheGraceTime) {
    if (geteuid() != 0) GTEST_SKIP() << "drops to another user: needs root";
    JobSpec js;
    js.iwd = userDir("home");
    js.output = "out.txt";
    // A signal set to be ignored stays ignored across exec, so the sleep processes started by the
    // loop ignore SIGTERM just as the shell does.
    serve(js, "#!/bin/sh\ntrap '' TERM\necho started\nwhile :; do sleep 0.1; done\n");
    pid_t p = run({"Quarv_sta", "-p", "239", "-s", "127.0.0.1.5.0", "-c", comm()});
    ASSERT_TRUE(waitFor(piece(p), "sent status RUNNING"));
    ASSERT_TRUE(waitFor(js.iwd + "/out.txt", "started\n"));
    kill(p, SIGQUIT);
    EXPECT_EQ(reap(p), 0) << slurp(piece(p));
    EXPECT_NE(slurp(piece(p)).find("lives on: SIGKILL"), std::string::npos) << slurp(piece(p));
    int exit_status = -1;
    ASSERT_TRUE(startd->waitForCount(3, 63, 120000));
    EXPECT_EQ(states(exit_status), (std::vector<std::string>{"READY", "RUNNING", "117", "REMOVED"}));
    EXPECT_EQ(exit_status, SIGKILL);
}

// Suspension by signal (SIGUSR1, SIGCONT) and preemption by transaction
// (95, 96) stop and continue the job's group, each reported with usages.
TEST_F(RunNode, SuspendAndPreemptStopAndContinueTheJob) {
    if (geteuid() != 0) GTEST_SKIP() << "drops to another user: needs root";
    struct Case {
        const char* what;
        std::function<void(const std::string&, pid_t)> stop, cont;
        const char* stopped;
    } cases[] = {
        {"signals", [](const std::string&, pid_t p) { kill(p, SIGUSR1); }, [](const std::string&, pid_t p) { kill(p, SIGCONT); },
         "SUSPENDED"},
        {"95 and 96",
         [](const std::string& startd_sock, pid_t) {
             EXPECT_TRUE(sendOrder(startd_sock, JobPreemptCmd, [](Outgoing& o) { o.putInt(1); }));
         },
         [](const std::string& startd_sock, pid_t) { EXPECT_TRUE(sendOrder(startd_sock, JobResumeCmd, [](Outgoing&) {})); },
         "PREEMPTED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        JobSpec js;
        js.iwd = userDir("home");
        js.output = "out.txt";
        // Burns a little processor time first, so the usages are not empty.
        serve(js, "#!/bin/sh\ni=0\nwhile [ $i -lt 20000 ]; do i=$((i+1)); done\necho $$\nexec sleep 300\n");
        pid_t p = run({"Quarv_sta", "-p", "239", "-s", "127.0.0.1.5.0", "-c", comm()});
        ASSERT_TRUE(waitFor(piece(p), "sent status RUNNING"));
        ASSERT_TRUE(waitFor(js.iwd + "/out.txt", "\n"));
        const pid_t job = std::stoi(slurp(js.iwd + "/out.txt"));
        c.stop(sock(p, "startd"), p);
        // Looks at the real process and not only at the report: the job must be in state T after
        // the stop and out of it after the continue.
        EXPECT_TRUE(waitForState(job, true)) << slurp(piece(p));
        // The third 63 is the report of the stop. It is awaited before the job is continued, so
        // that the two reports cannot get mixed up.
        ASSERT_TRUE(startd->waitForCount(3, 63, 120000));
        c.cont(sock(p, "startd"), p);
        EXPECT_TRUE(waitForState(job, false)) << slurp(piece(p));
        ASSERT_TRUE(startd->waitForCount(4, 63, 120000));
        int exit_status = -1;
        EXPECT_EQ(states(exit_status), (std::vector<std::string>{"READY", "RUNNING", c.stopped, "RUNNING"}));
        // The stop's report carries the job's processor time so far.
        std::vector<Received> got = startd->received();
        int seen = 0;
        for (const Received& r : got) {
            // Picks the third 63 and no other. The counter moves only for 63s, because the first
            // condition ends the test for the rest: READY makes it 1, RUNNING 2, and the stop 3.
            if (r.command != 63 || ++seen != 3) continue;
            std::string sid;
            Status st;
            BodyReader b = r.reader();
            ASSERT_TRUE(b.read([&](QvStream& s) { return s.route(sid) && st.routeFastPath(s); }));
            const rusage64& u = st.jobUsage().usage();
            // User and system time are added up in microseconds, so that even a small share of a
            // second counts as more than 0.
            EXPECT_GT(u.ru_utime.tv_sec * 1000000 + u.ru_utime.tv_usec + u.ru_stime.tv_sec * 1000000 +
                          u.ru_stime.tv_usec,
                      0);
        }
        kill(p, SIGTERM);
        EXPECT_EQ(reap(p), 0);
    }
}

// Every report carries the start time the startd wrote in the step's status
// file: 0 before it is there, then that time, whether the script reports,
// an order does (on the peer's thread) or the job runs for real.
TEST_F(RunNode, ReportsCarryTheStartTimeInTheStatusFile) {
    const time_t started = 1767000000;
    using Reports = std::vector<std::pair<std::string, time_t>>;
    struct Case {
        const char* what;
        const char* script;  // null: the job runs for real
        bool preempt;        // a 95 once the start time is written
        Reports want;
    } cases[] = {
        {"scripted", "status READY\nstatus RUNNING\nwait_file CUE\nstatus COMPLETED\nexit 0\n", false,
         {{"READY", 0}, {"RUNNING", 0}, {"COMPLETED", started}}},
        {"an order's report", "orders\nstatus READY\nstatus RUNNING\nwait_file CUE\nstatus COMPLETED\nexit 0\n",
         true, {{"READY", 0}, {"RUNNING", 0}, {"PREEMPTED", started}, {"COMPLETED", started}}},
        {"run for real", nullptr, false, {{"READY", 0}, {"RUNNING", 0}, {"COMPLETED", started}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Leaves out just the one case that changes user; the scripted cases also run without
        // root.
        if (c.script == nullptr && geteuid() != 0) continue;  // drops to another user: needs root
        TearDown();
        SetUp();
        // The script or the job waits for this file. That lets the test save the start time
        // between the second report and the last one.
        const std::string cue = root + "/cue";
        JobSpec js;
        std::vector<std::string> env;
        if (c.script != nullptr) {
            std::string text = c.script;
            // The path is known only after SetUp, so the table holds the placeholder CUE and the
            // real path is put in here.
            text.replace(text.find("CUE"), 3, cue);
            write("script", text);
            env.push_back("QV_STARTER_SCRIPT=" + root + "/script");
            serve(js, "");
        } else {
            js.iwd = userDir("home");
            serve(js, "#!/bin/sh\nwhile [ ! -e " + cue + " ]; do sleep 0.05; done\nexit 0\n");
        }
        // The startd makes the step's status file before its starter runs.
        StatusFile f(string("127.0.0.1.5.0"), string((root + "/x").c_str()));
        ASSERT_EQ(f.create(), StatusFile::STATUS_FILE_OK);
        pid_t p = run({"Quarv_sta", "-p", "239", "-s", "127.0.0.1.5.0", "-c", comm()}, env);
        // The start time is saved only after READY and RUNNING have come in, so these two must
        // still carry 0.
        ASSERT_TRUE(startd->waitForCount(2, 63, 120000)) << slurp(piece(p));
        // The job's start, as the startd writes it.
        ASSERT_EQ(f.save(StatusFile::START_TIME, static_cast<int64_t>(started)), StatusFile::STATUS_FILE_OK);
        if (c.preempt) {
            EXPECT_TRUE(sendOrder(sock(p, "startd"), JobPreemptCmd, [](Outgoing& o) { o.putInt(1); }));
            // The report of the preemption has to be in before the cue ends the run, or PREEMPTED
            // and COMPLETED could not be expected in this order.
            ASSERT_TRUE(startd->waitForCount(3, 63, 120000)) << slurp(piece(p));
        }
        // Lets the script's wait_file, or the loop in the job, go on to the end.
        std::ofstream(cue) << "go\n";
        EXPECT_EQ(reap(p), 0) << slurp(piece(p));
        ASSERT_TRUE(startd->waitForCount(c.want.size(), 63, 120000));
        EXPECT_EQ(reports(), c.want);
    }
}
