#include "fwork/LocalMailer.h"

#include "util/AppendFormatted.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <algorithm>

#include "util/dprintf.h"

extern char** environ;

namespace {

std::mutex program_lock;
std::string site_program;  // under program_lock
std::atomic<int> delivery_timeout{LocalMailer::DefaultTimeout};

typedef std::chrono::steady_clock Clock;

int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string without_line_ends(const char* text) {
    std::string out;
    for (const char* p = text ? text : ""; *p; ++p)
        if (*p != '\r' && *p != '\n') out += *p;
    return out;
}

// Sends the whole body by the deadline; the program may stop reading early,
// which must not raise SIGPIPE in the daemon. False when the time ran out.
bool feed(int fd, const std::string& body, Clock::time_point deadline) {
    size_t done = 0;
    while (done < body.size()) {
        ssize_t n = ::send(fd, body.data() + done, body.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int left = msLeft(deadline);
            if (left == 0) return false;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, std::min(left, 200));
            continue;
        }
        if (n <= 0) return true;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The program's wait status, or -1; by the deadline, else it is killed and
// reaped, and timedOut is set.
int reap(pid_t pid, Clock::time_point deadline, bool& timedOut) {
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        if (r == 0) {
            if (msLeft(deadline) == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(msLeft(deadline), 20)));
        }
    }
    timedOut = true;
    ::kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return status;
}

}  // namespace

LocalMailer::LocalMailer() = default;
LocalMailer::~LocalMailer() = default;

void LocalMailer::setDeliveryProgram(const char* path) {
    std::lock_guard<std::mutex> g(program_lock);
    site_program = path ? path : "";
}

void LocalMailer::setDeliveryTimeout(int seconds) { delivery_timeout = seconds >= 1 ? seconds : DefaultTimeout; }

int LocalMailer::deliveryTimeout() { return delivery_timeout.load(); }

string LocalMailer::deliveryProgram() {
    {
        std::lock_guard<std::mutex> g(program_lock);
        if (!site_program.empty()) return string(site_program.c_str());
    }
    const char* env = std::getenv("QV_MAIL_PROGRAM");
    if (env != nullptr && *env != '\0') return string(env);
    return string(DefaultProgram);
}

void LocalMailer::initialize(string recipients, string host, string subject) {
    addresses_.clear();
    body_.clear();
    sent = 0;
    subject_ = without_line_ends(subject.data());
    std::string at = without_line_ends(host.data());
    std::string list = without_line_ends(recipients.data());
    size_t pos = 0;
    while (pos < list.size()) {
        size_t start = list.find_first_not_of(" \t", pos);
        if (start == std::string::npos) break;
        size_t end = list.find_first_of(" \t", start);
        if (end == std::string::npos) end = list.size();
        std::string name = list.substr(start, end - start);
        pos = end;
        if (name[0] == '-') {
            dprintfx(D_ALWAYS, "%s: Mail recipient \"%s\" is refused.\n", dprintf_command(), name.c_str());
            continue;
        }
        if (!at.empty() && name.find('@') == std::string::npos) name += "@" + at;
        addresses_.push_back(name);
    }
}

void LocalMailer::append_line(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    appendFormatted(body_, format, ap);
    va_end(ap);
}

int LocalMailer::send() {
    if (addresses_.empty()) {
        dprintfx(D_ALWAYS, "%s: Mail \"%s\" has no recipient and is not sent.\n", dprintf_command(),
                 subject_.c_str());
        return 0;
    }
    string program = deliveryProgram();
    // A program under a directory this user cannot enter fails only at the
    // exec; say which user could not run it, so the fix is plain.
    if (faccessat(AT_FDCWD, program.data(), X_OK, AT_EACCESS) != 0) {
        char buf[128];
        dprintfx(D_ALWAYS, "%s: The mail program %s cannot be run by uid %d: %s; mail \"%s\" is not sent.\n",
                 dprintf_command(), program.data(), static_cast<int>(geteuid()), strerror_r(errno, buf, sizeof buf),
                 subject_.c_str());
        return 0;
    }
    std::vector<std::string> args = {program.data(), "-s", subject_, "--"};
    args.insert(args.end(), addresses_.begin(), addresses_.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        char buf[128];
        dprintfx(D_ALWAYS, "%s: Cannot send mail \"%s\": %s\n", dprintf_command(), subject_.c_str(),
                 strerror_r(errno, buf, sizeof buf));
        return 0;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Nothing of the daemon (sockets, logs) reaches the program but stderr.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.data(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    if (rc != 0) {
        ::close(sv[0]);
        char buf[128];
        dprintfx(D_ALWAYS, "%s: Cannot run the mail program %s: %s\n", dprintf_command(), program.data(),
                 strerror_r(rc, buf, sizeof buf));
        return 0;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(delivery_timeout.load());
    feed(sv[0], body_, deadline);
    ::shutdown(sv[0], SHUT_WR);
    ::close(sv[0]);
    bool timedOut = false;
    const int status = reap(pid, deadline, timedOut);
    if (timedOut) {
        dprintfx(D_ALWAYS, "%s: The mail program %s did not end within %d seconds and was killed; mail \"%s\" is not sent.\n",
                 dprintf_command(), program.data(), delivery_timeout.load(), subject_.c_str());
        return 0;
    }
    if (status != 0) {
        if (status > 0 && WIFEXITED(status))
            dprintfx(D_ALWAYS, "%s: The mail program %s ended with exit code %d; mail \"%s\" is not sent.\n",
                     dprintf_command(), program.data(), WEXITSTATUS(status), subject_.c_str());
        else
            dprintfx(D_ALWAYS, "%s: The mail program %s did not end normally (status %d); mail \"%s\" is not sent.\n",
                     dprintf_command(), program.data(), status, subject_.c_str());
        return 0;
    }
    sent = 1;
    return 1;
}
