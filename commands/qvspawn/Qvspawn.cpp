/*
 * Starts a task or an sshd for a step on another host, behind a command line like that of a remote
 * shell. The name the program is called by picks the mode and the name in messages, so it is
 * settled before anything is printed. qvspawn_main then takes the host out of the arguments and
 * the step id from QUARV_STEP_ID. In the sshd mode it prints the port that spawn_sshd returns;
 * otherwise it joins the remaining words to a command, starts the task and has transferToStdout
 * copy what arrives on the task's descriptor.
 */
#include "commands/qvspawn/Qvspawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/common/ApiProcess.h"
#include "api/common/QvSpawn.h"
#include "api/common/QvrQuery.h"
#include "commands/qvspawn/QvspawnMessages.h"
#include "fwork/Machine.h"
#include "util/Catalog.h"
#include "util/DebugFlags.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"
#include "util/PrinterToStderr.h"
#include "util/PrinterToStdout.h"
#include "util/QvError.h"
#include "util/QvPrinter.h"
#include "util/VersionLine.h"
#include "util/dprintf.h"

namespace M = QvspawnMsg;

namespace {

std::string cmdName;
constexpr uint64_t Severe = D_SEVERE | D_ALWAYS | D_DISPLAY;
// Bounds the command, its blanks included, and sets the size of one read. A command of 8191
// characters passes and leaves room for a null; one of 8192 is refused.
constexpr size_t CommandRoom = 8192;

// Only async-signal-safe calls in a handler.
void handler(int) { ::_exit(1); }

// The debug file "/tmp/<name>.<pid>": appended to, never through a link,
// and only when it is ours (one left by another user in /tmp is refused).
Printer* debugPrinter() {
    const std::string path = "/tmp/" + cmdName + "." + std::to_string(::getpid());
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
        ::close(fd);
        // Marks the descriptor as closed, so that the fallback below does not close it again.
        fd = -1;
    }
    FILE* fp = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (fp == nullptr) {
        if (fd >= 0) ::close(fd);
        return new QvPrinter(new PrinterToStderr, D_SEVERE);
    }
    return new QvPrinter(new PrinterToFile(fp, path.c_str()), D_ALWAYS);
}

void setPrinter(Printer* p) {
    p->catalog("quarv.cat", cmdName.c_str(), 0);
    Printer::setDefPrinter(p);
}

// The text may use up to two strings, the command's name and then the host. A result of more than
// 1023 characters is cut.
std::string format(const CmdMsg::Catalogued& m, const char* host) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, Catalog::text(m.set, m.number, m.text), cmdName.c_str(), host);
    return buf;
}

}  // namespace

// Matches inside a word as well and looks at argv[0] too: "kill" is found in "pkill".
int find_args(char const* inStr, int argc, char** argv) {
    for (int i = 0; i < argc; ++i)
        if (argv[i] != nullptr && std::strstr(argv[i], inStr) != nullptr) return 1;
    return 0;
}

// Closes the gap and keeps the list ended by a null: removing index 1 from "qvspawn h1 ls" leaves
// "qvspawn ls" with *argc 2. An index out of range changes nothing.
void remove_arg(int index, int* argc, char** argv) {
    if (index < 0 || index >= *argc) return;
    for (int i = index; i + 1 < *argc; ++i) argv[i] = argv[i + 1];
    argv[*argc - 1] = nullptr;
    --*argc;
}

// Returns the port or a negative code: -5 without an API process, -1 without a step id, -3 without
// a host, and -2 when the machine is unknown or the identity cannot be set up.
int spawn_sshd(char* hostname, char* step_id) {
    if (ApiProcess::create(1) == nullptr) return -5;
    if (step_id == nullptr || *step_id == '\0') return -1;
    if (hostname == nullptr) return -3;
    Machine* m = Machine::get_machine(hostname);
    if (m == nullptr) return -2;
    bool as_daemon = false;
    string why;
    if (qvrSetupIdentity(as_daemon, why) != 0) return -2;
    // Preset to a failure, so that a transaction that stores no port is reported as -2. The
    // transaction holds this local's address and must be finished before the return.
    int port = -2;
    auto* t = new SpawnSSHDOutboundTransaction(string(step_id), &port);
    m->queueTransaction(t, "startd", qvSpawnStartdPort(), SockStream);
    return port;
}

