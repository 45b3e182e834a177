// The starter stand-in: plays the outside starter for the startd. It takes
// the startd's three command lines
//
//   Quarv_starter Quarv_sta -p 239 -s STEP -c COMM [-C DIR] [-f DIR]       step
//   Quarv_starter Quarv_sta -p 239 -c COMM [-C DIR] [-f DIR]               prestarted
//   Quarv_starter Quarv_sta -r -p 239 -s STEP -c COMM [-C DIR] [-f DIR]    recovery
//
// and refuses any other (usage line, exit 2). It listens on
// COMM/.<pid>_startd_sun (the startd's transactions, served as the framework
// speaks) and COMM/.<pid>_pos_sun (passed descriptors) and logs the command
// number of each connection. In the step form it asks the startd for its
// step (88) over the startd's Unix socket; the prestarted form announces
// itself (129) and takes its step from the startd (128, answered 1). With
// its step it makes its working directory <execute dir>/<step id>; on a node
// below the root of the step's tree (its level from 88 above 0) it removes
// that directory when it ends. It answers
// 237 (reject, its text logged) and 75 (ping) with an int, as its script says.
// On the descriptor socket it takes the command int and the passed
// descriptor, and writes one line through it: "starter <pid>: command <cmd>
// for step <step id>". The execute directory (EXECUTE_DIR) and
// the starter log (STARTER_LOG) come from the cluster configuration it
// inherits; it logs to "<starter log>.<pid>", the piece the startd merges.
// In the step and recovery forms it writes the checkpoint records of the
// step's status file at its start and the usages at its end. Every status
// it reports carries the start time the startd wrote in that file (0 until
// the startd has written it).
//
// The file named by QV_STARTER_SCRIPT picks its behaviour, one word per
// line, never a command:
//   exit CODE [MS]      exit with CODE after MS milliseconds
//   signal SIG [MS]     kill itself with signal SIG after MS milliseconds
//   ignore TERM         SIGTERM is logged only
//   answer CMD VALUE    answer command CMD (237 or 75) with the int VALUE
//                       (default 1)
//   answer CMD silence  read CMD and never answer it
//   answer CMD close    close the connection instead of answering
//   status STATE [MS]   after MS milliseconds sends the startd the step's
//                       new status (63; STATE a name such as RUNNING, or a
//                       number); a terminal one carries the usages so far
//   tasks_ended [MS]    after MS milliseconds tells the startd that the
//                       user's tasks ended (117)
//   terminate_tasks [MS] after MS milliseconds asks the startd to kill the
//                       tasks of its freezer group (269; its step id and its
//                       own pid) and logs the answer
//   wait_file PATH      waits until PATH exists (the test's cue)
//   wait_89 [MS]        after MS milliseconds, on a node below the step's
//                       root (its level from 88 above 0) waits for the
//                       startd's 89 and then reports COMPLETED; the root
//                       reports COMPLETED at once: its end is the step's
//                       end, which brings the others their 89
//   block_free NAME [MS] after MS milliseconds tells the startd that the
//                       block NAME of its step is free (265) and logs the
//                       answer
//   orders              the startd's orders act on the scripted step as on
//                       a job run for real, and the rest of the script is
//                       dropped when one ends it: SIGINT or SIGQUIT (kill,
//                       remove) report REMOVED, SIGTSTP or SIGUSR2 (vacate)
//                       VACATED, and the stand-in ends (exit 0); 95 reports
//                       PREEMPTED and 96 RUNNING
//   switch_failure ADAPTER IDS [MS] after MS milliseconds reports the
//                       windows IDS (comma-separated) of ADAPTER failed (92)
//                       and logs the answer
//   recovery LINE       LINE (any of the above) counts only in the recovery
//                       form; a recovery starter reads only such lines, so
//                       one script gives the first starter and its recovery
//                       starter each their own behaviour
// 156 from the startd (the step's schedd moved) is logged with its host
// and answered 1.
// While the file named by QV_STARTER_SSHD_FAIL exists, an sshd cannot be
// started: 241 makes no socket and answers -1.
// A job limit (78) from the startd acts on a job run for real: types 0 and 2
// (hard) end the job's process group with SIGKILL and the step ends REMOVED
// with a message naming the limit, then its usages; types 1 and 3 (soft)
// send the group SIGXCPU and change nothing else.
// The status and tasks_ended lines run in order over the startd's Unix
// socket (COMM/startd_unix_stream); an exit or signal line then counts its
// delay from the end of that sequence.
// Without a script, a step fetched with 88 that names an executable is run
// for real: the program's spooled copy is fetched from the schedd (the send
// executable command) into the working directory, READY is reported, a
// child drops to the owner's ids (supplementary groups, gid, uid, each
// checked), goes to the initial directory, opens its input, output and
// error files as the owner (/dev/null when unset) and execs the program with
// its arguments, no shell; then RUNNING, the tasks' end (117) and COMPLETED
// with the real wait status and usages, and the stand-in exits 0. With "-f
// ROOT" the job joins the starter's freezer group ROOT/<startd pid>/<own
// pid> (its tasks file, when the startd made the group) before it runs. A step it
// cannot start is reported REJECTED with the reason.
// In the step form, once it has its step, it also listens on
// COMM/.<step id>_child_sun and answers 242 (a root peer only, by
// SO_PEERCRED; any other is hung up on) with the step's owner and its
// environment: the job's entries in their order, then HOME, USER, LOGNAME,
// SHELL and PATH ("/usr/bin:/bin") where the job gives none, as its job
// gets them. That socket goes with the others.
// What the startd expects of a starter whose job runs, and the stand-in
// does while its job runs for real (every report carries the usages so
// far):
//   SIGINT, SIGQUIT   end the job's process group (SIGTERM, then SIGKILL
//                     after 5 s) and report REMOVED
//   SIGTSTP, SIGUSR2  the same, reported VACATED
//   SIGUSR1           stops the group (SIGSTOP) and reports SUSPENDED
//   SIGCONT           continues it and reports RUNNING
//   219               delivers its signal (SIGTERM without one) to the group,
//                     then SIGKILL after 5 s; command 53 ends the step
//                     REMOVED, 56 VACATED
//   95, 96            stop the group and report PREEMPTED; continue it and
//                     report RUNNING
//   89                ends the job as the signals do and reports COMPLETED
// Each end goes out with the job's real wait status; SIGTERM still ends the
// stand-in and its job without a report.
// Otherwise, without a script it runs until a signal ends it. SIGTERM, SIGINT, SIGQUIT,
// SIGTSTP and SIGUSR2 end it (exit 0); SIGHUP, SIGUSR1 and SIGCONT are
// logged only. When it ends on its own it removes both sockets; a starter
// that kills itself leaves them, as a crashed one would.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include "config/QvConfig.h"
#include "fwork/NetFile.h"
#include "job/Credential.h"
#include "job/Step.h"
#include "job/StepVars.h"
#include "config/QvConfigReadKeywords.h"
#include "config/QvConfigReader.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "job/Job.h"
#include "job/QvLimit.h"
#include "job/Node.h"
#include "job/Task.h"
#include "wlm/wlm.h"
#include "job/Status.h"
#include "job/StatusFile.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"

