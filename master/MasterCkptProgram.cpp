#include "master/MasterCkptProgram.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "api/common/CkptParms.h"
#include "api/common/ZelmarCkptParms.h"
#include "job/Credential.h"

extern char** environ;

namespace {

bool isHostName(const string& h) {
    if (h.length() == 0 || h.length() > 255 || h.data()[0] == '-') return false;
    for (const char* c = h.data(); *c != '\0'; ++c) {
        const unsigned char u = static_cast<unsigned char>(*c);
        if (!(isalnum(u) || u == '-' || u == '.' || u == '_')) return false;
    }
    return true;
}

bool isPlainAbsolutePath(const std::string& p) {
    if (p.empty() || p[0] != '/' || p.size() > 4096) return false;
    for (unsigned char c : p)
        if (c < 0x20 || c == 0x7f) return false;
    size_t start = 1;
    while (start <= p.size()) {
        size_t end = p.find('/', start);
        if (end == std::string::npos) end = p.size();
        const std::string part = p.substr(start, end - start);
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// What the child tells the parent before it dies: the step and its errno.
struct ChildFailure {
    int step;
    int err;
};
const char* const child_steps[] = {"dup2", "setpgid", "setgroups", "setgid", "setuid", "execve"};
enum ChildStep { DUP2 = 0, SETPGID, SETGROUPS, SETGID, SETUID, EXECVE };

[[noreturn]] void childFails(int fd, int step) {
    ChildFailure f{step, errno};
    ssize_t n;
    do {
        n = ::write(fd, &f, sizeof f);
    } while (n < 0 && errno == EINTR);
    _exit(127);
}

// The digits of v and a NUL at to, with no allocation (for the child).
void writeDigits(char* to, long v) {
    char rev[24];
    int n = 0;
    do {
        rev[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0 && n < 23);
    for (int i = 0; i < n; ++i) to[i] = rev[n - 1 - i];
    to[n] = '\0';
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::string ckptProgramUserOf(const Credential* c, CkptProgramUser& user) {
    if (c == nullptr) return "the order carries no credential";
    if (c->userName().length() == 0) return "the credential names no user";
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(c->userName().data(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return std::string("user ") + c->userName().data() + " is unknown on this host";
    if (pw.pw_uid != c->uid() || pw.pw_gid != c->gid())
        return std::string("the credential's ids are not those of user ") + c->userName().data();
    if (pw.pw_uid == 0) return "the program never runs as root";
    user.uid = pw.pw_uid;
    user.gid = pw.pw_gid;
    user.name = c->userName().data();
    return "";
}

std::string checkCkptOrderValues(const ZelmarCkptParms& p) {
    if (p.jobId.length() == 0 || p.jobId.length() > 32) return "the product job id is empty or too long";
    for (const char* c = p.jobId.data(); *c != '\0'; ++c)
        if (*c < '0' || *c > '9') return "the product job id is not decimal digits";
    if (!isPlainAbsolutePath(p.ckptDir.data())) return "the checkpoint directory is not a plain absolute path";
    if (!isHostName(p.requestingMachine)) return "the requesting machine is not a host name";
    if (!isHostName(p.scheddHost)) return "the schedd host is not a host name";
    return "";
}

std::vector<std::string> ckptProgramArgv(const std::string& starterDir, const std::string& jobId,
                                         const std::string& ckptDir, int digit, bool vipServers, int ckptType) {
    std::vector<std::string> argv{starterDir + "/qv_zdcr-checkpoint", jobId,
                                  ckptDir + "/ckpt_" + std::to_string(digit), vipServers ? "4" : "5"};
    if (ckptType != CkptParms::CKPT_NONE && ckptType != CkptParms::CKPT_AND_CONTINUE) argv.emplace_back("-k");
    return argv;
}

CkptProgramEnv ckptProgramEnv(const std::string& logDir, const std::vector<std::string>& extra) {
    CkptProgramEnv env;
    bool haveLog = false;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "QV_ZDCR_LOG=", 12) == 0) haveLog = true;
        env.entries.emplace_back(*e);
    }
    if (!haveLog && !logDir.empty()) {
        env.pidEntry = static_cast<int>(env.entries.size());
        env.entries.push_back("QV_ZDCR_LOG=" + logDir + "/ckptlog.");
    }
    env.entries.insert(env.entries.end(), extra.begin(), extra.end());
    return env;
}

CkptProgramResult runCkptProgram(const CkptProgramUser& user, const std::vector<std::string>& argv,
                                 const CkptProgramEnv& env, const CkptProgramHooks& hooks) {
    CkptProgramResult r;
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
        r.startErrno = ENOENT;
        r.startStep = "path";
        return r;
    }
    if (user.uid == 0 || user.name.empty()) {
        r.startErrno = EPERM;
        r.startStep = "credential";
        return r;
    }
    // Everything that allocates happens here, before the fork.
    std::vector<char*> av, ev;
    for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    // The log entry gets room for the pid's digits and its end.
    std::vector<std::string> entries = env.entries;
    size_t pidAt = 0;
    if (env.pidEntry >= 0 && env.pidEntry < static_cast<int>(entries.size())) {
        pidAt = entries[env.pidEntry].size();
        entries[env.pidEntry].append(24, '\0');
    }
    for (std::string& e : entries) ev.push_back(e.data());
    ev.push_back(nullptr);
    char* pidSlot = env.pidEntry >= 0 && pidAt > 0 ? ev[env.pidEntry] + pidAt : nullptr;
    int ngroups = 64;
    std::vector<gid_t> groups(ngroups);
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &ngroups) < 0) {
        groups.resize(ngroups);
        if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &ngroups) < 0) ngroups = 0;
    }
    if (ngroups <= 0) {
        groups.assign(1, user.gid);
        ngroups = 1;
    }
    groups.resize(ngroups);

    int out[2] = {-1, -1}, err[2] = {-1, -1}, fail[2] = {-1, -1};
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(fail, O_CLOEXEC) != 0) {
        r.startErrno = errno;
        r.startStep = "pipe";
        closeFd(devnull);
        for (int* p : {out, err, fail}) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
        return r;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child: no allocation, no lock, no log from here on.
        if (::dup2(devnull, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) childFails(fail[1], DUP2);
        if (::setpgid(0, 0) != 0) childFails(fail[1], SETPGID);
        // The master's threads block and ignore signals the program must
        // take (SIGINT aborts it, SIGTERM ends it): it starts with none.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (pidSlot != nullptr) writeDigits(pidSlot, ::getpid());
        if (::setgroups(groups.size(), groups.data()) != 0) childFails(fail[1], SETGROUPS);
        if (::setgid(user.gid) != 0) childFails(fail[1], SETGID);
        if (::setuid(user.uid) != 0) childFails(fail[1], SETUID);
        ::execve(av[0], av.data(), ev.data());
        childFails(fail[1], EXECVE);
    }
    const int forkErrno = errno;
    closeFd(devnull);
    closeFd(out[1]);
    closeFd(err[1]);
    closeFd(fail[1]);
    if (pid < 0) {
        r.startErrno = forkErrno;
        r.startStep = "fork";
        closeFd(out[0]);
        closeFd(err[0]);
        closeFd(fail[0]);
        return r;
    }
    r.pid = pid;
    if (hooks.started) hooks.started(pid);
    // Both streams to their end: a program that closes one and fills the
    // other must never block on a reader that has stopped.
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    char buf[8192];
    while (open > 0) {
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    ChildFailure f{};
    ssize_t n;
    do {
        n = ::read(fail[0], &f, sizeof f);
    } while (n < 0 && errno == EINTR);
    closeFd(fail[0]);
    if (hooks.ending) {
        // Ended but not reaped: the pid stays this child's until waitpid.
        siginfo_t info{};
        while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        hooks.ending();
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.waitStatus = status;
    if (n == static_cast<ssize_t>(sizeof f)) {
        r.startErrno = f.err;
        r.startStep = (f.step >= 0 && f.step <= EXECVE) ? child_steps[f.step] : "child";
    }
    return r;
}
