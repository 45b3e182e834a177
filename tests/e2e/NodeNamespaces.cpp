#include "tests/e2e/NodeNamespaces.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

extern char** environ;

namespace {

// The C library's declarations of these lack C linkage in C++.
int pidfd_open(pid_t pid, unsigned flags) { return static_cast<int>(syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned flags) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}

// Every wait of the harness ends within these.
constexpr int kSetupMs = 30000;
constexpr int kEndMs = 10000;

constexpr int kNsTypes[3] = {CLONE_NEWNET, CLONE_NEWUTS, CLONE_NEWIPC};
constexpr const char* kNsNames[3] = {"net", "uts", "ipc"};

// Pieces joined into one string (GCC's -O3 warns falsely on a literal
// added to a string).
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) out += p;
    return out;
}

std::string firstExecutable(std::initializer_list<const char*> paths) {
    for (const char* p : paths)
        if (access(p, X_OK) == 0) return p;
    return "";
}

std::string base36(unsigned long v, int width) {
    std::string s(static_cast<size_t>(width), '0');
    for (int i = width - 1; i >= 0; --i, v /= 36)
        s[static_cast<size_t>(i)] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
    return s;
}

// Waits until the process the descriptor names has ended, within ms.
bool ended(int pidfd, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pollfd p{pidfd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        const int r = poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
        if (r > 0) return true;
        if (r == 0 || (r < 0 && errno != EINTR)) return false;
    }
}

// Reaps the ended process: its exit code, 128 + signal, or -1 when it was
// reaped elsewhere.
int reap(int pidfd) {
    siginfo_t info{};
    for (;;) {
        if (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) == 0)
            return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
        if (errno != EINTR) return -1;
    }
}

// Ends a process of ours: a signal, then SIGKILL when it has not ended
// within ms; reaped. Its code as reap gives it.
int endProcess(int pidfd, int sig, int ms) {
    if (sig != 0) pidfd_send_signal(pidfd, sig, nullptr, 0);
    if (!ended(pidfd, ms)) {
        pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
        ended(pidfd, kEndMs);
    }
    return reap(pidfd);
}

}  // namespace