namespace {

FILE* logf = stderr;

void logline(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(logf, fmt, ap);
    va_end(ap);
    fflush(logf);
}

int usage() {
    fprintf(stderr,
            "usage: Quarv_starter Quarv_sta [-r] -p 239 [-s step_id] -c comm_dir [-C starter_dir] [-f freezer_dir]\n");
    return 2;
}

struct CommandLine {
    bool recovery = false;
    std::string step_id;
    std::string comm;
    std::string starter_dir;
    std::string freezer_dir;
};

// The three forms, and nothing else.
bool parse(int argc, char** argv, CommandLine& cl) {
    std::vector<std::string> a(argv, argv + argc);
    size_t i = 1;
    if (a.size() < 2 || a[i++] != "Quarv_sta") return false;
    if (i < a.size() && a[i] == "-r") {
        cl.recovery = true;
        ++i;
    }
    if (i + 1 >= a.size() || a[i] != "-p" || a[i + 1] != "239") return false;
    i += 2;
    if (i < a.size() && a[i] == "-s") {
        if (i + 1 >= a.size() || a[i + 1].empty()) return false;
        cl.step_id = a[i + 1];
        i += 2;
    } else if (cl.recovery) {
        return false;
    }
    if (i + 1 >= a.size() || a[i] != "-c" || a[i + 1].empty()) return false;
    cl.comm = a[i + 1];
    i += 2;
    if (i < a.size() && a[i] == "-C") {
        if (i + 1 >= a.size()) return false;
        cl.starter_dir = a[i + 1];
        i += 2;
    }
    if (i < a.size() && a[i] == "-f") {
        if (i + 1 >= a.size()) return false;
        cl.freezer_dir = a[i + 1];
        i += 2;
    }
    return i == a.size();
}

struct Answer {
    enum { VALUE, SILENCE, CLOSE } how = VALUE;
    int value = 1;
};

struct Send {
    enum { STATUS, TASKS_ENDED, TERMINATE_TASKS, WAIT_FILE, BLOCK_FREE, WAIT_89, SWITCH_FAILURE } kind = STATUS;
    int state = 0;
    int delay_ms = 0;
    std::string path;  // the file waited for, the free block's or the adapter's name
    std::vector<int> windows;  // the failed windows
};

struct Script {
    enum { RUN, EXIT, SIGNAL } action = RUN;
    int value = 0;
    int delay_ms = 0;
    bool ignore_term = false;
    bool orders = false;
    // How commands on the startd socket are answered.
    std::map<int, Answer> answers{{237, Answer{}}, {75, Answer{}}};
    std::vector<Send> sends;
};

// A state by its name ("RUNNING") or number; -1 when it is neither.
int stateOf(const std::string& w) {
    for (int i = 0; i < Status::StateCount; ++i)
        if (w == Status::stateName(static_cast<Status::state_code>(i))) return i;
    char* end = nullptr;
    long v = strtol(w.c_str(), &end, 10);
    if (end && *end == '\0' && !w.empty() && v >= 0 && v < Status::StateCount) return static_cast<int>(v);
    return -1;
}

Script readScript(bool recovery) {
    Script s;
    const char* path = getenv("QV_STARTER_SCRIPT");
    if (!path || !*path) return s;
    std::ifstream in(path);
    if (!in) {
        logline("script %s cannot be read, errno %d\n", path, errno);
        return s;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string w;
        if (!(words >> w) || w[0] == '#') continue;
        // Each form reads its own lines only.
        if ((w == "recovery") != recovery) continue;
        if (recovery) {
            std::string rest;
            std::getline(words, rest);
            line = rest;
            words.clear();
            words.str(rest);
            if (!(words >> w)) continue;
        }
        if (w == "exit" || w == "signal") {
            int v = 0, ms = 0;
            if (!(words >> v)) {
                logline("script line ignored: %s\n", line.c_str());
                continue;
            }
            words >> ms;
            s.action = w == "exit" ? Script::EXIT : Script::SIGNAL;
            s.value = v;
            s.delay_ms = ms < 0 ? 0 : ms;
        } else if (w == "status" || w == "tasks_ended" || w == "terminate_tasks") {
            Send one;
            if (w == "status") {
                std::string name;
                if (!(words >> name) || (one.state = stateOf(name)) < 0) {
                    logline("script line ignored: %s\n", line.c_str());
                    continue;
                }
            } else {
                one.kind = w == "tasks_ended" ? Send::TASKS_ENDED : Send::TERMINATE_TASKS;
            }
            int ms = 0;
            words >> ms;
            one.delay_ms = ms < 0 ? 0 : ms;
            s.sends.push_back(one);
        } else if (w == "block_free") {
            Send one;
            one.kind = Send::BLOCK_FREE;
            if (!(words >> one.path)) {
                logline("script line ignored: %s\n", line.c_str());
                continue;
            }
            int ms = 0;
            words >> ms;
            one.delay_ms = ms < 0 ? 0 : ms;
            s.sends.push_back(one);
        } else if (w == "switch_failure") {
            Send one;
            one.kind = Send::SWITCH_FAILURE;
            std::string ids;
            if (!(words >> one.path >> ids)) {
                logline("script line ignored: %s\n", line.c_str());
                continue;
            }
            std::istringstream list(ids);
            for (std::string id; std::getline(list, id, ',');) one.windows.push_back(std::atoi(id.c_str()));
            int ms = 0;
            words >> ms;
            one.delay_ms = ms < 0 ? 0 : ms;
            s.sends.push_back(one);
        } else if (w == "wait_89") {
            Send one;
            one.kind = Send::WAIT_89;
            one.state = Status::STATE_COMPLETED;
            int ms = 0;
            words >> ms;
            one.delay_ms = ms < 0 ? 0 : ms;
            s.sends.push_back(one);
        } else if (w == "wait_file") {
            Send one;
            one.kind = Send::WAIT_FILE;
            if (!(words >> one.path)) {
                logline("script line ignored: %s\n", line.c_str());
                continue;
            }
            s.sends.push_back(one);
        } else if (w == "orders") {
            s.orders = true;
        } else if (w == "ignore" && (words >> w) && w == "TERM") {
            s.ignore_term = true;
        } else if (w == "answer") {
            int cmd = 0;
            std::string how;
            if (!(words >> cmd >> how) || s.answers.count(cmd) == 0) {
                logline("script line ignored: %s\n", line.c_str());
                continue;
            }
            Answer a;
            if (how == "silence") {
                a.how = Answer::SILENCE;
            } else if (how == "close") {
                a.how = Answer::CLOSE;
            } else {
                char* end = nullptr;
                long v = strtol(how.c_str(), &end, 10);
                if (end == how.c_str() || *end != '\0') {
                    logline("script line ignored: %s\n", line.c_str());
                    continue;
                }
                a.value = static_cast<int>(v);
            }
            s.answers[cmd] = a;
        } else {
            logline("script line ignored: %s\n", line.c_str());
        }
    }
    return s;
}

// A listening Unix socket; a path that does not fit is refused, never cut.
int listenOn(const std::string& path) {
    sockaddr_un sa{};
    if (path.size() >= sizeof sa.sun_path) {
        logline("socket path %s does not fit a Unix socket address, refused\n", path.c_str());
        return -1;
    }
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
        logline("cannot listen on %s, errno %d\n", path.c_str(), errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool readFully(int fd, unsigned char* buf, size_t n, int timeout_ms) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The step as qvspawn's tasks see it (set once the step is fetched).
struct RunSpec;
const RunSpec* spawn_step = nullptr;
void serveSpawn(int fd, int cmd);

// The transactions of one connection from the startd: each header's command
// is logged; 237 and 75 are answered as the script says, the connection
// ends after any other command, command 0 or the startd's close.
// The descriptor socket: a command int in this machine's order, then two
// bytes carrying the descriptor. A line goes out through the descriptor.
void servePos(int listener, const std::string& step_id) {
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    int cmd = 0;
    if (!readFully(c, reinterpret_cast<unsigned char*>(&cmd), sizeof cmd, 2000)) {
        logline("connection on pos socket: no command\n");
        close(c);
        return;
    }
    logline("connection on pos socket: command %d\n", cmd);
    char data[2];
    iovec iov{data, sizeof data};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    pollfd p{c, POLLIN, 0};
    ssize_t n = poll(&p, 1, 2000) > 0 ? recvmsg(c, &msg, MSG_CMSG_CLOEXEC) : -1;
    int passed = -1;
    for (cmsghdr* h = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; h != nullptr; h = CMSG_NXTHDR(&msg, h))
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS && h->cmsg_len == CMSG_LEN(sizeof(int)))
            memcpy(&passed, CMSG_DATA(h), sizeof passed);
    if (passed < 0) {
        logline("pos socket: no descriptor with command %d\n", cmd);
    } else if ((cmd == SpawnMpichParallelTaskCmd || cmd == SpawnSSHDCmd) && spawn_step != nullptr) {
        // A task or the sshd of a step that is known: served beside the loop.
        std::thread(serveSpawn, passed, cmd).detach();
    } else {
        const std::string line = "starter " + std::to_string(getpid()) + ": command " + std::to_string(cmd) +
                                 " for step " + (step_id.empty() ? std::string("(none)") : step_id) + "\n";
        if (send(passed, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size()))
            logline("pos socket: wrote to the passed descriptor for command %d\n", cmd);
        else
            logline("pos socket: cannot write to the passed descriptor, errno %d\n", errno);
        close(passed);
    }
    close(c);
}

rusage64 usageOf(int who) {
    rusage r{};
    getrusage(who, &r);
    rusage64 u{};
    u.ru_utime = {r.ru_utime.tv_sec, r.ru_utime.tv_usec};
    u.ru_stime = {r.ru_stime.tv_sec, r.ru_stime.tv_usec};
    u.ru_maxrss = r.ru_maxrss;
    u.ru_minflt = r.ru_minflt;
    u.ru_majflt = r.ru_majflt;
    u.ru_nvcsw = r.ru_nvcsw;
    u.ru_nivcsw = r.ru_nivcsw;
    return u;
}

// One transaction to the startd over its Unix socket, as its own starter:
// header, body, end of record, then the startd's int answer (-2 when the
// exchange failed). Root on the startd's socket needs no handshake.
int sendToStartd(const std::string& comm, int command, unsigned route,
                 const std::function<bool(QvStream&)>& body) {
    const std::string path = comm + "/startd_unix_stream";
    sockaddr_un sa{};
    if (path.size() >= sizeof sa.sun_path) return -2;
    sa.sun_family = AF_UNIX;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -2;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        logline("cannot connect to %s, errno %d\n", path.c_str(), errno);
        close(fd);
        return -2;
    }
    QvStream s(new FileDesc(fd), 30);
    s.encode();
    int cmd = command, version = 239, security = 0;
    unsigned rt = route;
    int answer = -2;
    if (s.route(cmd) && s.route(rt) && s.route(version) && s.route(security) && body(s) && s.endofrecord(TRUE)) {
        s.decode();
        int a = -2;
        if (s.route(a)) answer = a;
        s.skiprecord();
    }
    return answer;
}

std::atomic<bool> stop_sends{false};

// With "orders" the script's statuses and the orders' go one way, and an
// order that ends the step drops the rest of the script.
std::atomic<bool> scripted_orders{false};
void scriptedStatus(int state);

// The step's level in its tree, from 88 (-1: not known), and whether the
// startd's 89 came.
std::atomic<int> step_level{-1};
std::mutex complete_lock;
std::condition_variable complete_cv;
bool complete_came = false;

void completeCame() {
    {
        std::lock_guard<std::mutex> g(complete_lock);
        complete_came = true;
    }
    complete_cv.notify_all();
}

// The freezer root of "-f" (empty without it).
std::string freezer_root;

void saveUsages(StatusFile& f);

// The step's start time as the startd wrote it into the status file at the
// job's start (0 before that, or without a file). Every report carries it:
// the startd takes the whole report as the step's status.
time_t startTimeIn(StatusFile* file) {
    int64_t t = 0;
    if (file == nullptr || file->restore(StatusFile::START_TIME, t) != StatusFile::STATUS_FILE_OK) return 0;
    return static_cast<time_t>(t);
}

// A terminal status goes after the usages are in the status file, as the
// startd moves the file away when it takes that status.
std::atomic<bool> usages_saved{false};

void runSends(const std::vector<Send>& sends, const std::string& comm, const std::string& step_id,
              StatusFile* file) {
    int last = Status::STATE_PENDING;
    for (const Send& one : sends) {
        const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(one.delay_ms);
        while (!stop_sends && std::chrono::steady_clock::now() < at)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (stop_sends) return;
        std::string sid = step_id;
        if (one.kind == Send::TASKS_ENDED) {
            int a = sendToStartd(comm, 117, 0x54000075u, [&](QvStream& s) { return s.route(sid) != 0; });
            logline("sent tasks_ended, answer %d\n", a);
            continue;
        }
        if (one.kind == Send::WAIT_FILE) {
            while (!stop_sends && access(one.path.c_str(), F_OK) != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            logline("found %s\n", one.path.c_str());
            continue;
        }
        if (one.kind == Send::BLOCK_FREE) {
            std::string block = one.path;
            int a = sendToStartd(comm, 265, 0x54000109u,
                                 [&](QvStream& s) { return s.route(sid) != 0 && s.route(block) != 0; });
            logline("sent block_free %s, answer %d\n", block.c_str(), a);
            continue;
        }
        if (one.kind == Send::SWITCH_FAILURE) {
            string adapter(one.path.c_str());
            std::vector<int> ids = one.windows;
            int a = sendToStartd(comm, 92, 0x5400005Cu, [&](QvStream& s) {
                int n = static_cast<int>(ids.size());
                if (!s.route(adapter) || !s.route(n)) return false;
                for (int& id : ids)
                    if (!s.route(id)) return false;
                return true;
            });
            logline("sent switch_failure %s, answer %d\n", one.path.c_str(), a);
            continue;
        }
        if (one.kind == Send::WAIT_89 && step_level > 0) {
            logline("waiting for 89 at level %d\n", step_level.load());
            std::unique_lock<std::mutex> g(complete_lock);
            while (!stop_sends && !complete_came) complete_cv.wait_for(g, std::chrono::milliseconds(50));
            if (stop_sends) return;
            logline("89 came: the step is COMPLETED here\n");
        }
        if (one.kind == Send::TERMINATE_TASKS) {
            int me = static_cast<int>(getpid());
            int a = sendToStartd(comm, 269, 0x5400010Du,
                                 [&](QvStream& s) { return s.route(sid) != 0 && s.route(me) != 0; });
            logline("sent terminate_tasks, answer %d\n", a);
            continue;
        }
        if (scripted_orders) {
            scriptedStatus(one.state);
            continue;
        }
        Status st;
        st.state(static_cast<Status::state_code>(last));
        st.state(static_cast<Status::state_code>(one.state));
        if (st.isTerminated()) {
            if (file && !usages_saved) {
                saveUsages(*file);
                usages_saved = true;
            }
            st.jobUsage().usage() = usageOf(RUSAGE_CHILDREN);
            st.starterUsage().usage() = usageOf(RUSAGE_SELF);
        }
        st.startTime(startTimeIn(file));
        int a = sendToStartd(comm, 63, 0x5400003Fu,
                             [&](QvStream& s) { return s.route(sid) && st.routeFastPath(s); });
        logline("sent status %s, answer %d\n", st.stateName(), a);
        last = one.state;
    }
}

void saveUsages(StatusFile& f) {
    rusage self{}, kids{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &kids);
    auto conv = [](const rusage& r) {
        rusage64 u{};
        u.ru_utime = {r.ru_utime.tv_sec, r.ru_utime.tv_usec};
        u.ru_stime = {r.ru_stime.tv_sec, r.ru_stime.tv_usec};
        u.ru_maxrss = r.ru_maxrss;
        u.ru_minflt = r.ru_minflt;
        u.ru_majflt = r.ru_majflt;
        u.ru_inblock = r.ru_inblock;
        u.ru_oublock = r.ru_oublock;
        u.ru_nvcsw = r.ru_nvcsw;
        u.ru_nivcsw = r.ru_nivcsw;
        return u;
    };
    if (f.save(StatusFile::ACCUM_USAGE, conv(kids)) != 0 || f.save(StatusFile::STARTER_USAGE, conv(self)) != 0)
        logline("cannot write the usages to %s\n", f.fileName().data());
}

// What running a step needs of the job the startd handed over.
struct RunSpec {
    bool have = false;
    std::string step_id, executable, arguments, iwd, input, output, error, user, schedd_host;
    int schedd_port = 9605;
    uid_t uid = 0;
    std::vector<std::string> environment;
    // The CPUs assigned to the step's task instance (none: no binding).
    std::vector<int> cpus;
};

// The CPUs of the first assigned instance of the step's task (the one
// the startd's class is computed from).
std::vector<int> assignedCpus(Step& step) {
    std::vector<int> out;
    UiLink<Node>* link = nullptr;
    Node* node = step.getFirstNode(link);
    if (node == nullptr) return out;
    Task* task = step.mode() == Step::PARALLEL ? node->getAnyNonMasterTask() : step.masterTask();
    if (task == nullptr) return out;
    for (TaskInstance* ti : task->instances()) {
        out = ti->cpuUsage().cpus();
        if (!out.empty()) break;
    }
    return out;
}

// The cgroup.procs files of this stand-in's WLM class, where it exists.
std::vector<std::string> wlmClassProcs() {
    std::vector<std::string> out;
    if (int rc = wlm_initialize(WLM_VERSION); rc != 0 && rc != WLM_INITIALIZED) return out;
    const std::string cls = "QUARV/" + std::to_string(getpid());
    for (const char* ctl : {"cpu", "cpuacct", "memory", "hugetlb"}) {
        const std::string dir = wlm_class_dir(ctl, cls.c_str());
        struct stat st;
        if (dir.empty() || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const std::string procs = dir + "/cgroup.procs";
        bool seen = false;
        for (const std::string& p : out) seen = seen || p == procs;
        if (!seen) out.push_back(procs);
    }
    return out;
}

// The level and the job that follow a found step (88) or come with 128.
bool readStep(QvStream& s, int& level, std::string& job_id, std::string& step_id, RunSpec* run = nullptr) {
    if (!s.route(level)) return false;
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return false;
    Job* j = dynamic_cast<Job*>(e);
    bool ok = j != nullptr;
    if (ok) {
        job_id = j->id().data();
        JobStep::cursor_t c = nullptr;
        Step* first = j->getFirstJobStep(c);
        step_id = first != nullptr ? first->id().data() : "";
        if (run != nullptr && first != nullptr && j->credential() != nullptr) {
            StepVars& v = first->getStepVars();
            run->have = true;
            run->step_id = step_id;
            run->executable = v.executable.data();
            run->arguments = v.arguments.data();
            run->iwd = v.initialDir.data();
            run->input = v.input.data();
            run->output = v.output.data();
            run->error = v.error.data();
            run->user = j->credential()->userName().data();
            run->uid = j->credential()->uid();
            run->schedd_host = j->scheddHost().data();
            for (int i = 0; i < v.environment.size(); ++i) run->environment.emplace_back(v.environment[i].data());
            run->cpus = assignedCpus(*first);
        }
    }
    Element::discard(e);
    return ok;
}

// The environment the step's job gets (see runStep): the job's entries, then
// the login entries it does not give.
std::vector<std::string> stepEnvironment(const RunSpec& r) {
    std::vector<std::string> env = r.environment;
    const struct passwd* pw = getpwnam(r.user.c_str());
    auto has = [&](const char* key) {
        const size_t n = strlen(key);
        for (const std::string& e : env)
            if (e.compare(0, n, key) == 0 && e.size() > n && e[n] == '=') return true;
        return false;
    };
    if (!has("HOME")) env.push_back(std::string("HOME=") + (pw ? pw->pw_dir : "/"));
    if (!has("USER")) env.push_back("USER=" + r.user);
    if (!has("LOGNAME")) env.push_back("LOGNAME=" + r.user);
    if (!has("SHELL")) env.push_back(std::string("SHELL=") + (pw && *pw->pw_shell ? pw->pw_shell : "/bin/sh"));
    if (!has("PATH")) env.push_back("PATH=/usr/bin:/bin");
    return env;
}

// 242 on the step's child socket: the owner and the environment, to root only
// (the environment may hold the user's secrets).
bool serveUserEnv(Peer& peer, const std::string& path, const RunSpec& r) {
    if (r.step_id.empty() || r.step_id.find('/') != std::string::npos || r.step_id.find("..") != std::string::npos)
        return false;
    if (path.size() >= sizeof(sockaddr_un{}.sun_path) || !peer.listenUnix(path)) return false;
    const std::string user = r.user;
    const std::vector<std::string> env = stepEnvironment(r);
    peer.on(QueryUserEnvCmd, [user, env](Exchange& x) {
        ucred c{};
        socklen_t len = sizeof c;
        QvStream* st = x.stream();
        if (st == nullptr || getsockopt(st->get_fd(), SOL_SOCKET, SO_PEERCRED, &c, &len) != 0 || c.uid != 0) {
            logline("242 refused: the peer is not root\n");
            x.hangUp();
            return;
        }
        Outgoing o = Outgoing::record();
        o.putString(user).putInt(static_cast<int>(env.size()));
        for (const std::string& e : env) o.putString(e);
        x.reply(o);
        logline("242 answered for %s\n", user.c_str());
    });
    logline("listening on %s\n", path.c_str());
    return true;
}

// The working directory made for the step (empty: none).
std::mutex working_lock;
std::string working_dir;

void makeWorkingDir(const std::string& exec_dir, const std::string& step_id) {
    if (exec_dir.empty() || step_id.empty() || step_id.find('/') != std::string::npos || step_id == "..") return;
    const std::string dir = exec_dir + "/" + step_id;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        logline("cannot make %s, errno %d\n", dir.c_str(), errno);
    } else {
        logline("working directory %s\n", dir.c_str());
        std::lock_guard<std::mutex> g(working_lock);
        working_dir = dir;
    }
}

// Below the root of a step's tree the startd leaves the step's directory to
// its starter (it removes it only on the node of the master task).
void removeWorkingDirBelowRoot() {
    std::lock_guard<std::mutex> g(working_lock);
    if (working_dir.empty() || step_level <= 0) return;
    std::error_code ec;
    std::filesystem::remove_all(working_dir, ec);
    if (ec)
        logline("cannot remove %s: %s\n", working_dir.c_str(), ec.message().c_str());
    else
        logline("removed working directory %s\n", working_dir.c_str());
    working_dir.clear();
}

// 88 to the startd: found flag, then the level and the job; answered 1.
void fetchStep(const std::string& comm, const std::string& step_id, const std::string& exec_dir, RunSpec& run) {
    auto c = PeerConnection::unixPath(comm + "/startd_unix_stream", 60, 2000);
    if (!c || !c->send(Outgoing(SendJobStepCmd).from(QV_XactStarter).to(QV_XactStartd).putString(step_id).putInt(
                  static_cast<int>(getpid())))) {
        logline("88: cannot reach the startd\n");
        return;
    }
    std::optional<int> found = c->readAck();
    if (!found) {
        logline("88: no answer\n");
        return;
    }
    if (*found != 1) {
        logline("88: found %d\n", *found);
        c->endOfTransmission();
        return;
    }
    int level = -1;
    std::string job_id, got_step;
    QvStream& s = c->stream();
    s.decode();
    const bool ok = readStep(s, level, job_id, got_step, &run);
    s.skiprecord();
    logline("88: found 1, level %d, job %s, step %s%s\n", level, job_id.c_str(), got_step.c_str(),
            ok ? "" : " (job unreadable)");
    if (ok) step_level = level;
    c->send(Outgoing::record().putInt(1));
    c->endOfTransmission();
    if (ok) makeWorkingDir(exec_dir, got_step);
}

// One status report (63) as the starter of the step; a terminal one carries
// the usages, which go into the status file first.
// The reports of the job's road go one at a time: the run's own and the
// orders' (signals and the startd's transactions) share the last state.
std::mutex report_lock;
// The job's process group while it runs (0: none), for the signals that end
// the stand-in.
std::atomic<pid_t> job_pgid{0};

// The job's processor times so far: its waited children and, while it
// runs, the group leader's own and its waited children's (/proc).
rusage64 jobUsageSoFar() {
    rusage64 u = usageOf(RUSAGE_CHILDREN);
    const pid_t pg = job_pgid;
    if (pg <= 1) return u;
    std::ifstream in("/proc/" + std::to_string(pg) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close_paren = text.rfind(')');
    if (close_paren == std::string::npos) return u;
    std::istringstream rest(text.substr(close_paren + 2));
    std::string w;
    long long ticks[4] = {0, 0, 0, 0};
    // Fields 3 to 13, then utime, stime, cutime, cstime.
    for (int i = 3; i <= 13 && (rest >> w); ++i) {
    }
    for (long long& t : ticks)
        if (!(rest >> t)) return u;
    const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    auto add = [hz](auto& tv, long long t) {
        const long long us = tv.tv_usec + (t % hz) * 1000000 / hz;
        tv.tv_sec += t / hz + us / 1000000;
        tv.tv_usec = us % 1000000;
    };
    add(u.ru_utime, ticks[0] + ticks[2]);
    add(u.ru_stime, ticks[1] + ticks[3]);
    return u;
}

int reportStatus(const std::string& comm, const std::string& step_id, int& last, int state, int exit_status,
                 const std::string& message, StatusFile* file) {
    std::lock_guard<std::mutex> g(report_lock);
    Status st;
    st.state(static_cast<Status::state_code>(last));
    st.state(static_cast<Status::state_code>(state));
    st.exitStatus(exit_status);
    if (!message.empty()) st.setMessage(Status::MSG_ERROR, string(message.c_str()));
    if (st.isTerminated()) {
        if (file && !usages_saved) {
            saveUsages(*file);
            usages_saved = true;
        }
    }
    st.jobUsage().usage() = jobUsageSoFar();
    st.starterUsage().usage() = usageOf(RUSAGE_SELF);
    st.startTime(startTimeIn(file));
    std::string sid = step_id;
    int a = sendToStartd(comm, 63, 0x5400003Fu, [&](QvStream& s) { return s.route(sid) && st.routeFastPath(s); });
    logline("sent status %s, answer %d\n", st.stateName(), a);
    last = state;
    return a;
}

// An order that ends the job names the state its end is reported with
// (0: none yet; the first order wins).
std::atomic<int> end_state{0};
// SIGKILL follows SIGTERM after this long when the group lives on.
constexpr int KillGraceSeconds = 5;
std::mutex end_lock;
std::condition_variable job_ended;
std::thread killer;

// Where the orders' own reports go (set once the step runs for real).
struct RunReports {
    std::string comm, step_id;
    StatusFile* file = nullptr;
    int last = Status::STATE_PENDING;
    std::atomic<bool> on{false};
} run_reports;

// A report of the running job's new state, made by an order.
void reportOrder(int state) {
    if (!run_reports.on) return;
    reportStatus(run_reports.comm, run_reports.step_id, run_reports.last, state, 0, "", run_reports.file);
}

// "orders": the script's own reports, and the end of the scripted step by
// an order (the script's later lines are dropped).
std::mutex order_lock;
void scriptedStatus(int state) {
    std::lock_guard<std::mutex> g(order_lock);
    if (!stop_sends) reportOrder(state);
}
void endByOrder(int state) {
    std::lock_guard<std::mutex> g(order_lock);
    stop_sends = true;
    reportOrder(state);
}

// Ends the job's group: sig first (continued, so that a stopped group
// takes it), SIGKILL after the grace time; its end is reported as state.
void endJob(int state, int sig) {
    int none = 0;
    end_state.compare_exchange_strong(none, state);
    const pid_t pg = job_pgid;
    logline("ending the job's processes (group %d) with signal %d, the end reported as %s\n", static_cast<int>(pg),
            sig, Status::stateName(static_cast<Status::state_code>(end_state.load())));
    if (pg <= 1) return;
    kill(-pg, sig);
    kill(-pg, SIGCONT);
    std::lock_guard<std::mutex> g(end_lock);
    if (killer.joinable()) return;
    killer = std::thread([pg] {
        std::unique_lock<std::mutex> l(end_lock);
        if (!job_ended.wait_for(l, std::chrono::seconds(KillGraceSeconds), [] { return job_pgid == 0; })) {
            logline("the job's group %d lives on: SIGKILL\n", static_cast<int>(pg));
            kill(-pg, SIGKILL);
        }
    });
}

// Stops (SIGSTOP) or continues (SIGCONT) the job's group and reports state.
void pauseJob(bool stop, int state) {
    const pid_t pg = job_pgid;
    logline("%s the job's processes (group %d)\n", stop ? "stopping" : "continuing", static_cast<int>(pg));
    if (pg <= 1) {
        if (scripted_orders) reportOrder(state);
        return;
    }
    kill(-pg, stop ? SIGSTOP : SIGCONT);
    reportOrder(state);
}

// The job's end: wakes the grace timer.
void jobGone() {
    {
        std::lock_guard<std::mutex> g(end_lock);
        job_pgid = 0;
    }
    job_ended.notify_all();
}

// A hard limit (78, types 0 and 2) ended the job: the step ends REMOVED with
// this text.
std::mutex limit_lock;
std::string limit_text;

const char* limitName(int type) {
    static const char* const names[] = {"task cpu hard",   "task cpu soft",   "hard wall clock",
                                        "soft wall clock", "ckpt time hard",  "ckpt time soft"};
    return type >= 0 && type <= 5 ? names[type] : "unknown";
}

// 78 from the startd: a hard limit kills the job's process group, a soft one
// sends it SIGXCPU; nothing else changes.
void jobLimit(Exchange& x) {
    BodyReader b = x.body();
    const int type = b.readInt();
    int64_t hard = -1, soft = -1;
    b.read([&](QvStream& s) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) return false;
        if (auto* l = dynamic_cast<QvLimit*>(e)) {
            hard = l->hard;
            soft = l->soft;
        }
        Element::discard(e);
        return true;
    });
    const pid_t pg = job_pgid;
    logline("78: limit type %d (%s), hard %lld, soft %lld, job group %d\n", type, limitName(type),
            static_cast<long long>(hard), static_cast<long long>(soft), static_cast<int>(pg));
    if (pg <= 1) return;
    if (type == 0 || type == 2) {
        {
            std::lock_guard<std::mutex> g(limit_lock);
            limit_text = std::string("Starter: the job exceeded its ") + limitName(type) + " limit of " +
                         std::to_string(hard) + " seconds";
        }
        kill(-pg, SIGKILL);
    } else if (type == 1 || type == 3) {
        kill(-pg, SIGXCPU);
    }
}

// 219 from the startd: its signal (SIGTERM without one) goes to the job's
// group; a kill (53) ends the step REMOVED, a vacate (56) VACATED.
void signalJob(Exchange& x) {
    BodyReader b = x.body();
    const int sig = b.readInt();
    const std::string sid = b.readString();
    const int command = b.readInt();
    const int kill_ok = b.readInt();
    const int flag = b.readInt();
    logline("219: signal %d for step %s, command %d, kill_OK %d, signal flag %d\n", sig, sid.c_str(), command,
            kill_ok, flag);
    if (job_pgid <= 1) return;
    const int to_send = flag == 1 && sig > 0 && sig < NSIG ? sig : SIGTERM;
    if (command == KillJobCmd)
        endJob(Status::STATE_REMOVED, to_send);
    else if (command == VacateJobCmd)
        endJob(Status::STATE_VACATED, to_send);
    else
        kill(-job_pgid, to_send);
}

// The spooled copy of the step's program, from the schedd that holds the
// job, into the working directory as the owner's (mode 0700).
bool fetchExecutable(const RunSpec& r, const std::string& path, uid_t uid, gid_t gid, std::string& why) {
    const int port = r.schedd_port;
    std::string from;
    if (const char* node = getenv("QV_NODE_NAME"); node && *node) {
        sockaddr_storage a;
        socklen_t len = 0;
        char text[INET_ADDRSTRLEN] = "";
        if (HostResolver::addressOf(node, AF_INET, a, len) == 0 &&
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(a).sin_addr, text, sizeof text) != nullptr)
            from = text;
    }
    auto c = PeerConnection::tcp(r.schedd_host.c_str(), port, from.empty() ? nullptr : from.c_str(), 60, 10000);
    if (!c || !c->send(Outgoing(SendExecutableCmd).from(QV_XactStarter).to(QV_XactSchedd).putString(r.step_id))) {
        why = "cannot reach the schedd " + r.schedd_host + " port " + std::to_string(port);
        return false;
    }
    QvStream& st = c->stream();
    st.decode();
    int code = 0;
    if (!st.skiprecord() || !st.route(code) || code != 1) {
        why = "the schedd has no executable for the step (code " + std::to_string(code) + ")";
        return false;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        why = "cannot create " + path + ", errno " + std::to_string(errno);
        return false;
    }
    st.skiprecord();
    NetFile f;
    const int64_t n = f.receiveFile(st, fd);
    const bool ok = n >= 0 && fchown(fd, uid, gid) == 0 && fchmod(fd, 0700) == 0;
    close(fd);
    c->endOfTransmission();
    if (!ok) {
        why = "cannot receive the executable into " + path;
        unlink(path.c_str());
        return false;
    }
    logline("executable %s: %lld bytes\n", path.c_str(), static_cast<long long>(n));
    return true;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

// Opens one of the job's files onto target, as the job's user (in the
// child, after the ids were dropped): async-signal-safe calls only.
bool openOnto(const char* path, int flags, int target) {
    const int fd = open(path, flags | O_NOCTTY, 0644);
    if (fd < 0) return false;
    if (fd != target) {
        if (dup2(fd, target) < 0) return false;
        close(fd);
    }
    return true;
}

// One XDR int record straight on the connection (the library reads it
// off the socket).
bool sendIntRecord(int fd, int v) {
    const uint32_t words[2] = {htonl(0x80000004u), htonl(static_cast<uint32_t>(v))};
    return send(fd, words, sizeof words, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof words);
}

// The step's sshd stand-ins: listening sockets kept for the starter's life.
std::mutex sshd_lock;
std::vector<int> sshd_sockets;

// 167 and 241 on a connection the startd passed (see QvSpawn.h). 241: a
// listening socket as the step's sshd, its port answered (-1 when none
// could be made). 167: 1 once the connection is here, then the command text
// and the io flag; -9 when the step has ended, else 0, and the command runs
// as the step's owner in the step's directory through the owner's shell, as
// a remote shell runs it, its output (and with the io flag its standard
// error; without, the error goes to the step's error file) on the
// connection until it ends.
void serveSpawn(int fd, int cmd) {
    const RunSpec& r = *spawn_step;
    if (cmd == SpawnSSHDCmd) {
        int port = -1;
        const char* fail = getenv("QV_STARTER_SSHD_FAIL");
        const bool refused = fail && *fail && access(fail, F_OK) == 0;
        const int l = refused ? -1 : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        socklen_t len = sizeof a;
        if (l >= 0 && bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(l, 4) == 0 &&
            getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            port = ntohs(a.sin_port);
            std::lock_guard<std::mutex> g(sshd_lock);
            sshd_sockets.push_back(l);
        } else if (l >= 0) {
            close(l);
        }
        logline("241: sshd for step %s on port %d\n", r.step_id.c_str(), port);
        sendIntRecord(fd, port);
        close(fd);
        return;
    }
    if (!sendIntRecord(fd, 1)) {
        close(fd);
        return;
    }
    std::string command;
    int io = 0;
    bool read_ok = false;
    {
        QvStream s(new FileDesc(fd), 30);
        s.decode();
        read_ok = s.route(command) && s.route(io);
        s.skiprecord();
        if (FileDesc* conn = s.connection()) fd = conn->detach_fd();
    }
    if (!read_ok || fd < 0) {
        logline("167: no command for step %s\n", r.step_id.c_str());
        if (fd >= 0) close(fd);
        return;
    }
    logline("167: task for step %s, io flag %d\n", r.step_id.c_str(), io);
    passwd pwbuf;
    passwd* pw = nullptr;
    std::vector<char> pwtext(16384);
    if (stop_sends || end_state != 0 || getpwnam_r(r.user.c_str(), &pwbuf, pwtext.data(), pwtext.size(), &pw) != 0 ||
        pw == nullptr || pw->pw_uid != r.uid) {
        sendIntRecord(fd, -9);
        close(fd);
        return;
    }
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    int ngroups = 64;
    std::vector<gid_t> groups(static_cast<size_t>(ngroups));
    if (getgrouplist(r.user.c_str(), gid, groups.data(), &ngroups) < 0) ngroups = 0;
    groups.resize(static_cast<size_t>(ngroups > 0 ? ngroups : 0));
    if (groups.empty()) groups.push_back(gid);
    std::string shell = *pw->pw_shell ? pw->pw_shell : "/bin/sh";
    std::vector<std::string> env_words = r.environment;
    for (std::string e : {std::string("HOME=") + pw->pw_dir, "USER=" + r.user, "LOGNAME=" + r.user,
                          "SHELL=" + shell, std::string("PATH=/usr/bin:/bin")}) {
        const std::string key = e.substr(0, e.find('=') + 1);
        bool has = false;
        for (const std::string& w : env_words) has = has || w.compare(0, key.size(), key) == 0;
        if (!has) env_words.push_back(e);
    }
    std::vector<char*> envp;
    for (std::string& e : env_words) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {shell.data(), const_cast<char*>("-c"), command.data(), nullptr};
    const std::string iwd = r.iwd.empty() ? std::string(pw->pw_dir) : r.iwd;
    const std::string err = io || r.error.empty() ? std::string("/dev/null") : r.error;
    if (!sendIntRecord(fd, 0)) {
        close(fd);
        return;
    }
    const pid_t child = fork();
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0 ||
            getuid() != uid || (uid != 0 && setuid(0) == 0))
            _exit(126);
        if (chdir(iwd.c_str()) != 0) _exit(126);
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(fd, 1) < 0) _exit(126);
        if (io) {
            if (dup2(fd, 2) < 0) _exit(126);
        } else {
            const int e = open(err.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644);
            if (e < 0 || dup2(e, 2) < 0) _exit(126);
        }
        close_range(3, ~0U, 0);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    close(fd);
    if (child < 0) return;
    int st = 0;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    logline("167: task %d ended, status %d\n", static_cast<int>(child), st);
}