// Copies until end of file or until to_msecs pass without input, and returns the number of bytes;
// a to_msecs of 0 or less waits without limit.
long transferToStdout(int fd, int to_msecs) {
    const char* n = cmdName.c_str();
    long total = 0;
    std::string buf(CommandRoom, '\0');
    for (;;) {
        // select changes the set, and on Linux the timeout too, so both are built anew for each
        // round.
        fd_set r;
        FD_ZERO(&r);
        FD_SET(fd, &r);
        // 1500 milliseconds become 1 second and 500000 microseconds.
        timeval tv{to_msecs / 1000, (to_msecs % 1000) * 1000};
        if (to_msecs > 0)
            dprintfx(D_FULLDEBUG, "%s - DEBUG - entering select for file descriptor %d, timeout = %d.%06d seconds.\n",
                     n, fd, static_cast<int>(tv.tv_sec), static_cast<int>(tv.tv_usec));
        else
            dprintfx(D_FULLDEBUG, "%s - DEBUG - entering select for file descriptor %d, No timeout.\n", n, fd);
        const int s = ::select(fd + 1, &r, nullptr, nullptr, to_msecs > 0 ? &tv : nullptr);
        // A signal is no end of input; the wait starts over with the full timeout.
        if (s < 0 && errno == EINTR) continue;
        if (s < 0) return s;
        if (s == 0) {
            dprintfx(D_FULLDEBUG, "%s - DEBUG - select timed out for file descriptor %d.\n", n, fd);
            break;
        }
        std::fill(buf.begin(), buf.end(), '\0');
        dprintfx(D_FULLDEBUG, "%s - DEBUG - entering read for file descriptor %d attempting to read %d bytes.\n", n,
                 fd, static_cast<int>(buf.size()));
        const ssize_t got = ::read(fd, buf.data(), buf.size());
        if (got == 0) {
            dprintfx(D_FULLDEBUG, "%s - DEBUG - encountered EOF from file descriptor %d.\n", n, fd);
            break;
        }
        if (got < 0) {
            dprintfx(D_FULLDEBUG, "%s - DEBUG - encountered rc = %d, errno = %d, from file descriptor %d.\n", n,
                     static_cast<int>(got), errno, fd);
            return s;
        }
        dprintfx(D_FULLDEBUG, "%s - DEBUG - read %d bytes from file descriptor %d.\n", n, static_cast<int>(got), fd);
        // write may take fewer bytes than offered, so the rest is offered again from where it
        // stopped.
        for (ssize_t done = 0; done < got;) {
            const ssize_t w = ::write(1, buf.data() + done, static_cast<size_t>(got - done));
            if (w < 0 && errno == EINTR) continue;
            // When standard output takes no more, the count covers the earlier blocks but not the
            // one being written.
            if (w <= 0) return total;
            done += w;
        }
        total += got;
    }
    return total;
}

