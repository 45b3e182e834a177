/*
 * Runs a throwaway PostgreSQL server for tests, with its data, socket, password and logs in one
 * temporary directory. start finds the programs and the ODBC driver, makes the directory, starts a
 * watchdog process and then runs initdb and pg_ctl through runAs, under another account when the
 * caller is root. The watchdog waits on a pipe whose write end this process holds, so the server
 * and directory are also cleared away if the process dies without calling stop. stop shuts the
 * server down first and then closes the pipe, which leaves the removal to the watchdog.
 */
#include "testing/PgTestServer.h"

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace {

// Picks the highest version whose initdb can be run and returns its bin directory, or an empty
// string. atoi stops at the slash, so .../16/bin/initdb gives 16, and comparing numbers puts 16
// above 9, which comparing text would not.
std::string findBin() {
    glob_t g;
    std::string best;
    if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0) {
        int bestVersion = -1;
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            std::string p = g.gl_pathv[i];
            int v = atoi(p.c_str() + strlen("/usr/lib/postgresql/"));
            if (v > bestVersion && access(p.c_str(), X_OK) == 0) {
                bestVersion = v;
                best = p.substr(0, p.size() - strlen("/initdb"));
            }
        }
    }
    globfree(&g);
    return best;
}

// Takes the first match, whatever the architecture directory is called. Empty means that the
// driver is not installed.
std::string driverPath() {
    glob_t g;
    std::string p;
    if (glob("/usr/lib/*/odbc/psqlodbca.so", 0, nullptr, &g) == 0 && g.gl_pathc > 0)
        p = g.gl_pathv[0];
    globfree(&g);
    return p;
}

// Binds to port 0 so that the system chooses a free port, then reads the number back. The port is
// not reserved once the socket is closed, so another process may take it before the server does;
// start therefore tries again with a new one. Returns -1 on failure.
int freePort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