// Runs the step's program as its owner and reports its road.
void runStep(const RunSpec& r, const std::string& comm, const std::string& exec_dir, StatusFile* file) {
    run_reports.comm = comm;
    run_reports.step_id = r.step_id;
    run_reports.file = file;
    int& last = run_reports.last;
    auto reject = [&](const std::string& why) {
        logline("step %s cannot run: %s\n", r.step_id.c_str(), why.c_str());
        reportStatus(comm, r.step_id, last, Status::STATE_REJECTED, 0, "Starter: " + why, file);
    };
    // The owner is the account of that name and that uid, never another.
    passwd pwbuf;
    passwd* pw = nullptr;
    std::vector<char> pwtext(16384);
    if (getpwnam_r(r.user.c_str(), &pwbuf, pwtext.data(), pwtext.size(), &pw) != 0 || pw == nullptr) {
        reject("the owner " + r.user + " is not known on this machine");
        return;
    }
    if (pw->pw_uid != r.uid) {
        reject("the owner " + r.user + " does not have uid " + std::to_string(r.uid));
        return;
    }
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    int ngroups = 64;
    std::vector<gid_t> groups(static_cast<size_t>(ngroups));
    if (getgrouplist(r.user.c_str(), gid, groups.data(), &ngroups) < 0) {
        groups.resize(static_cast<size_t>(ngroups));
        if (getgrouplist(r.user.c_str(), gid, groups.data(), &ngroups) < 0) ngroups = 0;
    }
    groups.resize(static_cast<size_t>(ngroups > 0 ? ngroups : 0));
    if (groups.empty()) groups.push_back(gid);

    std::string name = r.executable.substr(r.executable.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..") name = "executable";
    const std::string exe = exec_dir + "/" + r.step_id + "/" + name;
    std::string why;
    if (!fetchExecutable(r, exe, uid, gid, why)) {
        reject(why);
        return;
    }
    if (stop_sends) return;
    reportStatus(comm, r.step_id, last, Status::STATE_READY, 0, "", file);
    if (const int ended = end_state; ended != 0) {
        logline("step %s: ended by an order before its start\n", r.step_id.c_str());
        reportStatus(comm, r.step_id, last, ended, 0, "", file);
        return;
    }

    // Everything the child needs is made before the fork.
    std::vector<std::string> argv_words{r.executable};
    for (std::string& w : words(r.arguments)) argv_words.push_back(w);
    std::vector<std::string> env_words = r.environment;
    auto has = [&](const char* key) {
        const size_t n = strlen(key);
        for (const std::string& e : env_words)
            if (e.compare(0, n, key) == 0 && e.size() > n && e[n] == '=') return true;
        return false;
    };
    if (!has("HOME")) env_words.push_back(std::string("HOME=") + pw->pw_dir);
    if (!has("USER")) env_words.push_back("USER=" + r.user);
    if (!has("LOGNAME")) env_words.push_back("LOGNAME=" + r.user);
    if (!has("SHELL")) env_words.push_back(std::string("SHELL=") + (*pw->pw_shell ? pw->pw_shell : "/bin/sh"));
    if (!has("PATH")) env_words.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> argv, envp;
    for (std::string& w : argv_words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& e : env_words) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string iwd = r.iwd.empty() ? std::string(pw->pw_dir) : r.iwd;
    const std::string in = r.input.empty() ? "/dev/null" : r.input;
    const std::string out = r.output.empty() ? "/dev/null" : r.output;
    const std::string err = r.error.empty() ? "/dev/null" : r.error;

    const std::vector<std::string> class_procs = wlmClassProcs();
    for (const std::string& p : class_procs) logline("step %s: the job joins %s\n", r.step_id.c_str(), p.c_str());
    std::string freezer_tasks;
    if (!freezer_root.empty()) {
        freezer_tasks = freezer_root + "/" + std::to_string(getppid()) + "/" + std::to_string(getpid()) + "/tasks";
        if (access(freezer_tasks.c_str(), W_OK) == 0) {
            logline("step %s: the job joins freezer group %s\n", r.step_id.c_str(), freezer_tasks.c_str());
        } else {
            logline("step %s: no freezer group %s, errno %d\n", r.step_id.c_str(), freezer_tasks.c_str(), errno);
            freezer_tasks.clear();
        }
    }
    cpu_set_t cpu_set;
    CPU_ZERO(&cpu_set);
    for (int c : r.cpus)
        if (c >= 0 && c < CPU_SETSIZE) CPU_SET(c, &cpu_set);

    // The child's failure comes back as a stage and an errno.
    int failpipe[2];
    if (pipe2(failpipe, O_CLOEXEC) != 0) {
        reject("no pipe, errno " + std::to_string(errno));
        return;
    }
    const pid_t child = fork();
    if (child < 0) {
        close(failpipe[0]);
        close(failpipe[1]);
        reject("cannot fork, errno " + std::to_string(errno));
        return;
    }
    if (child == 0) {
        int fail[2] = {0, 0};
        auto die = [&](int stage) {
            fail[0] = stage;
            fail[1] = errno;
            if (write(failpipe[1], fail, sizeof fail) < 0) _exit(126);
            _exit(127);
        };
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        setsid();
        // As root still: "0" puts the writer itself into the class.
        for (const std::string& p : class_procs) {
            const int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0 || write(fd, "0", 1) != 1) die(9);
            close(fd);
        }
        if (!freezer_tasks.empty()) {
            char line[16];
            const int n = snprintf(line, sizeof line, "%d\n", static_cast<int>(getpid()));
            const int fd = open(freezer_tasks.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0 || write(fd, line, static_cast<size_t>(n)) != n) die(11);
            close(fd);
        }
        if (!r.cpus.empty() && sched_setaffinity(0, sizeof cpu_set, &cpu_set) != 0) die(10);
        if (setgroups(groups.size(), groups.data()) != 0) die(1);
        if (setgid(gid) != 0 || getgid() != gid || getegid() != gid) die(2);
        if (setuid(uid) != 0 || getuid() != uid || geteuid() != uid) die(3);
        // Root cannot be taken back.
        if (uid != 0 && setuid(0) == 0) die(3);
        umask(022);
        if (chdir(iwd.c_str()) != 0) die(4);
        if (!openOnto(in.c_str(), O_RDONLY, 0)) die(5);
        if (!openOnto(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 1)) die(6);
        if (!openOnto(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 2)) die(7);
        if (failpipe[1] > 3) close_range(3, static_cast<unsigned>(failpipe[1]) - 1, 0);
        close_range(static_cast<unsigned>(failpipe[1]) + 1, ~0U, 0);
        execve(exe.c_str(), argv.data(), envp.data());
        die(8);
    }
    close(failpipe[1]);
    job_pgid = child;
    int fail[2] = {0, 0};
    ssize_t got;
    do got = read(failpipe[0], fail, sizeof fail);
    while (got < 0 && errno == EINTR);
    close(failpipe[0]);
    int wstatus = 0;
    rusage ru{};
    if (got == static_cast<ssize_t>(sizeof fail)) {
        while (wait4(child, &wstatus, 0, &ru) < 0 && errno == EINTR) {
        }
        job_pgid = 0;
        const char* const what[] = {"start",           "set the groups", "set the group id",
                                    "set the user id", "chdir to ",      "open the input ",
                                    "open the output ", "open the error ", "exec ",
                                    "join the WLM class", "bind to the assigned CPUs",
                                    "join the freezer group"};
        std::string text = std::string("cannot ") + what[fail[0] >= 1 && fail[0] <= 11 ? fail[0] : 0];
        if (fail[0] == 4) text += iwd;
        if (fail[0] == 5) text += in;
        if (fail[0] == 6) text += out;
        if (fail[0] == 7) text += err;
        if (fail[0] == 8) text += exe;
        reject(text + " as " + r.user + ", errno " + std::to_string(fail[1]));
        return;
    }
    logline("step %s: pid %d runs %s as %s (uid %d gid %d) in %s\n", r.step_id.c_str(), static_cast<int>(child),
            r.executable.c_str(), r.user.c_str(), static_cast<int>(uid), static_cast<int>(gid), iwd.c_str());
    reportStatus(comm, r.step_id, last, Status::STATE_RUNNING, 0, "", file);
    run_reports.on = true;
    while (wait4(child, &wstatus, 0, &ru) < 0 && errno == EINTR) {
    }
    run_reports.on = false;
    jobGone();
    logline("step %s: pid %d ended, wait status %d\n", r.step_id.c_str(), static_cast<int>(child), wstatus);
    std::string limit;
    {
        std::lock_guard<std::mutex> g(limit_lock);
        limit = limit_text;
    }
    // What a hard limit left of the group goes too.
    if (!limit.empty()) kill(-child, SIGKILL);
    if (stop_sends) return;
    std::string sid = r.step_id;
    int a = sendToStartd(comm, 117, 0x54000075u, [&](QvStream& s) { return s.route(sid) != 0; });
    logline("sent tasks_ended, answer %d\n", a);
    if (!limit.empty())
        reportStatus(comm, r.step_id, last, Status::STATE_REMOVED, wstatus, limit, file);
    else if (const int ended = end_state; ended != 0)
        reportStatus(comm, r.step_id, last, ended, wstatus, "", file);
    else
        reportStatus(comm, r.step_id, last, Status::STATE_COMPLETED, wstatus, "", file);
}

