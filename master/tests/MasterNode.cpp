/*
 * Builds a throwaway cluster node under a temporary root, runs the master program in it as a child
 * process and cleans up whatever it left behind. The constructor fixes paths, ports and default
 * keywords in memory; writeConfiguration turns them into files, and start forks and execs the
 * master with an environment pointing at those files. After that the node is observed from
 * outside, through /proc and through the log, journal and mail files under root. Stopping relies
 * on the same two sources: /proc gives the master's pid, the journals give the daemons' pids, so
 * root must outlive stop.
 */
#include "MasterNode.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "security/ClusterSecret.h"
#include "util/testing/TestPort.h"

// Orphaned descendants are then reparented to this process, so waitpid here can collect them.
// Setting the attribute again changes nothing.
void becomeSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

// Settles everything except the configuration files, so a test can still change keywords and the
// other public fields before writeConfiguration or the first start.
MasterNode::MasterNode(int n)
    : address("127.0.0." + std::to_string(n)), name("mn" + std::to_string(n)), program(QV_MASTER_BIN),
      fake(QV_FAKEDAEMON), maildrop(QV_MAILDROP_PROGRAM) {
    becomeSubreaper();
    char tmpl[] = "/tmp/qv-master-XXXXXX";
    root = mkdtemp(tmpl);
    // mkdtemp creates the directory with mode 0700; a master started with run_as set to another
    // user could not reach its configuration through that.
    chmod(root.c_str(), 0755);
    for (const char* d : {"etc", "log", "comm", "mail"}) std::filesystem::create_directories(root + "/" + d);
    // World-writable with the sticky bit: processes of different users can create files here
    // without being able to remove each other's. The explicit chmod also makes the mode
    // independent of the umask.
    chmod((root + "/comm").c_str(), 01777);
    ClusterSecret::create((root + "/etc/secret").c_str());
    std::vector<int> taken;
    for (const char* k : {"MASTER_STREAM_PORT", "MASTER_DGRAM_PORT", "CENTRAL_MANAGER_STREAM_PORT", "SCHEDD_STREAM_PORT",
                          "SCHEDD_STATUS_PORT", "STARTD_STREAM_PORT", "STARTD_DGRAM_PORT", "RESOURCE_MGR_STREAM_PORT",
                          "REGION_MGR_STREAM_PORT"}) {
        int p;
        // Draws again while the port is already in taken, so no two keywords of this node share a
        // number.
        do p = qvtest::freePortBelowEphemeral(address.c_str());
        while (std::find(taken.begin(), taken.end(), p) != taken.end());
        taken.push_back(p);
        ports_[k] = p;
    }
    const std::string l = root + "/log/";
    keywords = {
        {"COMM", root + "/comm"},
        {"MASTER", program},
        {"MASTER_LOG", l + "MasterLog"},
        {"MASTER_DEBUG", "0x20000"},
        {"QUARV_ADMIN", "root"},
        {"NEGOTIATOR", fake},
        {"NEGOTIATOR_LOG", l + "NegotiatorLog"},
        {"SCHEDD", fake},
        {"SCHEDD_LOG", l + "ScheddLog"},
        {"STARTD", fake},
        {"STARTD_LOG", l + "StartdLog"},
        {"STARTER", fake},
        {"STARTER_LOG", l + "StarterLog"},
        {"RESOURCE_MGR", fake},
        {"RESOURCE_MGR_LOG", l + "ResdLog"},
        {"KBDD", fake},
        {"KBDD_LOG", l + "KbddLog"},
        {"CENTRAL_MANAGER_HOST", name},
        {"RESOURCE_MGR_LIST", name},
        {"RESTARTS_PER_HOUR", "12"},
    };
}

