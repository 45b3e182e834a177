/*
 * Checks the arguments, fetches the step's environment, compares the step's user with the caller
 * and then executes the shell. The order carries the checks: the environment is filtered before
 * anything reads it, the step id is tested before it becomes part of a path, and the owner is
 * tested before the exec. cmdName, pwd and pwbuf are shared by the functions here; get_user_shell
 * fills the last two and qvrunproxy_main uses them up to the exec.
 */
#include "commands/qvrunproxy/Qvrunproxy.h"

#include <fcntl.h>
#include <getopt.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/common/ApiProcess.h"
#include "commands/qvrunproxy/QueryUserEnvOutboundTransaction.h"
#include "config/QvConfigReader.h"
#include "fwork/HostResolver.h"
#include "fwork/Machine.h"
#include "fwork/MachineQueue.h"
#include "fwork/QvSetPenv.h"
#include "util/DebugFlags.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"
#include "util/PrinterToStderr.h"
#include "util/PrinterToStdout.h"
#include "util/QvError.h"
#include "util/QvPrinter.h"
#include "util/UntrustedEnvironment.h"
#include "util/VersionLine.h"
#include "util/dprintf.h"

const char* (*qvrunproxyCommDirectory)() = nullptr;

namespace {

std::string cmdName = "qvrunproxy";
// Its string members point into pwbuf, so an entry is valid only while that buffer is left alone.
struct passwd pwd;
constexpr uint64_t Severe = D_SEVERE | D_ALWAYS | D_DISPLAY;

void setPrinter(Printer* p) {
    p->catalog("quarv.cat", cmdName.c_str(), 0);
    Printer::setDefPrinter(p);
}

// The debug file: appended to, never through a link, the caller's own.
Printer* debugPrinter() {
    const std::string path = "/tmp/" + cmdName + "." + std::to_string(::getpid());
    // Without O_EXCL an existing file opens too, which is why the owner is looked at below.
    // O_CLOEXEC keeps the descriptor out of the user's shell.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st{};
    bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && st.st_uid != ::getuid()) {
        // Made now by this root process: it becomes the caller's. Another
        // user's file is left alone.
        ok = st.st_uid == ::geteuid() && st.st_size == 0 && st.st_nlink == 1 &&
             ::fchown(fd, ::getuid(), ::getgid()) == 0;
    }
    FILE* fp = ok ? ::fdopen(fd, "a") : nullptr;
    if (fp == nullptr) {
        // fdopen takes over the descriptor only when it succeeds, so after a failure it is still
        // to be closed here.
        if (fd >= 0) ::close(fd);
        return new QvPrinter(new PrinterToStderr, D_SEVERE);
    }
    return new QvPrinter(new PrinterToFile(fp, path.c_str()), D_ALWAYS | D_FULLDEBUG);
}

// The id becomes part of one file name in fetch_user_env and must not add path components:
// "node1.5.0" passes, "a/b" and "x..y" do not.
bool plainStepId(const std::string& s) {
    return !s.empty() && s.find('/') == std::string::npos && s.find("..") == std::string::npos;
}

std::vector<char> pwbuf;

// user_shell becomes the user's shell ("/bin/sh" when the entry has none);
// pwd is the user's entry. The lookup buffer stays until the exec.
bool get_user_shell(const string& user, std::string& user_shell) {
    user_shell = "/bin/sh";
    dprintfx(D_FULLDEBUG, "User name is %s.\n", user.data());
    struct passwd* found = nullptr;
    // An entry that needs more than these 16384 bytes makes the lookup fail, and the user then
    // counts as unknown.
    pwbuf.assign(16384, '\0');
    const bool ok = ::getpwnam_r(user.data(), &pwd, pwbuf.data(), pwbuf.size(), &found) == 0 && found != nullptr;
    if (ok && pwd.pw_shell != nullptr && pwd.pw_shell[0] != '\0') user_shell = pwd.pw_shell;
    ::endpwent();
    return ok;
}

}  // namespace

char** fetch_user_env(const string& stepid, string& uname) {
    ApiProcess* api = nullptr;
    try {
        api = ApiProcess::create(1);
    } catch (const QvError&) {
        return nullptr;
    }
    if (api == nullptr) return nullptr;
    std::string comm = qvrunproxyCommDirectory ? qvrunproxyCommDirectory() : QvConfigReader::getString("COMM").data();
    std::string path = comm;
    path += "/.";
    path += stepid.data();
    path += "_child_sun";
    // Only root's socket is a starter's.
    struct stat st{};
    // lstat does not follow a symbolic link, so a link at this path fails the socket test whatever
    // it points to. This looks at the file's owner; the transaction looks at the process behind
    // it.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != 0) {
        dprintfx(D_FULLDEBUG, "%s: %s is not a starter's socket.\n", cmdName.c_str(), path.c_str());
        return nullptr;
    }
    Machine* local = Machine::get_machine(HostResolver::localName().data());
    if (local == nullptr) return nullptr;
    // The transaction writes through the address of this local, so enQueue must be done with it,
    // retries included, before the function returns. It stays null when no attempt succeeds.
    char** envp = nullptr;
    auto* t = new QueryUserEnvOutboundTransaction(&envp, &uname);
    t->get_ref(__PRETTY_FUNCTION__);
    auto* q = new MachineQueue(path.c_str(), SockStream);
    q->plainTransport(true);
    q->enQueue(t, local);
    t->rel_ref(__PRETTY_FUNCTION__);
    q->rel_ref(__PRETTY_FUNCTION__);
    return envp;
}