NodeNamespaces::NodeNamespaces(int nodes, std::string subnet_prefix)
    : nodes_(nodes), prefix_(std::move(subnet_prefix)) {
    static std::atomic<unsigned> made{0};
    // Unique among the instances of every process on the machine: the pid
    // and a count of this process's own.
    tag_ = cat({"q", base36(static_cast<unsigned long>(getpid()), 5), base36(made++ % 1296, 2)});
    if (nodes < 1 || nodes > 254) {
        why_ = cat({"a node count of ", std::to_string(nodes), " (1 to 254 fit in the subnet)"});
        return;
    }
    ip_ = firstExecutable({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    nsenter_ = firstExecutable({"/usr/bin/nsenter", "/bin/nsenter", "/usr/sbin/nsenter", "/sbin/nsenter"});
    if (ip_.empty()) {
        why_ = "no ip program (iproute2) found";
        return;
    }
    if (nsenter_.empty()) {
        why_ = "no nsenter program (util-linux) found";
        return;
    }
    if (!makeHolder(switch_, "")) return;
    node_.resize(static_cast<size_t>(nodes));
    for (int i = 1; i <= nodes; ++i)
        if (!makeHolder(node_[static_cast<size_t>(i - 1)], hostname(i))) return;
    // The veths are made inside the switch namespace with their node ends
    // sent straight to the nodes: the root namespace never holds one.
    const std::string bridge = switchLink(0);
    std::vector<std::string> sw{cat({"link add ", bridge, " type bridge"}), cat({"link set ", bridge, " up"})};
    for (int i = 1; i <= nodes; ++i) {
        const std::string s = switchLink(i);
        sw.push_back(cat({"link add ", s, " type veth peer name ", nodeLink(i), " netns ",
                          std::to_string(node_[static_cast<size_t>(i - 1)].pid)}));
        sw.push_back(cat({"link set ", s, " master ", bridge}));
        sw.push_back(cat({"link set ", s, " up"}));
    }
    if (!ip(switch_, sw)) return;
    for (int i = 1; i <= nodes; ++i) {
        const std::string n = nodeLink(i);
        if (!ip(node_[static_cast<size_t>(i - 1)],
                {"link set lo up", cat({"addr add ", address(i), "/24 dev ", n}), cat({"link set ", n, " up"})}))
            return;
    }
    ok_ = true;
}

NodeNamespaces::~NodeNamespaces() {
    // All are told first, so that they end together.
    for (Child& c : children_) pidfd_send_signal(c.pidfd, SIGTERM, nullptr, 0);
    for (Child& c : children_) {
        endProcess(c.pidfd, 0, kEndMs);
        close(c.pidfd);
    }
    children_.clear();
    for (Holder& h : node_) endHolder(h);
    endHolder(switch_);
}

std::string NodeNamespaces::address(int node) const { return prefix_ + std::to_string(node); }

std::string NodeNamespaces::hostname(int node) const { return cat({"node", std::to_string(node)}); }

// The bridge is the switch's link 0.
std::string NodeNamespaces::switchLink(int node) const {
    return node == 0 ? cat({tag_, "br"}) : cat({tag_, "s", std::to_string(node)});
}

std::string NodeNamespaces::nodeLink(int node) const { return cat({tag_, "n", std::to_string(node)}); }

std::vector<std::string> NodeNamespaces::linkNames() const {
    std::vector<std::string> out{switchLink(0)};
    for (int i = 1; i <= nodes_; ++i) {
        out.push_back(switchLink(i));
        out.push_back(nodeLink(i));
    }
    return out;
}

std::vector<pid_t> NodeNamespaces::holders() const {
    std::vector<pid_t> out;
    if (switch_.pid > 0) out.push_back(switch_.pid);
    for (const Holder& h : node_)
        if (h.pid > 0) out.push_back(h.pid);
    return out;
}

bool NodeNamespaces::makeHolder(Holder& h, const std::string& name) {
    const int flags = name.empty() ? CLONE_NEWNET : CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC;
    int ready[2], life[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        why_ = cat({"pipe: ", std::strerror(errno)});
        return false;
    }
    if (pipe2(life, O_CLOEXEC) != 0) {
        why_ = cat({"pipe: ", std::strerror(errno)});
        close(ready[0]);
        close(ready[1]);
        return false;
    }
    const pid_t parent = getpid();
    const char* host = name.c_str();
    const size_t host_len = name.size();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only system calls from here on: the parent may have threads.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        // It keeps nothing of the parent's open but its two pipe ends, on 0
        // and 1: a socket or a pipe the test opened closes when the test
        // closes it, and the pipe it reads ends when the test ends.
        int r = ready[1];
        if (r == 0) r = fcntl(r, F_DUPFD, 3);
        if (dup2(life[0], 0) < 0 || dup2(r, 1) < 0) _exit(1);
        close_range(2, ~0U, 0);
        int status = 0;
        if (unshare(flags) != 0)
            status = errno;
        else if ((flags & CLONE_NEWUTS) && sethostname(host, host_len) != 0)
            status = errno;
        if (write(1, &status, sizeof status) != static_cast<ssize_t>(sizeof status) || status != 0) _exit(1);
        char c;
        for (;;) {
            const ssize_t n = read(0, &c, 1);
            if (n == 0 || (n < 0 && errno != EINTR)) _exit(0);
        }
    }
    close(ready[1]);
    close(life[0]);
    if (pid < 0) {
        why_ = cat({"fork: ", std::strerror(errno)});
        close(ready[0]);
        close(life[1]);
        return false;
    }
    h.pid = pid;
    h.life = life[1];
    h.pidfd = pidfd_open(pid, 0);
    if (h.pidfd < 0) {
        why_ = cat({"pidfd_open: ", std::strerror(errno)});
        close(ready[0]);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        h.pid = -1;
        return false;
    }
    int status = -1;
    pollfd p{ready[0], POLLIN, 0};
    int polled;
    while ((polled = poll(&p, 1, kSetupMs)) < 0 && errno == EINTR) {
    }
    const bool answered =
        polled > 0 && read(ready[0], &status, sizeof status) == static_cast<ssize_t>(sizeof status);
    close(ready[0]);
    if (!answered || status != 0) {
        why_ = answered ? cat({name.empty() ? "unshare(network)" : "unshare(network, UTS, IPC)", ": ",
                               std::strerror(status)})
                        : std::string("the namespace holder did not answer");
        return false;
    }
    for (int k = 0; k < 3; ++k) {
        if (!(flags & kNsTypes[k])) continue;
        const std::string path = cat({"/proc/", std::to_string(pid), "/ns/", kNsNames[k]});
        h.ns[k] = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (h.ns[k] < 0) {
            why_ = cat({path, ": ", std::strerror(errno)});
            return false;
        }
    }
    struct stat st{};
    if (fstat(h.ns[0], &st) == 0) net_inodes_.push_back(static_cast<unsigned long>(st.st_ino));
    return true;
}

void NodeNamespaces::endHolder(Holder& h) {
    for (int& fd : h.ns)
        if (fd >= 0) close(fd), fd = -1;
    if (h.life >= 0) close(h.life), h.life = -1;
    // The closed pipe ends it; the signal only when it does not.
    if (h.pidfd >= 0) {
        endProcess(h.pidfd, 0, kEndMs);
        close(h.pidfd);
        h.pidfd = -1;
    }
}

bool NodeNamespaces::ip(const Holder& h, const std::vector<std::string>& commands) {
    std::string batch;
    for (const std::string& c : commands) {
        batch += c;
        batch += '\n';
    }
    // Files in memory, not pipes, for what ip reads and writes: neither
    // side waits for the other, however long the batch or the errors.
    const int in = memfd_create("qv-ip-batch", MFD_CLOEXEC);
    const int err = memfd_create("qv-ip-errors", MFD_CLOEXEC);
    if (in < 0 || err < 0 || write(in, batch.data(), batch.size()) != static_cast<ssize_t>(batch.size()) ||
        lseek(in, 0, SEEK_SET) != 0) {
        why_ = cat({"memfd: ", std::strerror(errno)});
        if (in >= 0) close(in);
        if (err >= 0) close(err);
        return false;
    }
    std::vector<std::string> words{nsenter_, "--target", std::to_string(h.pid), "--net", "--", ip_, "-batch", "-"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in);
    if (rc != 0) {
        why_ = cat({nsenter_, ": ", std::strerror(rc)});
        close(err);
        return false;
    }
    int code = -1;
    if (const int pidfd = pidfd_open(pid, 0); pidfd >= 0) {
        code = endProcess(pidfd, 0, kSetupMs);
        close(pidfd);
    } else {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    char text[2048];
    const ssize_t n = pread(err, text, sizeof text, 0);
    close(err);
    if (code == 0) return true;
    why_ = cat({"ip in the namespace held by ", std::to_string(h.pid), " ended with ", std::to_string(code)});
    if (n > 0) {
        std::string said(text, static_cast<size_t>(n));
        while (!said.empty() && said.back() == '\n') said.pop_back();
        why_ += ": ";
        why_ += said;
    }
    return false;
}

pid_t NodeNamespaces::spawn(int node, const std::vector<std::string>& argv_words, const std::vector<std::string>& env,
                            const std::string& out_file, const std::string& err_file) {
    if (!ok_ || node < 1 || node > nodes_ || argv_words.empty()) {
        why_ = cat({"spawn: no node ", std::to_string(node), ok_ ? "" : " (the set-up failed)"});
        return -1;
    }
    const Holder& h = node_[static_cast<size_t>(node - 1)];
    std::vector<std::string> words = argv_words, vars = env;
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& e : vars) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* out = out_file.empty() ? "/dev/null" : out_file.c_str();
    const char* err = err_file.empty() ? "/dev/null" : err_file.c_str();
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int e = open(err, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (o >= 0) dup2(o, 1);
        if (e >= 0) dup2(e, 2);
        for (int k = 0; k < 3; ++k)
            if (setns(h.ns[k], kNsTypes[k]) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (pid < 0) {
        why_ = cat({"fork: ", std::strerror(errno)});
        return -1;
    }
    const int pidfd = pidfd_open(pid, 0);
    if (pidfd < 0) {
        why_ = cat({"pidfd_open: ", std::strerror(errno)});
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    children_.push_back({pid, pidfd});
    return pid;
}

int NodeNamespaces::wait(pid_t pid, int seconds) {
    auto c = std::find_if(children_.begin(), children_.end(), [pid](const Child& k) { return k.pid == pid; });
    if (c == children_.end() || !ended(c->pidfd, seconds * 1000)) return -1;
    const int code = reap(c->pidfd);
    close(c->pidfd);
    children_.erase(c);
    return code;
}

int NodeNamespaces::stop(pid_t pid, int seconds) {
    auto c = std::find_if(children_.begin(), children_.end(), [pid](const Child& k) { return k.pid == pid; });
    if (c == children_.end()) return -1;
    const int code = endProcess(c->pidfd, SIGTERM, seconds * 1000);
    close(c->pidfd);
    children_.erase(c);
    return code;
}

bool NodeNamespaces::signal(pid_t pid, int sig) {
    auto c = std::find_if(children_.begin(), children_.end(), [pid](const Child& k) { return k.pid == pid; });
    return c != children_.end() && pidfd_send_signal(c->pidfd, sig, nullptr, 0) == 0;
}

bool NodeNamespaces::setLink(int node, bool up) {
    if (!ok_ || node < 1 || node > nodes_) {
        why_ = cat({"no node ", std::to_string(node)});
        return false;
    }
    return ip(switch_, {cat({"link set ", switchLink(node), up ? " up" : " down"})});
}

bool NodeNamespaces::cutOff(int node) { return setLink(node, false); }

bool NodeNamespaces::reconnect(int node) { return setLink(node, true); }

NodeNamespaces::Enter::Enter(const NodeNamespaces& ns, int node) {
    if (!ns.ok_ || node < 1 || node > ns.nodes_) return;
    const Holder& h = ns.node_[static_cast<size_t>(node - 1)];
    for (int k = 0; k < 3; ++k) {
        const std::string own = cat({"/proc/thread-self/ns/", kNsNames[k]});
        saved_[k] = open(own.c_str(), O_RDONLY | O_CLOEXEC);
        if (saved_[k] < 0 || setns(h.ns[k], kNsTypes[k]) != 0) {
            if (saved_[k] >= 0) close(saved_[k]), saved_[k] = -1;
            return;  // the destructor moves back what was moved
        }
    }
    ok_ = true;
}

NodeNamespaces::Enter::~Enter() {
    for (int k = 0; k < 3; ++k)
        if (saved_[k] >= 0) {
            setns(saved_[k], kNsTypes[k]);
            close(saved_[k]);
        }
}

bool NodeNamespaces::available(std::string& why) {
    NodeNamespaces probe(1);
    if (!probe.ok()) why = probe.why();
    return probe.ok();
}