// 129 to the startd: this prestarted starter is ready.
void announce(const std::string& comm) {
    auto c = PeerConnection::unixPath(comm + "/startd_unix_stream", 60, 2000);
    if (!c || !c->send(Outgoing(AvailableStarterCmd).from(QV_XactStarter).to(QV_XactStartd).putInt(
                  static_cast<int>(getpid())))) {
        logline("129: cannot reach the startd\n");
        return;
    }
    c->endOfTransmission();
    logline("129: announced\n");
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine cl;
    if (!parse(argc, argv, cl)) return usage();
    const bool with_step = !cl.step_id.empty();

    // Blocked before anything else, read through a signalfd below.
    sigset_t handled;
    sigemptyset(&handled);
    for (int s : {SIGTERM, SIGINT, SIGQUIT, SIGTSTP, SIGUSR2, SIGHUP, SIGUSR1, SIGCONT})
        sigaddset(&handled, s);
    sigprocmask(SIG_BLOCK, &handled, nullptr);

    QvConfigReadKeywords::add({{"EXECUTE_DIR", CV_STRING}, {"STARTER_LOG", CV_STRING}, {"SCHEDD_STREAM_PORT", CV_INT}});
    QvConfigReader::install();
    QvConfig* cfg = new QvConfig("starter");
    cfg->get_ref(nullptr);
    const bool have_config = QvConfigReader::read(*cfg) != 0;
    const std::string exec_dir = QvConfigReader::getString("EXECUTE_DIR").data();
    const std::string starter_log = QvConfigReader::getString("STARTER_LOG").data();
    RunSpec run;
    run.schedd_port = QvConfigReader::getInt("SCHEDD_STREAM_PORT", run.schedd_port);
    // Only these values are needed.
    QvConfigReader::reset();
    cfg->rel_ref(nullptr);
    if (!starter_log.empty()) {
        const std::string piece = starter_log + "." + std::to_string(getpid());
        int fd = open(piece.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd >= 0) logf = fdopen(fd, "a");
        if (!logf) logf = stderr;
    }
    if (!have_config) logline("the configuration could not be read\n");
    logline("starter %d started, form %s\n", static_cast<int>(getpid()),
            cl.recovery ? "recovery" : (with_step ? "step" : "prestarted"));
    logline("ARGC %d\n", argc);
    for (int i = 0; i < argc; ++i) logline("ARGV %d %s\n", i, argv[i]);
    const char* ckpt = getenv("MP_CHECKPOINT");
    if (ckpt)
        logline("MP_CHECKPOINT=%s\n", ckpt);
    else
        logline("MP_CHECKPOINT not set\n");
    freezer_root = cl.freezer_dir;
    Script script = readScript(cl.recovery);
    const char* script_path = getenv("QV_STARTER_SCRIPT");
    const bool scripted = script_path != nullptr && *script_path != '\0';

    StatusFile* status = nullptr;
    if (with_step) {
        status = new StatusFile(string(cl.step_id.c_str()), string(exec_dir.c_str()));
        // The startd's restore needs these four; they are there before
        // anyone can reach the starter.
        for (auto key : {StatusFile::CHECKPOINTING, StatusFile::CKPT_START_TIME, StatusFile::CKPT_END_TIME,
                         StatusFile::CKPT_RETURN_CODE})
            if (status->save(key, 0) != 0) logline("cannot write record %d to %s\n", key, status->fileName().data());
    }

    // The startd speaks to its starters as a daemon: so does the stand-in.
    if (const char* secret = getenv(StreamSecurity::SecretFileVariable); secret && *secret)
        if (StreamSecurity::setupDaemon(secret) != 0) logline("the cluster secret %s cannot be used\n", secret);
    const std::string base = cl.comm + "/." + std::to_string(getpid());
    const std::string startd_path = base + "_startd_sun";
    const std::string pos_path = base + "_pos_sun";
    Peer startd_peer;
    const std::string exec_copy = exec_dir;
    for (int cmd : {JobStepCmd, SendMasterPortCmd, RejectJobCmd, PingCmd, CompleteJobCmd, InitiateExecCmd,
                    SignalJobCmd, JobPreemptCmd, JobResumeCmd, JobLimitCmd, SendJobStepCmd, MoveSpoolJobsCmd})
        startd_peer.on(cmd, [cmd, exec_copy, answers = script.answers](Exchange& x) {
            logline("connection on startd socket: command %d\n", cmd);
            if (cmd == JobStepCmd) {
                int level = -1;
                std::string job_id, got_step;
                BodyReader b = x.body();
                const bool ok = b.read([&](QvStream& s) { return readStep(s, level, job_id, got_step); });
                logline("128: level %d, job %s, step %s%s\n", level, job_id.c_str(), got_step.c_str(),
                        ok ? "" : " (job unreadable)");
                x.answer(1);
                if (ok) step_level = level;
                if (ok) makeWorkingDir(exec_copy, got_step);
            } else if (cmd == RejectJobCmd || cmd == PingCmd) {
                auto a = answers.find(cmd);
                if (a == answers.end()) return;
                if (cmd == RejectJobCmd) logline("reject message: %s\n", x.body().readString().c_str());
                if (a->second.how == Answer::CLOSE) {
                    logline("closing instead of answering %d\n", cmd);
                    x.hangUp();
                } else if (a->second.how == Answer::SILENCE) {
                    logline("not answering %d\n", cmd);
                    // Held until the startd gives up (10 s at most).
                    std::this_thread::sleep_for(std::chrono::seconds(10));
                    x.hangUp();
                } else {
                    x.answer(a->second.value);
                    logline("answered %d with %d\n", cmd, a->second.value);
                }
            } else if (cmd == JobLimitCmd) {
                jobLimit(x);
            } else if (cmd == MoveSpoolJobsCmd) {
                const std::string host = x.body().readString();
                logline("156: schedd host %s\n", host.c_str());
                x.answer(1);
            } else if (cmd == SignalJobCmd) {
                signalJob(x);
            } else if (cmd == JobPreemptCmd) {
                const int preemptable = x.body().readInt();
                logline("95: preempt, adapter preemptable %d\n", preemptable);
                pauseJob(true, Status::STATE_PREEMPTED);
            } else if (cmd == JobResumeCmd) {
                logline("96: resume\n");
                pauseJob(false, Status::STATE_RUNNING);
            } else if (cmd == CompleteJobCmd) {
                logline("89: complete\n");
                completeCame();
                if (job_pgid > 1) endJob(Status::STATE_COMPLETED, SIGTERM);
            } else if (cmd == SendMasterPortCmd) {
                BodyReader b = x.body();
                const int port = b.readInt();
                const std::string host = b.readString();
                logline("163: master port %d, host %s\n", port, host.c_str());
            }
        });
    // A path that does not fit is refused, never cut.
    const bool fits = startd_path.size() < sizeof(sockaddr_un{}.sun_path);
    if (!fits) logline("socket path %s does not fit a Unix socket address, refused\n", startd_path.c_str());
    const bool startd_listens = fits && startd_peer.listenUnix(startd_path);
    int pos_sock = startd_listens ? listenOn(pos_path) : -1;
    if (!startd_listens || pos_sock < 0) {
        startd_peer.stop();
        if (startd_listens) unlink(startd_path.c_str());
        delete status;
        return 1;
    }
    logline("listening on %s and %s\n", startd_path.c_str(), pos_path.c_str());
    if (with_step && !cl.recovery)
        fetchStep(cl.comm, cl.step_id, exec_dir, run);
    if (run.have) spawn_step = &run;
    else if (!with_step)
        announce(cl.comm);
    Peer child_peer;
    const std::string child_path = cl.comm + "/." + run.step_id + "_child_sun";
    const bool child_listens = run.have && serveUserEnv(child_peer, child_path, run);
    // Without a script a step that names its program runs for real; the
    // stand-in ends once its end is reported.
    const bool run_for_real = !scripted && run.have && !run.executable.empty();
    if (script.orders && with_step) {
        run_reports.comm = cl.comm;
        run_reports.step_id = cl.step_id;
        run_reports.file = status;
        run_reports.on = true;
        scripted_orders = true;
    }
    if (run_for_real) {
        script.action = Script::EXIT;
        script.value = 0;
        script.delay_ms = 0;
    }

    int sfd = signalfd(-1, &handled, SFD_CLOEXEC);
    // The sends run beside the loop; the exit's delay starts once they end.
    int sent_pipe[2] = {-1, -1};
    std::thread sender;
    if ((run_for_real || !script.sends.empty()) && pipe2(sent_pipe, O_CLOEXEC) == 0) {
        sender = std::thread([&script, &cl, &sent_pipe, status, run_for_real, &run, &exec_dir] {
            if (run_for_real)
                runStep(run, cl.comm, exec_dir, status);
            else
                runSends(script.sends, cl.comm, cl.step_id, status);
            char one = 1;
            if (write(sent_pipe[1], &one, 1) != 1) logline("cannot mark the sends done\n");
        });
    }
    bool sending = sender.joinable();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(script.delay_ms);
    int code = 0;
    for (;;) {
        int timeout = -1;
        if (script.action != Script::RUN && !sending) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
        }
        pollfd p[3] = {{sfd, POLLIN, 0}, {pos_sock, POLLIN, 0}, {sent_pipe[0], POLLIN, 0}};
        int n = poll(p, sending ? 3 : 2, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            if (script.action == Script::SIGNAL) {
                logline("killing myself with signal %d\n", script.value);
                signal(script.value, SIG_DFL);
                sigset_t one;
                sigemptyset(&one);
                sigaddset(&one, script.value);
                sigprocmask(SIG_UNBLOCK, &one, nullptr);
                raise(script.value);
                _exit(128 + script.value);  // a signal that does not kill
            }
            logline("exiting with %d\n", script.value);
            code = script.value;
            break;
        }
        if (sending && (p[2].revents & POLLIN)) {
            sending = false;
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(script.delay_ms);
            continue;
        }
        if (p[1].revents & POLLIN) servePos(pos_sock, cl.step_id);
        if (p[0].revents & POLLIN) {
            signalfd_siginfo si;
            if (read(sfd, &si, sizeof si) != static_cast<ssize_t>(sizeof si)) continue;
            const int sig = static_cast<int>(si.ssi_signo);
            logline("SIGNAL %d %s\n", sig, strsignal(sig));
            // A job run for real answers the startd's orders while the run
            // goes on; SIGTERM still ends the stand-in with it.
            if (run_for_real && sending) {
                if (sig == SIGINT || sig == SIGQUIT) {
                    endJob(Status::STATE_REMOVED, SIGTERM);
                    continue;
                }
                if (sig == SIGTSTP || sig == SIGUSR2) {
                    endJob(Status::STATE_VACATED, SIGTERM);
                    continue;
                }
                if (sig == SIGUSR1 || sig == SIGCONT) {
                    pauseJob(sig == SIGUSR1, sig == SIGUSR1 ? Status::STATE_SUSPENDED : Status::STATE_RUNNING);
                    continue;
                }
            }
            if (scripted_orders && (sig == SIGINT || sig == SIGQUIT || sig == SIGTSTP || sig == SIGUSR2)) {
                endByOrder(sig == SIGINT || sig == SIGQUIT ? Status::STATE_REMOVED : Status::STATE_VACATED);
                break;
            }
            if (sig == SIGHUP || sig == SIGUSR1 || sig == SIGCONT) continue;
            if (sig == SIGTERM && script.ignore_term) {
                logline("SIGTERM ignored\n");
                continue;
            }
            break;
        }
    }
    stop_sends = true;
    // A job still running ends with the stand-in: TERM, then KILL.
    if (const pid_t pg = job_pgid; pg > 0) {
        logline("ending the job's processes (group %d)\n", static_cast<int>(pg));
        kill(-pg, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (job_pgid != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (const pid_t left = job_pgid; left > 0) kill(-left, SIGKILL);
    }
    if (sender.joinable()) sender.join();
    jobGone();
    {
        std::unique_lock<std::mutex> l(end_lock);
        std::thread k = std::move(killer);
        l.unlock();
        if (k.joinable()) k.join();
    }
    // The startd's orders are served on the peers' threads, and a pause or an
    // end reports the step with its start time from the status file: those
    // threads end before the file object goes.
    startd_peer.stop();
    if (child_listens) child_peer.stop();
    if (status) {
        if (!usages_saved) saveUsages(*status);
        delete status;
    }
    removeWorkingDirBelowRoot();
    close(pos_sock);
    unlink(startd_path.c_str());
    unlink(pos_path.c_str());
    if (child_listens) unlink(child_path.c_str());
    logline("starter %d ends with %d\n", static_cast<int>(getpid()), code);
    return code;
}