int qvrunproxy_main(int argc, char** argv) {
    // Has to come before the getenv calls and before any configuration is read.
    dropUntrustedEnvironment();
    const char* arg0 = argc > 0 ? argv[0] : "qvrunproxy";
    const char* base = std::strrchr(arg0, '/');
    cmdName = base ? base + 1 : arg0;
    const char* n = cmdName.c_str();
    const bool debug = std::getenv("QV_COMMAND_DEBUG") != nullptr;
    setPrinter(debug ? debugPrinter() : new QvPrinter(new PrinterToStderr, D_SEVERE));
    if (argc > 1 && std::strcmp(argv[1], "-v") == 0) {
        setPrinter(new QvPrinter(new PrinterToStdout, D_ALWAYS));
        VersionLine::printHere(n);
        return 0;
    }
    if (argc < 3) {
        dprintfx(Severe, "%s: Not enough arguments specified.  Cannot continue!\n", n);
        return 1;
    }
    std::string stepid;
    bool error = false;
    // Keeps getopt from printing its own message, so that the one below stands alone.
    opterr = 0;
    optind = 1;
    while (stepid.empty() && !error) {
        // The "+" stops getopt at the first word that is no option, so the command keeps its own
        // options: in "-s node1.5.0 /usr/bin/id -un" optind ends at 3, the index of "/usr/bin/id".
        const int c = ::getopt(argc, argv, "+s:");
        if (c == -1) break;
        if (c == 's') {
            stepid = optarg != nullptr ? optarg : "";
            dprintfx(D_FULLDEBUG, "%s: -s specified, with value = %s.\n", n, stepid.c_str());
            if (!plainStepId(stepid)) error = true;
        } else {
            error = true;
        }
    }
    if (error || !plainStepId(stepid)) {
        dprintfx(Severe, "%s: Error processing arguments.  Cannot continue!\n", n);
        return 255;
    }
    std::string command;
    // The words become one line that the shell parses anew. Each is followed by a blank, so
    // messages show "/usr/bin/id -un " with a blank at the end.
    for (int i = optind; i < argc; ++i) {
        command += argv[i];
        command += ' ';
    }
    dprintfx(D_FULLDEBUG, "%s: stepid: %s COMMAND: %s\n", n, stepid.c_str(), command.c_str());
    const char* display = std::getenv("DISPLAY");
    const std::string caller_display = display != nullptr ? display : "";
    string user;
    char** env = fetch_user_env(string(stepid.c_str()), user);
    if (env == nullptr) {
        dprintfx(Severe, "%s: Failed to fetch job step environment variables to run \"%s\".\n", n, command.c_str());
        return 255;
    }
    // Taken over as strings at once, so that no return leaves the array behind.
    std::vector<std::string> entries;
    for (char** e = env; *e != nullptr; ++e) {
        std::string entry = *e;
        if (display != nullptr && entry.find("DISPLAY=") != std::string::npos) entry = "DISPLAY=" + caller_display;
        entries.push_back(entry);
        std::free(*e);
    }
    std::free(env);
    std::string shell;
    // known must be tested before pwd is used, since a failed lookup leaves no valid entry there.
    const bool known = get_user_shell(user, shell);
    // Root may run in any step; anyone else only in a step of his own.
    if (!known || (::getuid() != 0 && pwd.pw_uid != ::getuid())) {
        dprintfx(Severe, "%s: The job step %s does not belong to the caller.  Cannot continue!\n", n,
                 stepid.c_str());
        return 255;
    }
    // "/usr/bin/id -un " becomes "exec /usr/bin/id -un " and takes the shell's place. A bare name
    // stays as it is, as it may be a builtin such as cd, which exec would not run.
    const std::string shell_command = !command.empty() && command[0] == '/' ? "exec " + command : command;
    std::string dash_c = "-c", sc = shell_command;
    // args and envv hold pointers into shell, dash_c, sc and entries, so none of these may change
    // before the exec.
    std::vector<char*> args{shell.data()};
    if (!sc.empty()) {
        args.push_back(dash_c.data());
        args.push_back(sc.data());
    }
    args.push_back(nullptr);
    if (debug)
        for (size_t i = 0; args[i] != nullptr; ++i) dprintfx(D_FULLDEBUG, "arguments[%d]=%s ", static_cast<int>(i), args[i]);
    std::vector<char*> envv;
    for (std::string& s : entries) envv.push_back(s.data());
    envv.push_back(nullptr);
    // An exec discards what is still buffered in stdio, so both streams are written out first.
    std::fflush(stdout);
    std::fflush(stderr);
    qvsetpenv(user.data(), &pwd, 9, envv.data(), args.data());
    // Reached only when the exec failed; until then pwd needs the buffer.
    pwbuf.clear();
    dprintfx(Severe, "%s: exec of \"%s\" failed.\n", n, command.c_str());
    return 255;
}
