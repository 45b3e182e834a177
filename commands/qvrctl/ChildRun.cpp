/*
 * Runs a program from an argument vector, waits for it up to a deadline and folds its end into one
 * status number. runChild spawns the process and leaves the waiting to waitBounded; when the time
 * runs out it kills the child and collects it. The remaining functions prepare or check single
 * words that go into a command line for another host, and keep no state.
 */
#include "commands/qvrctl/ChildRun.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>

extern char** environ;

namespace qvrctl {

namespace {

// An exit with 3 gives 3, and death by SIGKILL, signal 9, gives 137. A status that is neither
// gives -1.
int statusOf(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1; }

// Waits for pid up to the deadline; false when it was still running then.
bool waitBounded(pid_t pid, int bound_seconds, int& st) {
    if (bound_seconds <= 0) {
        // A signal caught by this process interrupts waitpid without saying anything about the
        // child, so the wait is repeated. Any other error ends it and leaves st as the caller set
        // it.
        while (waitpid(pid, &st, 0) < 0)
            if (errno != EINTR) return true;
        return true;
    }
    // The descriptor becomes readable when the child ends, which lets poll return at once instead
    // of at the next look. Where the call fails the value is -1 and the loop falls back to short
    // sleeps.
    const int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // The steady clock is not moved by changes to the system time, so the bound stays the length
    // that was asked for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bound_seconds);
    for (;;) {
        // The child is looked at before the time, so one that has ended by the deadline counts as
        // finished. The result of poll needs no check, because each round comes back here.
        const pid_t got = waitpid(pid, &st, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR)) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (pfd >= 0) close(pfd);
            return false;
        }
        if (pfd >= 0) {
            pollfd p{pfd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
        } else {
            // No process descriptor: look again shortly.
            usleep(10000);
        }
    }
    if (pfd >= 0) close(pfd);
    return true;
}

}  // namespace

ChildResult runChild(const std::vector<std::string>& words, int bound_seconds) {
    ChildResult r;
    // Without a program name the result keeps its defaults: not started, status -1.
    if (words.empty() || words[0].empty()) return r;
    // posix_spawn wants writable strings; the copy provides them and has to live until the call is
    // over.
    std::vector<std::string> copy(words);
    std::vector<char*> argv;
    for (std::string& w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The child must not inherit an ignored SIGINT from the sends.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    // There is no search along PATH, so the first word must be a path. Failure is reported by the
    // return value, not by errno.
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return r;
    r.started = true;
    int st = 0;
    if (!waitBounded(pid, bound_seconds, st)) {
        // Until it is collected the child keeps its process number, so the signal cannot hit a
        // stranger even if the child has just ended. The wait that follows keeps a dead process
        // from being left behind; its status is then normally 137.
        kill(pid, SIGKILL);
        while (waitpid(pid, &st, 0) < 0)
            if (errno != EINTR) break;
        r.timed_out = true;
    }
    r.status = statusOf(st);
    return r;
}

// Inside single quotes the shell leaves everything alone except the quote itself, which is closed,
// escaped and opened again: it's becomes 'it'\''s'. An empty word becomes '' and so remains a
// word.
std::string shellQuote(const std::string& word) {
    std::string q = "'";
    for (char c : word) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    q += '\'';
    return q;
}

// A leading "-" is refused because a remote shell would read such a name as an option. The cast is
// needed since isalnum is undefined for negative char values.
bool isHostName(const std::string& name) {
    if (name.empty() || name[0] == '-') return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

// One character outside the set drops the whole value, not just that character: "en_US.UTF-8"
// passes, while "en US" gives an empty string, as does null.
std::string localeName(const char* lang) {
    if (lang == nullptr) return std::string();
    std::string v(lang);
    for (char c : v)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '@' && c != '-')
            return std::string();
    return v;
}

}  // namespace qvrctl
