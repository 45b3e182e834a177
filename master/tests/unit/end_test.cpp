// How a master process ends: a Master in a child process per case.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "security/ClusterSecret.h"
#include "thread/ProcessMgr.h"
#include "thread/ProcessQueuedInterrupt.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"
#include "util/Printer.h"
#include "util/PrinterToFile.h"
#include "util/SysRoot.h"
#include "util/dprintf.h"

// The master's exit ends the process while its threads still run, by
// design; under ThreadSanitizer that would be reported as a thread leak and
// change the child's exit code, which is what these tests read.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }

namespace {

// The child's exit code (128 + signal).
int inChild(const std::function<void()>& body) {
    pid_t p = fork();
    if (p == 0) {
        SignalThread::block_signals();
        body();
        _exit(99);
    }
    int st = 0;
    while (waitpid(p, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

std::string dir() {
    static const std::string* d = [] {
        char tmpl[] = "/tmp/qv-master-end-XXXXXX";
        return new std::string(mkdtemp(tmpl));
    }();
    return *d;
}

// The directory goes when the test program ends (the children end with
// _exit and leave it).
struct RemoveDir {
    ~RemoveDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir(), ec);
    }
} remove_dir;

std::string read(const std::string& f) {
    std::ifstream in(f);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A node (mn123 on 127.0.0.123) under root: its configuration names the
// fake daemon in every daemon slot, or with programs the program
// programs/<KEYWORD>; extra lines end the configuration.
void writeNode(const std::string& root, const std::string& secret, const std::string& programs = "",
               const std::string& extra = "") {
    for (const char* d : {"/etc", "/log", "/comm"}) std::filesystem::create_directories(root + d);
    std::filesystem::permissions(root + "/comm", std::filesystem::perms(01777));
    if (!std::filesystem::exists(secret)) ClusterSecret::create(secret.c_str());
    std::ofstream(root + "/etc/hosts") << "127.0.0.123 mn123\n";
    std::ofstream(root + "/etc/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << root << "/etc/Quarv_config\n";
    {
        std::ofstream c(root + "/etc/Quarv_config");
        c << "ADMIN_FILE = " << root << "/etc/Quarv_admin\nCOMM = " << root << "/comm\nMASTER = " << QV_FAKEDAEMON
          << "\nMASTER_LOG = " << root << "/log/MasterLog\nQUARV_ADMIN = root\nCENTRAL_MANAGER_HOST = mn123\n"
          << "RESOURCE_MGR_LIST = mn123\n";
        for (const char* k : {"NEGOTIATOR", "SCHEDD", "STARTD", "STARTER", "RESOURCE_MGR"}) {
            std::string program = programs.empty() ? std::string(QV_FAKEDAEMON) : programs;
            if (!programs.empty()) (program += '/') += k;
            c << k << " = " << program << "\n" << k << "_LOG = " << root << "/log/" << k << "\n";
        }
        int port = 20000 + getpid() % 20000;
        for (const char* k : {"MASTER_STREAM_PORT", "MASTER_DGRAM_PORT", "CENTRAL_MANAGER_STREAM_PORT",
                              "SCHEDD_STREAM_PORT", "SCHEDD_STATUS_PORT", "STARTD_STREAM_PORT", "STARTD_DGRAM_PORT",
                              "RESOURCE_MGR_STREAM_PORT", "REGION_MGR_STREAM_PORT"})
            c << k << " = " << port++ << "\n";
        c << extra;
    }
    std::ofstream(root + "/etc/Quarv_admin") << "mn123: type = machine\n  machine_group = f\n  schedd_runs_here = true\n"
                                                "f: type = machine_group\n";
}

// In the child: the environment that points a Master at the node.
void useNode(const std::string& root, const std::string& secret) {
    setenv("QV_MASTER_CFG", (root + "/etc/Quarv.cfg").c_str(), 1);
    // The obituary's mail goes nowhere.
    setenv("QV_MAIL_PROGRAM", "/nonexistent/mail", 1);
    setenv("QV_HOSTS_FILE", (root + "/etc/hosts").c_str(), 1);
    setenv("QV_NODE_NAME", "mn123", 1);
    setenv("QV_CLUSTER_SECRET_FILE", secret.c_str(), 1);
}

TEST(MasterEnd, ExitShutdownAndRecycle) {
    const std::string script = dir() + "/recycled.sh";
    const std::string args = dir() + "/recycled.args";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" > " << args << "\n";
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    struct Row {
        const char* what;
        std::function<void(Master&)> act;
        int rc;
        bool recycled;
    } rows[] = {
        {"exit alone", [](Master& m) { m.exit(3); }, 3, false},
        // The shutdown thread waits for the start-up, which this case never
        // finishes: exit comes second.
        {"exit during a shutdown",
         [](Master& m) {
             m.sigShutdown();
             m.exit(3);
         },
         1, false},
        {"orderly shutdown",
         [](Master& m) {
             m.startupDone();
             m.sigShutdown();
             pause();
         },
         0, false},
        {"recycle",
         [&](Master& m) {
             m.MasterExec = script.c_str();
             m.restart_master();
         },
         0, true},
        {"recycle during a shutdown does nothing",
         [&](Master& m) {
             m.MasterExec = script.c_str();
             m.sigShutdown();
             m.restart_master();
             m.exit(5);
         },
         1, false},
        // A failed recycle falls back to the orderly shutdown, with 1.
        {"failed recycle",
         [](Master& m) {
             m.startupDone();
             m.MasterExec = "/nonexistent/Quarv_master";
             m.restart_master();
             pause();
         },
         1, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::filesystem::remove(args);
        int rc = inChild([&] {
            Master m(1);
            char a0[] = "/opt/bin/Quarv_master", a1[] = "-d";
            char* argv[] = {a0, a1, nullptr};
            m.initialize(2, argv);
            r.act(m);
        });
        EXPECT_EQ(rc, r.rc);
        // Re-executed with "-r" alone ("-d" is not passed on).
        EXPECT_EQ(read(args), r.recycled ? "-r\n" : "");
    }
}

// Shutdown, exit and recycle started together: exactly one takes the
// decision. The test holds the table lock and never finishes the start-up,
// so a winner stops where it would act (a recycle before its exec, a
// shutdown or an exit before their end); only a losing exit ends the process
// by itself (1). The child reports what it saw in its exit code.
TEST(MasterEnd, ExactlyOneOfShutdownExitAndRecycleWins) {
    const std::string script = dir() + "/race.sh";
    const std::string args = dir() + "/race.args";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" > " << args << "\n";
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    enum { SHUTDOWN_WON = 20, RECYCLE_WON = 21, EXIT_WON = 22, TWO_WON = 29 };
    for (bool with_exit : {false, true}) {
        SCOPED_TRACE(with_exit ? "shutdown, exit and recycle" : "shutdown and recycle");
        for (int round = 0; round < 30; ++round) {
            int rc = inChild([&] {
                Master m(1);
                char a0[] = "/opt/bin/Quarv_master";
                char* argv[] = {a0, nullptr};
                m.initialize(1, argv);
                m.MasterExec = script.c_str();
                std::unique_lock<std::shared_mutex> table(m.daemon_list_lock);
                std::atomic<int> ready{0};
                std::atomic<bool> go{false}, shutdown_returned{false}, recycle_returned{false};
                auto start = [&] {
                    ++ready;
                    while (!go) {
                    }
                };
                std::thread ts([&] {
                    start();
                    m.sigShutdown();
                    shutdown_returned = true;
                });
                std::thread tr([&] {
                    start();
                    m.restart_master();
                    recycle_returned = true;
                });
                if (with_exit) std::thread([&] {
                    start();
                    m.exit(3);
                }).detach();
                while (ready < (with_exit ? 3 : 2)) {
                }
                go = true;
                ts.join();
                // A loser returns at once; the bound only turns a second
                // winner into a failure instead of a hang.
                auto lost = [](std::atomic<bool>& returned) {
                    for (int i = 0; i < 30000 && !returned; ++i) usleep(1000);
                    return returned.load();
                };
                int code;
                {
                    std::shared_lock<std::shared_mutex> g(m.shutting_down_lock);
                    if (m.shutting_down != Master::SHUTDOWN_ACTIVE) _exit(TWO_WON + 1);
                }
                if (m.shutdown_threads_started == 1)
                    code = lost(recycle_returned) && m.shutdown_rc == 0 ? SHUTDOWN_WON : TWO_WON;
                else if (m.shutdown_threads_started == 0 && m.shutdown_rc == 3)
                    code = lost(recycle_returned) ? EXIT_WON : TWO_WON;
                else
                    code = m.shutdown_threads_started == 0 && !recycle_returned ? RECYCLE_WON : TWO_WON;
                // With exit in the race and lost, it ends the process with 1
                // (maybe before this report).
                if (with_exit && code != EXIT_WON) pause();
                _exit(code);
            });
            if (with_exit)
                EXPECT_TRUE(rc == 1 || rc == EXIT_WON) << rc;
            else
                EXPECT_TRUE(rc == SHUTDOWN_WON || rc == RECYCLE_WON) << rc;
            // No recycle got as far as its exec.
            EXPECT_FALSE(std::filesystem::exists(args));
        }
    }
}

// A set-user-id start keeps only the path and the locale of the caller's
// environment; the variables that choose what root runs or reads go.
TEST(MasterStartEnvironment, SetUserIdStartCleansIt) {
    int rc = inChild([] {
        for (const char* v : {"QRYHELPER", "QV_MASTER_CFG", "QV_HOSTS_FILE", "QV_CLUSTER_SECRET_FILE", "QV_SYSROOT",
                              "QV_CATALOG", "LD_PRELOAD", "HOME"})
            setenv(v, "/home/caller/chosen", 1);
        setenv("PATH", "/home/caller/bin", 1);
        setenv("LANG", "de_DE.UTF-8", 1);
        setenv("LC_ALL", "de_DE.UTF-8", 1);
        Master::cleanEnvironment();
        std::vector<std::string> env;
        for (char** e = environ; e && *e; ++e) env.push_back(*e);
        std::sort(env.begin(), env.end());
        const std::vector<std::string> want{"LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8", DefaultPath};
        _exit(env == want ? 0 : 1);
    });
    EXPECT_EQ(rc, 0);
}

TEST(MasterEnd, OnlyANonZeroExitDumpsTheLog) {
    for (int code : {0, 2}) {
        SCOPED_TRACE(code);
        const std::string log = dir() + "/MasterLog" + std::to_string(code);
        int rc = inChild([&] {
            Master m(1);
            auto* p = new Printer(new PrinterToFile(log.c_str(), "a"), D_ALWAYS);
            p->setBufferSize(Printer::DefaultBufferSize);
            Printer::setDefPrinter(p);
            dprintfx(D_ALWAYS, "a line before the end\n");
            m.startupDone();
            if (code == 0) {
                m.sigShutdown();
                pause();
            }
            m.exit(code);
        });
        EXPECT_EQ(rc, code);
        EXPECT_EQ(std::filesystem::exists(log + ".dump"), code != 0);
        if (code) {
            EXPECT_NE(read(log + ".dump").find("a line before the end"), std::string::npos);
        }
    }
}

// With a restart timer action between deaths a daemon is restarted again
// and again under a limit of one per hour; without one, the second quick
// death exceeds it and ends the master.
TEST(MasterEnd, RestartTimerKeepsADaemonGoing) {
    const std::string comm = dir() + "/comm";
    std::filesystem::create_directories(comm);
    const std::string secret = dir() + "/secret";
    if (!std::filesystem::exists(secret)) ClusterSecret::create(secret.c_str());
    setenv("QV_CLUSTER_SECRET_FILE", secret.c_str(), 1);
    for (int woken = 1; woken >= 0; --woken) {
        SCOPED_TRACE(woken);
        const std::string journal = comm + "/Quarv_schedd.journal";
        std::filesystem::remove(journal);
        int rc = inChild([&] {
            if (ProcessQueuedInterrupt::process_manager == nullptr)
                ProcessQueuedInterrupt::process_manager = new ProcessMgr;
            Master m(1);
            m.startupDone();
            m.RestartsPerHour = 1;
            DaemonProcess* d = DaemonProcess::allocateDaemonProcess(Master::SCHEDD);
            // The table's reference, and the test's own: the shutdown may let
            // the table's go while the test still reads the record.
            d->get_ref("table");
            d->get_ref("test");
            d->_executable = QV_FAKEDAEMON;
            d->_comm_directory = comm.c_str();
            d->_coredumpdir = "";
            d->_restarts_per_hour = 1;
            {
                std::unique_lock<std::shared_mutex> g(m.daemon_list_lock);
                m.daemon_processes[Master::SCHEDD] = d;
                d->startDaemonThread();
            }
            auto starts = [&] {
                std::istringstream in(read(journal));
                std::string l;
                int n = 0;
                while (std::getline(in, l)) n += l.find("event=start") != std::string::npos;
                return n;
            };
            for (int round = 1; round <= 5; ++round) {
                while (starts() < round) usleep(1000);
                if (woken) {
                    const int before = m.theRestartTimer.actions();
                    m.theRestartTimer.wakeup();
                    while (m.theRestartTimer.actions() == before) usleep(1000);
                }
                const pid_t child = d->pid();
                kill(child, SIGKILL);
            }
            while (starts() < 6) usleep(1000);
            // The case stops what it started.
            const pid_t last = d->pid();
            m.terminateDaemons();
            while (kill(last, 0) == 0) usleep(1000);
            _exit(42);
        });
        // Woken: six starts and the case's own end; not woken: the second
        // death ends the master by its orderly shutdown.
        EXPECT_EQ(rc, woken ? 42 : 0);
        std::istringstream in(read(journal));
        std::string l;
        int n = 0;
        while (std::getline(in, l)) n += l.find("event=start") != std::string::npos;
        EXPECT_EQ(n, woken ? 6 : 2);
    }
}

// A Master in process with fake daemons in its slots, through its start,
// SIGHUP, SIGINT and the shutdown: the table and the records stay clean (the
// test's worth is in a sanitizer build).
TEST(MasterEnd, InProcessThroughSignals) {
    const std::string root = dir() + "/node";
    const std::string secret = dir() + "/node-secret";
    writeNode(root, secret);
    auto starts = [&](const char* d) {
        std::istringstream in(read(root + "/comm/" + d + ".journal"));
        std::string l;
        int n = 0;
        while (std::getline(in, l)) n += l.find("event=start") != std::string::npos;
        return n;
    };
    auto lastPid = [&](const char* d) {
        std::istringstream in(read(root + "/comm/" + d + ".journal"));
        std::string l;
        pid_t pid = -1;
        while (std::getline(in, l)) {
            const size_t p = l.find(" pid=");
            if (l.find("event=start") != std::string::npos && p != std::string::npos)
                pid = std::atoi(l.c_str() + p + 5);
        }
        return pid;
    };
    int rc = inChild([&] {
        useNode(root, secret);
        Thread::init_origin_thread();
        Master m(1);
        char a0[] = "Quarv_master", a1[] = "-f";
        char* argv[] = {a0, a1, nullptr};
        if (m.initialize(2, argv) != 0 || m.config() != 0) _exit(10);
        m.set_sigs();
        if (m.startThreads() != 0) _exit(11);
        for (const char* d : {"Quarv_negotiator", "Quarv_schedd", "Quarv_startd", "Quarv_resource_mgr"})
            while (starts(d) < 1) usleep(1000);
        // An outside SIGTERM to the startd: an obituary and a restart around
        // the reconfiguration below, which rereads the record's names.
        kill(lastPid("Quarv_startd"), SIGTERM);
        // The schedd switched off: SIGHUP stops it and its record goes.
        std::ofstream(root + "/etc/Quarv_admin") << "mn123: type = machine\n  machine_group = f\n"
                                                    "f: type = machine_group\n";
        m.handleSighup();
        if (m.daemonAt(Master::SCHEDD) != nullptr) _exit(12);
        while (starts("Quarv_startd") < 2) usleep(1000);
        m.handleSigint();
        for (const char* d : {"Quarv_negotiator", "Quarv_resource_mgr"})
            while (starts(d) < 2) usleep(1000);
        while (starts("Quarv_startd") < 3) usleep(1000);
        // The restart timer goes on after SIGINT: its own wakeup runs an
        // action.
        const int before = m.theRestartTimer.actions();
        m.theRestartTimer.wakeup();
        for (int i = 0; m.theRestartTimer.actions() == before; ++i) {
            if (i == 60000) _exit(13);
            usleep(1000);
        }
        m.handleSigterm();
        pause();
    });
    EXPECT_EQ(rc, 0) << read(root + "/log/MasterLog");
    // It got that far: the schedd was stopped by the reconfiguration, the
    // others restarted by SIGINT.
    EXPECT_EQ(starts("Quarv_schedd"), 1);
    for (const char* d : {"Quarv_negotiator", "Quarv_resource_mgr"}) EXPECT_EQ(starts(d), 2) << d;
    EXPECT_EQ(starts("Quarv_startd"), 3);
    // The obituary ran (the fake daemon writes no log for it to quote).
    EXPECT_NE(read(root + "/log/MasterLog").find("Can't open " + root + "/log/STARTD\n"), std::string::npos)
        << read(root + "/log/MasterLog");
}

// The version listings. "-V" runs the daemons' programs as root and the
// command programs in BIN as the real user with the caller's groups; the
// set-user-id start (a user's real ids, root's effective ones) is made in
// the child. "-E" lists the resource manager package's commands. The probe
// in every place prints the ids it ran with.
TEST(MasterVersionListing, CommandsRunAsTheRealUser) {
    struct passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const std::string root = dir() + "/version", secret = dir() + "/version-secret";
    const std::string bin = root + "/bin", package = root + "/sys/opt/tarselqv/Quarv/resmgr/full/bin";
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(bin);
    // The user reaches the programs.
    for (const std::string& d : {dir(), root}) std::filesystem::permissions(d, std::filesystem::perms(0755));
    // The daemons' programs, and every command but one; one only root may
    // run.
    const std::vector<std::string> daemons{"Quarv_region_mgr", "RESOURCE_MGR", "SCHEDD", "STARTD", "STARTER",
                                           "NEGOTIATOR"};
    for (const std::string& d : daemons) std::filesystem::create_symlink(QV_VERSION_PROBE, bin + "/" + d);
    const std::string private_probe = root + "/private-probe";
    std::filesystem::copy_file(QV_VERSION_PROBE, private_probe);
    std::filesystem::permissions(private_probe, std::filesystem::perms(0700));
    std::vector<std::string> commands, user_runs;
    for (const char* c : Master::userCommands()) {
        const std::string name = c;
        if (name == "qvrchgmstat") continue;
        commands.push_back(name);
        if (name != "qvrqetag") user_runs.push_back(name);
        std::filesystem::create_symlink(name == "qvrqetag" ? private_probe : QV_VERSION_PROBE, bin + "/" + name);
    }
    const std::vector<std::string> package_commands{"qvracctmrg", "qvrclusterauth", "qvrconfig", "qvrctl",
                                                    "qvrmovespool", "qvrq",           "qvrstatus"};
    auto ids = [](uid_t u, uid_t eu, gid_t g, gid_t eg, std::vector<gid_t> groups) {
        std::sort(groups.begin(), groups.end());
        std::string s;
        const std::pair<const char*, unsigned> fields[] = {{" uid=", u}, {" euid=", eu}, {" gid=", g}, {" egid=", eg}};
        for (const auto& [key, id] : fields) {
            s += key;
            s += std::to_string(id);
        }
        s += " groups=";
        for (size_t i = 0; i < groups.size(); ++i) {
            if (i) s += ',';
            s += std::to_string(groups[i]);
        }
        s += " args=-v";
        return s;
    };
    const std::vector<gid_t> user_groups{gid, 4242};
    // Root's own groups (those of this process).
    std::vector<gid_t> root_groups(static_cast<size_t>(std::max(0, getgroups(0, nullptr))));
    root_groups.resize(static_cast<size_t>(std::max(0, getgroups(static_cast<int>(root_groups.size()), root_groups.data()))));
    const std::string as_root = ids(0, 0, 0, 0, root_groups);
    std::string cannot_run = "/bin/qvrqetag: cannot be run as user ";
    (cannot_run += std::to_string(uid)) += ", errno = 13 [Permission denied]\n";
    struct Row {
        const char* what;
        const char* option;
        bool user, with_bin, with_package;
        int rc;
        std::vector<std::pair<std::vector<std::string>, std::string>> lines;  // programs and their ids
        std::vector<std::string> err;
    } rows[] = {
        {"a set-user-id start", "-V", true, true, false, 0,
         {{daemons, ids(uid, 0, gid, 0, user_groups)}, {user_runs, ids(uid, uid, gid, gid, user_groups)}},
         {"/bin/qvrchgmstat: not found\n", cannot_run}},
        {"started by root", "-V", false, true, false, 0, {{daemons, as_root}, {commands, as_root}},
         {"/bin/qvrchgmstat: not found\n"}},
        {"no BIN", "-V", true, false, false, 1, {{{daemons.begin() + 1, daemons.end()}, ids(uid, 0, gid, 0, user_groups)}},
         {"BIN not specified in config file; version option cannot complete.\n"}},
        {"the package's commands", "-E", false, true, true, 0, {{package_commands, as_root}}, {}},
        {"no package directory", "-E", false, true, false, 1, {},
         {"/sys/opt/tarselqv/Quarv/resmgr/full/bin does not exist; version option cannot complete.\n"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::filesystem::remove_all(root + "/sys");
        if (r.with_package) {
            std::filesystem::create_directories(package);
            for (const std::string& c : package_commands)
                std::filesystem::create_symlink(QV_VERSION_PROBE, package + "/" + c);
        }
        // The daemons' programs are bin/<KEYWORD>.
        std::string bin_line;
        if (r.with_bin) ((bin_line = "BIN = ") += bin) += '\n';
        writeNode(root, secret, bin, bin_line);
        const int rc = inChild([&] {
            useNode(root, secret);
            SysRoot::set((root + "/sys").c_str());
            const int out = open((root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = open((root + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(10);
            if (ProcessQueuedInterrupt::process_manager == nullptr)
                ProcessQueuedInterrupt::process_manager = new ProcessMgr;
            Master m(1);
            char a0[] = "Quarv_master", a1[] = "-f";
            char* argv[] = {a0, a1, const_cast<char*>(r.option), nullptr};
            if (m.initialize(3, argv) != 0) _exit(11);
            if (r.user && (setgroups(user_groups.size(), user_groups.data()) != 0 || setresgid(gid, 0, 0) != 0 ||
                           setresuid(uid, 0, 0) != 0))
                _exit(12);
            m.config();
            _exit(13);
        });
        const std::string out = read(root + "/out"), err = read(root + "/err");
        EXPECT_EQ(rc, r.rc) << err;
        // The heading, this host and the banner, then one line per program
        // in its order.
        std::istringstream in(out);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, std::string(47, '*'));
        std::getline(in, line);
        EXPECT_EQ(line, "mn123");
        std::getline(in, line);
        EXPECT_EQ(line.rfind("Quarv_master     1.0.0.0", 0), 0u) << line;
        std::vector<std::string> got, want;
        while (std::getline(in, line)) got.push_back(line);
        for (const auto& [programs, with] : r.lines)
            for (std::string p : programs) want.push_back(p += with);
        EXPECT_EQ(got, want) << out;
        // (A path in a line is under root.)
        for (std::string e : r.err) {
            if (e[0] == '/') e.insert(0, root);
            EXPECT_NE(err.find(e), std::string::npos) << e << err;
        }
        if (r.rc == 0) {
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), static_cast<long>(r.err.size())) << err;
        }
    }
}

}  // namespace