int qvspawn_main(int argc, char** argv) {
    const char* base = std::strrchr(argv[0], '/');
    base = base ? base + 1 : argv[0];
    int io_flag = 0, sshd_flag = 0;
    if (std::strcmp(base, "qvspawn.stdio") == 0)
        io_flag = 1;
    else if (std::strcmp(base, "qvspawn.sshd") == 0)
        sshd_flag = 1;
    else if (std::strcmp(base, "qvspawn") != 0) {
        std::fprintf(stderr, M::BadName, base);
        std::fflush(stderr);
        return -1;
    }
    cmdName = base;
    const char* n = cmdName.c_str();
    // The variable only has to exist; an empty value turns debugging on as well.
    if (std::getenv("QV_COMMAND_DEBUG") != nullptr)
        setPrinter(debugPrinter());
    else
        setPrinter(new QvPrinter(new PrinterToStderr, D_SEVERE));
    ::signal(SIGXCPU, handler);
    ::signal(SIGXFSZ, handler);

    // A word holding "kill" ends the run with success before a host is looked for or anything is
    // started.
    if (find_args("kill", argc, argv)) return 0;
    if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
        setPrinter(new QvPrinter(new PrinterToStdout, D_ALWAYS));
        VersionLine::printHere(n);
        return 0;
    }

    // The host: after the remote shell's own options.
    // The sshd takes only its first word, when there is one.
    const int count = sshd_flag && argc > 2 ? 2 : argc;
    if (!sshd_flag && argc < 3) {
        dprintfx(Severe, M::NotEnough, n);
        return 1;
    }
    // The host must be among the first four words, with "-l" and its value taking two: in "-l user
    // -n h1" it is found at 4, and one more option before it would put it out of reach.
    int at = -1;
    for (int i = 1; i < count && i <= 4; ++i) {
        const char* a = argv[i];
        if (std::strncmp(a, "-q", 2) == 0 || std::strncmp(a, "-n", 2) == 0 || std::strncmp(a, "-x", 2) == 0) {
            dprintfx(D_FULLDEBUG, "Skipping option \"%s\" while looking for target host.\n", a);
            continue;
        }
        if (std::strcmp(a, "-l") == 0) {
            dprintfx(D_FULLDEBUG, "Skipping option \"%s %s\" while looking for target host.\n", a,
                     i + 1 < argc ? argv[i + 1] : "");
            // Steps over the option's value, which would otherwise be taken for the host.
            ++i;
            continue;
        }
        at = i;
        break;
    }
    std::string host;
    if (at > 0 && at < argc) {
        host = argv[at];
        // With the host gone, options and command stand together, so the getopt below also accepts
        // options that came after the host.
        remove_arg(at, &argc, argv);
    } else if (!sshd_flag) {
        // The options ran out before a host.
        dprintfx(Severe, M::NotEnough, n);
        return 1;
    }

    const char* step_id = std::getenv("QUARV_STEP_ID");
    if (step_id == nullptr) {
        dprintfx(Severe, M::NoStepId, n);
        return -1;
    }

    std::string command;
    if (!sshd_flag) {
        opterr = 0;
        optind = 1;
        bool bad = false;
        int c;
        // The "+" ends the options at the command's first word, so the command's own options stay
        // in it.
        while ((c = getopt(argc, argv, "+l:nqx")) != -1)
            if (c == '?' || c == ':') bad = true;
        if (bad) {
            dprintfx(Severe, M::BadArguments, n);
            return -1;
        }
        for (int i = optind; i < argc; ++i) (command += argv[i]) += ' ';
        if (command.size() >= CommandRoom) {
            dprintfx(Severe, M::TooLong, n);
            return -1;
        }
        dprintfx(D_FULLDEBUG, "%s - DEBUG - host: %s, step_id: %s COMMAND: %s\n", n, host.c_str(), step_id,
                 command.c_str());
    }

    // open returns the lowest free descriptor, so 0 means that standard input was closed. It is
    // then kept open, so that no later descriptor becomes 0, which is counted as a failure below.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0) {
        dprintfx(D_FULLDEBUG | D_CATALOG, M::NoDevNull.set, M::NoDevNull.number, M::NoDevNull.text, n, errno);
    } else if (null_fd > 0) {
        ::close(null_fd);
    } else {
        dprintfx(D_FULLDEBUG, "DEBUG: Consumed fd = %d.\n", null_fd);
    }

    int rc = 0;
    if (sshd_flag) {
        // Without a host this passes null, which gives -3.
        const int port = spawn_sshd(host.empty() ? nullptr : host.data(), const_cast<char*>(step_id));
        dprintfx(D_FULLDEBUG, "%s - DEBUG - The sshd process is started on host %s, listening on port %d.\n", n,
                 host.c_str(), port);
        // The bare number, without a newline, is the output; a negative code is printed in the
        // same way.
        std::printf("%d", port);
        std::fflush(stdout);
        // A launcher reads a zero exit as started.
        if (port < 0) rc = 1;
    } else {
        const int fd = qv_spawn_mpich_task(host.c_str(), step_id, command.c_str(), io_flag);
        // These codes have a text of their own; another failure sets only the exit code.
        const CmdMsg::Catalogued* m = fd == -9   ? &M::StepEnded
                                      : fd == -8 ? &M::NoStep
                                      : fd == -7 ? &M::AllStarted
                                      : fd == -2 ? &M::CommError
                                                 : nullptr;
        if (m != nullptr) {
            const std::string text = format(*m, host.c_str());
            std::fputs(text.c_str(), stdout);
            std::fflush(stdout);
            qv_spawn_mpich_error(text.c_str());
        }
        // Descriptors count from 1, so 0 is a failure like the negative codes.
        if (fd < 1) rc = 1;
        dprintfx(D_FULLDEBUG, "%s - DEBUG - The remote process is started on host %s. The file descriptor is = %d.\n",
                 n, host.c_str(), fd);
        if (fd >= 1) {
            // No time limit: the program stays until the remote side closes its end, however long
            // the task is silent.
            const long bytes = transferToStdout(fd, 0);
            dprintfx(D_FULLDEBUG, "%s - DEBUG - %ld bytes of std i/o received from host %s. The file descriptor is = %d.\n",
                     n, bytes, host.c_str(), fd);
            ::close(fd);
        }
    }
    dprintfx(D_FULLDEBUG, "%s - DEBUG - exiting for host %s!\n", n, host.c_str());
    return rc;
}