// Writes two digits for each byte, high half first, so 12 bytes give 24 characters.
std::string randomHex(int bytes) {
    std::string out;
    std::ifstream r("/dev/urandom", std::ios::binary);
    static const char* hex = "0123456789abcdef";
    for (int i = 0; i < bytes; ++i) {
        unsigned char c = static_cast<unsigned char>(r.get());
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

}  // namespace

PgTestServer::~PgTestServer() {
    stop();
}

// Runs a program to its end and returns true if it exited with status 0. A signal, a failed switch
// of account (126) and a program that could not be run (127) all give false.
bool PgTestServer::runAs(const char* const argv[], const std::string& log) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (_switchUser) {
            // The order matters: after setuid the process is no longer root and could change
            // neither its groups nor its gid.
            if (setgroups(0, nullptr) != 0 || setgid(_gid) != 0 || setuid(_uid) != 0) _exit(126);
        }
        // Opened after the switch, so the log belongs to the account that writes it. Appending
        // keeps the output of earlier runs that use the same file.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        execv(argv[0], const_cast<char* const*>(argv));
        // _exit skips the handlers registered with atexit. With exit, the child would run the
        // parent's handler and stop the shared server.
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PgTestServer::start(bool durable) {
    if (_running) return true;
    _bin = findBin();
    if (_bin.empty()) {
        _why = "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)";
        return false;
    }
    if (driverPath().empty()) {
        _why = "the PostgreSQL ODBC driver is not installed (odbc-postgresql)";
        return false;
    }
    // PostgreSQL refuses to run as root, so a root caller needs another account for it.
    _switchUser = geteuid() == 0;
    if (_switchUser) {
        struct passwd* pw = getpwnam("nobody");
        if (pw == nullptr) {
            _why = "running as root and there is no account 'nobody' to run PostgreSQL as";
            return false;
        }
        _uid = pw->pw_uid;
        _gid = pw->pw_gid;
    }
    const char* tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvpg-XXXXXX";
    // mkdtemp replaces the X characters in place and needs a writable buffer that ends in a null
    // byte.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        _why = "cannot make a temporary directory";
        return false;
    }
    _dir = buf.data();
    std::string data = _dir + "/data", sock = _dir + "/sock", pw = _dir + "/pwfile";
    mkdir(sock.c_str(), 0700);
    _password = randomHex(12);
    {
        std::ofstream f(pw);
        f << _password << "\n";
    }
    chmod(pw.c_str(), 0600);
    if (_switchUser) {
        // The account must own everything the server touches.
        bool ok = chown(_dir.c_str(), _uid, _gid) == 0 && chown(sock.c_str(), _uid, _gid) == 0 &&
                  chown(pw.c_str(), _uid, _gid) == 0;
        if (!ok) {
            _why = "cannot hand the temporary directory to the account nobody";
            return false;
        }
    }

    // The watchdog: waits for this process's end (the pipe's end of file),
    // then stops the server by its pid file and removes the directory.
    int fds[2];
    if (pipe(fds) != 0) {
        _why = "cannot make the watchdog's pipe";
        return false;
    }
    // Without this flag the server and other programs started later would inherit the write end,
    // and the watchdog would not see the end of file when this process dies.
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    pid_t wd = fork();
    if (wd == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        // The watchdog must drop its own copy of the write end too, or cat would wait for itself.
        close(fds[1]);
        int nul = open("/dev/null", O_WRONLY);
        if (nul >= 0) {
            dup2(nul, 1);
            dup2(nul, 2);
        }
        // A session of its own keeps an interrupt typed at the terminal from ending the watchdog
        // along with the tests.
        setsid();
        // $0 is the server's directory, passed as the argument after the script. The first line of
        // postmaster.pid is the process id. After QUIT the script waits up to 50 times 0.1
        // seconds, about 5 seconds, before it uses KILL.
        const char* script =
            "cat >/dev/null; f=\"$0/data/postmaster.pid\"; "
            "if [ -f \"$f\" ]; then pid=$(head -n 1 \"$f\"); kill -QUIT \"$pid\" 2>/dev/null; "
            "i=0; while kill -0 \"$pid\" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); "
            "done; "
            "kill -KILL \"$pid\" 2>/dev/null; fi; rm -rf \"$0\"";
        execl("/bin/sh", "sh", "-c", script, _dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    if (wd < 0) {
        close(fds[1]);
        _why = "cannot start the watchdog";
        return false;
    }
    _watchdogFd = fds[1];
    _watchdogPid = wd;

    std::string initdb = _bin + "/initdb", pgctl = _bin + "/pg_ctl";
    std::string pwopt = "--pwfile=" + pw, log = _dir + "/initdb.log";
    const char* initArgs[] = {initdb.c_str(), "-D",        data.c_str(),    "-U", _user.c_str(),
                              pwopt.c_str(),  "-A",        "scram-sha-256", "-E", "UTF8",
                              "--no-locale",  "--no-sync", nullptr};
    if (!runAs(initArgs, log)) {
        _why = "initdb failed (see " + log + ")";
        stop();
        return false;
    }
    // A failed start may just mean that the port was taken in the meantime, so up to five ports
    // are tried.
    for (int attempt = 0; attempt < 5 && !_running; ++attempt) {
        _port = freePort();
        if (_port <= 0) continue;
        std::string opts = "-p " + std::to_string(_port) + " -k " + sock +
                           " -c listen_addresses=127.0.0.1 -c max_connections=60";
        // Gives up safety after a crash for speed, which suits data that is thrown away. A test
        // that depends on durability passes true.
        if (!durable) opts += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
        std::string slog = _dir + "/server.log";
        // With -w pg_ctl returns once the server is ready or 60 seconds have passed, so _running
        // also means that connections are possible.
        const char* startArgs[] = {pgctl.c_str(), "-D", data.c_str(), "-w",    "-t",   "60", "-l",
                                   slog.c_str(),  "-o", opts.c_str(), "start", nullptr};
        _running = runAs(startArgs, _dir + "/pg_ctl.log");
    }
    if (!_running) {
        _why = "pg_ctl could not start the server (see " + _dir + "/server.log)";
        stop();
        return false;
    }
    return true;
}

// Can be called repeatedly and after a failed start, as each part checks its own state. Waiting
// for the watchdog means that its clean-up has ended when this returns.
void PgTestServer::stop() {
    if (_running) {
        std::string pgctl = _bin + "/pg_ctl", data = _dir + "/data";
        const char* args[] = {pgctl.c_str(), "-D", data.c_str(), "-m",
                              "fast",        "-w", "stop",       nullptr};
        runAs(args, _dir + "/pg_ctl.log");
        _running = false;
    }
    if (_watchdogFd >= 0) {
        close(_watchdogFd);  // the watchdog removes the directory
        _watchdogFd = -1;
        int st;
        while (waitpid(_watchdogPid, &st, 0) < 0 && errno == EINTR) {
        }
        _watchdogPid = -1;
    }
}

// Leaves out the user and password, which have to be supplied separately.
std::string PgTestServer::connectionString() const {
    return "Driver=" + driverPath() + ";Servername=127.0.0.1;Port=" + std::to_string(_port) +
           ";Database=postgres;";
}

// Starts one server on first use and keeps it for the whole process. The object is not deleted, so
// its destructor does not run and the atexit handler does the stopping. If start fails the object
// is returned all the same, with _running false and the reason in _why.
PgTestServer& PgTestServer::shared() {
    static PgTestServer* server = [] {
        auto* s = new PgTestServer();
        s->start();
        atexit([] { PgTestServer::shared().stop(); });
        return s;
    }();
    return *server;
}