MasterNode::~MasterNode() {
    // Must come before the removal: stop reads the journals under root to learn which daemon pids
    // to wait for.
    stop();
    // With an error code remove_all reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

void MasterNode::writeConfiguration() {
    std::ofstream(root + "/etc/hosts", std::ios::trunc) << address << " " << name << "\n" << hosts_extra;
    std::ofstream(root + "/etc/Quarv.cfg", std::ios::trunc)
        << "QuarvUserid = " << user_id << "\nQuarvConfig = " << root << "/etc/Quarv_config\n";
    std::ofstream c(root + "/etc/Quarv_config", std::ios::trunc);
    c << "ADMIN_FILE = " << root << "/etc/Quarv_admin\n";
    for (const auto& [k, v] : keywords)
        if (!v.empty()) c << k << " = " << v << "\n";
    for (const auto& [k, p] : ports_) c << k << " = " << p << "\n";
    // The stream is a named object, unlike the temporaries above, so it is closed here to put its
    // contents on disk.
    c.close();
    std::ofstream(root + "/etc/Quarv_admin", std::ios::trunc)
        << (machine_stanza.empty() ? name : machine_stanza) << ": type = machine\n  machine_group = frame1\n  schedd_runs_here = "
        << (schedd_runs_here ? "true" : "false") << "\n  startd_runs_here = " << (startd_runs_here ? "true" : "false")
        << "\nframe1: type = machine_group\n" << admin_extra;
}

pid_t MasterNode::start(const std::vector<std::string>& options) {
    // An existing configuration is kept. Fields changed after it was written take effect only if
    // the test calls writeConfiguration again.
    if (!std::filesystem::exists(root + "/etc/Quarv_config")) writeConfiguration();
    std::vector<std::string> words{program};
    words.insert(words.end(), options.begin(), options.end());
    // This list is the master's whole environment, since execve passes on nothing else. QV_CATALOG
    // is the one variable copied from the test process.
    std::vector<std::string> env{"QV_MASTER_CFG=" + root + "/etc/Quarv.cfg",
                                 "QV_HOSTS_FILE=" + root + "/etc/hosts",
                                 "QV_NODE_NAME=" + name,
                                 "QV_CLUSTER_SECRET_FILE=" + root + "/etc/secret",
                                 "QV_NO_RESOLVER=1",
                                 "PATH=/usr/bin:/bin",
                                 "QV_MAILDROP_DIR=" + root + "/mail",
                                 "QV_MAIL_PROGRAM=" + maildrop};
    if (const char* cat = std::getenv("QV_CATALOG")) env.push_back(std::string("QV_CATALOG=") + cat);
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    // The pointers refer into the strings of words and env, so neither vector may change from here
    // to the execve. All allocation happens before the fork, because the child of a threaded
    // process may find the heap locked.
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string o = root + "/out", e = root + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        // Opened before setuid, so the files belong to the test's user and the descriptors stay
        // usable after the switch.
        int fo = open(o.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int fe = open(e.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fo, 1);
        dup2(fe, 2);
        // The hook runs while the child still has the test's privileges. Exit codes tell the
        // failures apart: 125 for the hook, 126 for setuid, 127 for execve.
        if (before_exec && !before_exec()) _exit(125);
        if (run_as != 0 && setuid(run_as) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    started_ = pid;
    // Tests the first option only, as a prefix: {"-f"} gives true, {"-x", "-f"} gives false.
    // masterPid depends on it.
    foreground_ = !options.empty() && options[0].rfind("-f", 0) == 0;
    return pid;
}

// Also returns -1 at once when waitpid fails, for instance because the pid was already reaped or
// is no child of this process. A child ended by SIGKILL gives 128 + 9 = 137.
int MasterNode::waitExit(pid_t pid, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A zombie counts as not running, although its /proc entry exists until it is reaped.
bool MasterNode::running(pid_t pid) const {
    if (pid <= 0) return false;
    std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
    // The command name sits in parentheses and may itself contain spaces or parentheses, so the
    // last one is the reliable mark. In "42 (a) b) S 7" the state S is two characters after it.
    auto close_paren = stat.rfind(')');
    if (stat.empty() || close_paren == std::string::npos) return false;
    return stat[close_paren + 2] != 'Z';
}

namespace {

// The live (not zombie) children of ppid, with their /proc directories.
std::vector<std::pair<pid_t, std::string>> childrenOf(pid_t ppid) {
    std::vector<std::pair<pid_t, std::string>> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string n = e.path().filename().string();
        if (n.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = MasterNode::read(e.path().string() + "/stat");
        auto p = stat.rfind(')');
        // A process can vanish between the directory listing and the read; its stat is then empty
        // and it is skipped.
        if (p == std::string::npos) continue;
        std::istringstream s(stat.substr(p + 2));
        char state;
        pid_t parent;
        s >> state >> parent;
        if (parent == ppid && state != 'Z') out.emplace_back(static_cast<pid_t>(std::stoi(n)), e.path().string());
    }
    return out;
}

}  // namespace

pid_t MasterNode::masterPid() const {
    // The started pid, or a child of this process whose command line is the
    // master's with this node's configuration in its environment.
    const std::string argv0 = program + std::string(1, '\0');
    // A recycled master runs with its program's base name as argument 0.
    const std::string base0 = program.substr(program.rfind('/') + 1) + std::string(1, '\0');
    // Arguments in cmdline end with a NUL, and both patterns include it, so a program whose name
    // merely begins with the master's does not match.
    auto isMaster = [&](const std::string& dir) {
        const std::string cmd = read(dir + "/cmdline");
        return cmd.rfind(argv0, 0) == 0 || cmd.rfind(base0, 0) == 0;
    };
    // In the foreground the started pid is the master for its life (a
    // recycle executes in place); its children that still show the master's
    // command line are daemons between their fork and their exec.
    if (foreground_ && running(started_)) return started_;
    // Before its exec the forked child still shows the test's environment, so finding root there
    // means that the master program has been started.
    if (running(started_) && read("/proc/" + std::to_string(started_) + "/environ").find(root) != std::string::npos) {
        // The waiting parent is still there: its child is the master.
        for (const auto& [pid, dir] : childrenOf(started_))
            if (isMaster(dir)) return pid;
        return started_;
    }
    // Once the starting parent is gone, the master is a child of this subreaper. The configuration
    // path tells it from the masters of other nodes in the same test process.
    for (const auto& [pid, dir] : childrenOf(getpid()))
        if (read(dir + "/environ").find("QV_MASTER_CFG=" + root) != std::string::npos && isMaster(dir))
            return pid;
    return -1;
}

void MasterNode::stop() {
    pid_t m = masterPid();
    if (m > 0) {
        kill(m, SIGTERM);
        if (waitExit(m, 60) < 0) {
            kill(m, SIGKILL);
            waitExit(m, 10);
        }
    }
    if (started_ > 0) {
        if (waitExit(started_, 10) < 0) kill(started_, SIGKILL), waitExit(started_, 5);
        // Makes a later call skip this step, as when a test stops the node and the destructor does
        // so again.
        started_ = -1;
    }
    // The daemons: orphans of the master, reaped here.
    for (const char* d : {"Quarv_negotiator", "Quarv_schedd", "Quarv_startd", "Quarv_kbdd", "Quarv_resource_mgr",
                          "Quarv_qryhelper", "Quarv_region_mgr"}) {
        for (pid_t p : startedPids(d)) {
            // Either gone or a zombie: the call collects a zombie child and returns immediately
            // otherwise.
            if (!running(p)) {
                waitpid(p, nullptr, WNOHANG);
                continue;
            }
            // Daemons get no signal at first, just up to 30 seconds to end by themselves. The
            // condition reaps a child as soon as it exits.
            waitUntil([&] { return !running(p) || waitpid(p, nullptr, WNOHANG) == p; }, 30);
            if (running(p)) kill(p, SIGKILL);
            waitpid(p, nullptr, WNOHANG);
        }
    }
    // A master that ended after it released its starter was reparented here.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// A file that cannot be opened reads as an empty string, which callers treat as no process or no
// entries. Copying to end of file also suits /proc files, whose reported size is zero.
std::string MasterNode::read(const std::string& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void MasterNode::control(const std::string& daemon, const std::string& text) {
    const std::string path = root + "/comm/" + daemon + ".control";
    if (text.empty())
        std::filesystem::remove(path);
    else
        std::ofstream(path, std::ios::trunc) << text << "\n";
}

// The line "event=start pid=12" becomes {event: start, pid: 12}. Words split at their first '=',
// and those without one are dropped. A missing journal gives an empty result.
std::vector<std::map<std::string, std::string>> MasterNode::events(const std::string& daemon,
                                                                   const std::string& event) const {
    std::vector<std::map<std::string, std::string>> out;
    std::istringstream in(journal(daemon));
    std::string line;
    while (std::getline(in, line)) {
        std::map<std::string, std::string> kv;
        std::istringstream w(line);
        std::string word;
        while (w >> word) {
            auto eq = word.find('=');
            if (eq != std::string::npos) kv[word.substr(0, eq)] = word.substr(eq + 1);
        }
        if (kv["event"] == event) out.push_back(kv);
    }
    return out;
}

// Keeps journal order and includes daemons that have since ended, so callers check running. A
// start line without a numeric pid makes stoi throw.
std::vector<pid_t> MasterNode::startedPids(const std::string& daemon) const {
    std::vector<pid_t> out;
    for (auto& e : events(daemon, "start")) out.push_back(static_cast<pid_t>(std::stoi(e["pid"])));
    return out;
}

std::vector<std::string> MasterNode::mails() const {
    std::vector<std::string> out;
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    // Names beginning with a dot are skipped, and an unreadable directory yields no mails.
    for (const auto& e : std::filesystem::directory_iterator(root + "/mail", ec))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
    // Directory iteration has no defined order; sorting by path makes the result repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) out.push_back(read(f.string()));
    return out;
}

// The condition is tested at least once, even with a bound of zero, and the deadline is checked
// only between tests, so a slow condition can overrun it.
bool MasterNode::waitUntil(const std::function<bool()>& cond, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
