/*
 * Runs a cluster of daemons for end-to-end tests in a scratch directory under /tmp: it writes
 * their configuration there, forks and execs the programs, and polls until their ports accept
 * connections. A cluster is either one node, its daemons started singly or through a master, or
 * several nodes with a master each, on loopback addresses or in namespaces. Ports are chosen
 * before the configuration is written, and that before any spawn. Progress and daemon pids are
 * read from the log files, so old logs must go before a restart. Processes are stopped before
 * namespaces and directories are given up.
 */
#include "tests/e2e/E2eCluster.h"

#include <arpa/inet.h>
#include <sched.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "fwork/CentralRoles.h"
#include "job/Job.h"
#include "job/Step.h"
#include "sdo/stream/FileDesc.h"
#include "tests/e2e/NodeNamespaces.h"
#include "sdo/stream/QvStream.h"
#include "security/ClusterSecret.h"
#include "util/testing/TestPort.h"

namespace {

// The system's range for ports it picks itself (bind to port 0, and the
// source port of every outgoing connection); the ports of a cluster come
// from below it, so no daemon's connection can take one before its listener.
std::pair<int, int> ephemeralRange() {
    // These stand when the file cannot be opened: extracting from a stream that has already failed
    // leaves its target unchanged.
    int lo = 32768, hi = 60999;
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    in >> lo >> hi;
    return {lo, hi};
}

// Nothing on any address uses the port (no listener, no connection, nothing
// in TIME_WAIT): a bind to the wildcard without SO_REUSEADDR would fail.
bool portUnused(int port) {
    // Close-on-exec keeps the probe out of any program spawned from another thread while it is
    // open.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without a socket nothing is known about the port, so it counts as used and freePort() draws
    // again.
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The socket never listens or connects, so closing it frees the port at once and the probe
    // itself leaves nothing in TIME_WAIT.
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A port no process uses now, outside the ephemeral range and not among
// taken. Another harness may still pick the same one before the daemon
// binds it; start() then tries again with new ports.
int freePort(std::vector<int>& taken) {
    // One generator serves the whole process, so a second cluster continues the sequence instead
    // of repeating it. The pid is mixed in so that harnesses running side by side draw different
    // ports even if their random_device values were equal.
    static std::mt19937 random(static_cast<unsigned>(std::random_device{}()) ^ static_cast<unsigned>(getpid()));
    const auto [lo, hi] = ephemeralRange();
    // With the default range 32768 to 60999 the draw is from 10000 to 32767. With a range of 1024
    // to 60999, last would be 1023, which leaves fewer than 1000 ports below, so the draw is from
    // 61000 to 65535.
    int first = 10000, last = lo - 1;
    if (last - first < 1000) first = hi + 1, last = 65535;
    std::uniform_int_distribution<int> pick(first, last);
    for (int tries = 0; tries < 1000; ++tries) {
        const int port = pick(random);
        // A port chosen earlier is not held open, so portUnused() would still call it free; the
        // taken list is what keeps the ports of one cluster apart.
        if (std::find(taken.begin(), taken.end(), port) != taken.end() || !portUnused(port)) continue;
        taken.push_back(port);
        return port;
    }
    // A result of 0 means that a thousand draws found no usable port.
    return 0;
}

// The temporary stream is flushed and closed at the end of the statement, so a daemon spawned
// afterwards reads the whole file.
void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

// A new IPC namespace, held by the descriptor returned (-1 when the process
// may not make one): a child moves into it, the namespace file is opened,
// and the child is gone again.
int newIpcNamespace() {
    // The pipe tells the parent that the child has left the old namespace. Opening the namespace
    // file before that would give a descriptor of the parent's own namespace.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    const pid_t c = fork();
    if (c == 0) {
        // The child reports a refused unshare as 0, and the parent then opens nothing and returns
        // -1.
        const char ok = unshare(CLONE_NEWIPC) == 0 ? 1 : 0;
        if (write(p[1], &ok, 1) != 1) _exit(1);
        // The child must stay alive until the parent has opened its entry under /proc, so it
        // sleeps until it is killed.
        for (;;) pause();
    }
    // With the parent's write end closed, a child that dies without writing makes the read return
    // 0 instead of blocking for ever.
    close(p[1]);
    char ok = 0;
    int fd = -1;
    if (c > 0 && read(p[0], &ok, 1) == 1 && ok == 1) {
        const std::string ns = "/proc/" + std::to_string(c) + "/ns/ipc";
        // An open descriptor of the namespace file keeps the namespace in being after its last
        // process has gone, so the child is no longer needed.
        fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    }
    close(p[0]);
    if (c > 0) {
        kill(c, SIGKILL);
        // The wait reaps the child, so that no zombie is left in the harness.
        waitpid(c, nullptr, 0);
    }
    return fd;
}

}  // namespace

E2eCluster::E2eCluster(int n, Programs programs)
    : programs_(std::move(programs)), address_("127.0.0." + std::to_string(n)), name_("e2e" + std::to_string(n)) {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/qv-e2e-XXXXXX";
    const char* d = mkdtemp(tmpl);
    root_ = d ? d : "";
    // mkdtemp makes the directory with mode 0700; other users must be able to pass through it to
    // reach what lies below.
    chmod(root_.c_str(), 0755);
    for (const char* sub : {"etc", "log", "spool", "execute", "comm", "mail"})
        std::filesystem::create_directories(root_ + "/" + sub);
    // The secret is created in etc here, so that directory is closed to other users.
    chmod((root_ + "/etc").c_str(), 0700);
    // A secret named in the environment is used as it is, which lets separate clusters share one.
    // An empty variable counts as unset.
    if (const char* shared = std::getenv("QV_CLUSTER_SECRET_FILE"); shared && *shared) {
        secret_ = shared;
    } else {
        secret_ = root_ + "/etc/secret";
        ClusterSecret::create(secret_.c_str());
    }
    choosePorts();
#ifdef QV_CONFIGURATOR_BIN
    cfg_program = QV_CONFIGURATOR_BIN;
#endif
    // This is -1 where the process may not make a namespace; spawn() then starts the programs in
    // the harness's own one.
    ipc_ns_ = newIpcNamespace();
}

// The list lives for one call, which keeps the nine ports distinct from each other. The new
// numbers reach the daemons through the configuration files, so those must be written again after
// each call. In Loopback mode the nodes share this one set and are told apart by address.
void E2eCluster::choosePorts() {
    std::vector<int> taken;
    cm_port_ = freePort(taken);
    schedd_port_ = freePort(taken);
    schedd_status_port_ = freePort(taken);
    startd_port_ = freePort(taken);
    master_port_ = freePort(taken);
    master_dgram_port_ = freePort(taken);
    resmgr_port_ = freePort(taken);
    regmgr_port_ = freePort(taken);
    heartbeat_port_ = freePort(taken);
}

// The order matters: the processes go first, because they still write into the directories and
// because stopping them in Namespaces mode goes through ns_.
E2eCluster::~E2eCluster() {
    stopAll();
    if (ipc_ns_ >= 0) close(ipc_ns_);  // its segments go with the last process in it
    for (Node& n : nodes_)
        if (n.ipc_ns >= 0) close(n.ipc_ns);
    ns_.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor. An empty
    // root_ means that mkdtemp failed, and then nothing is removed.
    if (!keep_ && !root_.empty()) std::filesystem::remove_all(root_, ec);
}

// A file that cannot be opened gives an empty string. The pollers rely on this, since a log or pid
// file may not exist yet when they first look.
std::string E2eCluster::read(const std::string& file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads the whole file again every 50 ms and looks for the text anywhere in it, so a line left by
// an earlier run matches as well; startAfresh() empties the log directory for that reason. A bound
// of 0 seconds returns false without reading the file.
bool E2eCluster::waitFor(const std::string& file, const std::string& text, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (read(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Shared by the one-node and the several-node configuration. master_extra goes last and is copied
// as it stands, so it has to bring its own line ends.
void E2eCluster::writeMasterFile(const std::string& etc) const {
    std::string master = "QuarvUserid = root\nQuarvConfig = ";
    master += etc;
    master += "/Quarv_config\n";
    if (!cfg_program.empty()) {
        master += "QuarvCfgProgram = ";
        master += cfg_program;
        master += "\n";
    }
    master += master_extra;
    writeFile(etc + "/Quarv.cfg", master);
}

// Writes the hosts file, the master file, the main configuration and the administration file of a
// one-node cluster. It uses the ports and settings of the moment, so it runs again after
// choosePorts(), and through_master_ must be set before it is called.
void E2eCluster::writeConfiguration() {
    const std::string etc = root_ + "/etc";
    writeFile(hostsFile(), address_ + " " + name_ + "\n" + hosts_extra);
    writeMasterFile(etc);
    std::ostringstream c;
    // The central manager and the collector are given the same port, because one program, the
    // negotiator, serves both.
    c << "ADMIN_FILE = " << etc << "/Quarv_admin\n"
      << "RELEASEDIR = " << root_ << "\n"
      << "SPOOL = " << root_ << "/spool\n"
      << "EXECUTE_DIR = " << root_ << "/execute\n"
      << "COMM = " << root_ << "/comm\n"
      << "STARTER = " << programs_.starter << "\n"
      << "STARTER_LOG = " << log("StarterLog") << "\n"
      << "SCHEDD_LOG = " << log("ScheddLog") << "\n"
      << "STARTD_LOG = " << log("StartdLog") << "\n"
      << "NEGOTIATOR_LOG = " << log("NegotiatorLog") << "\n"
      << "CENTRAL_MANAGER_HOST = " << name_ << "\n"
      << "CENTRAL_MANAGER_STREAM_PORT = " << cm_port_ << "\n"
      << "COLLECTOR_STREAM_PORT = " << cm_port_ << "\n"
      << "SCHEDD_STREAM_PORT = " << schedd_port_ << "\n"
      << "SCHEDD_STATUS_PORT = " << schedd_status_port_ << "\n"
      << "STARTD_STREAM_PORT = " << startd_port_ << "\n";
    // With a master, the block further down writes the resource manager's keywords, so this one is
    // left out to keep them from appearing twice.
    if (!programs_.resmgr.empty() && !through_master_)
        c << "RESOURCE_MGR_HOST = " << name_ << "\n"
          << "RESOURCE_MGR_STREAM_PORT = " << resmgr_port_ << "\n"
          << "RESOURCE_MGR_LOG = " << log("ResourceMgrLog") << "\n"
          // The events it receives (203) log under this category.
          << "RESOURCE_MGR_DEBUG = 0x20000\n";
    if (!regmgr.empty())
        c << "REGION_MGR_STREAM_PORT = " << regmgr_port_ << "\n"
          << "ADAPTER_HEARTBEAT_PORT = " << heartbeat_port_ << "\n"
          << "REGION_MGR = " << regmgr << "\n"
          << "REGION_MGR_LOG = " << log("RegionMgrLog") << "\n"
          // Its reports, and the verification batches it passes on.
          << "REGION_MGR_DEBUG = 0x120000\n";
    c << "CLASS = No_Class(" << slots << ")\n"
      << "MAX_STARTERS = " << slots << "\n"
      << "FAIR_SHARE_INTERVAL = 300\n"
      << "SCHEDD_INTERVAL = 5\n"
      // The road's schedd texts log under these categories.
      << "SCHEDD_DEBUG = 0x20000100000\n"
      << "ACCT = A_ON\n"
      << "HISTORY = " << history() << "\n";
    if (through_master_) {
        // What the master needs, and the programs it starts. The stand-in
        // takes its options from keywords: the master gives it its own
        // command line.
        const std::string resd = programs_.resmgr.empty() ? programs_.fakedaemon : programs_.resmgr;
        // The journal, interval and backoff that startNegotiator() passes as -j, -i and -b are
        // keywords here, because the command line is the master's.
        c << "MASTER = " << programs_.master << "\n"
          << "MASTER_LOG = " << log("MasterLog") << "\n"
          << "QUARV_ADMIN = root\n"
          << "NEGOTIATOR = " << programs_.negotiator << "\n"
          << "SCHEDD = " << programs_.schedd << "\n"
          << "STARTD = " << programs_.startd << "\n"
          << "RESOURCE_MGR = " << resd << "\n"
          << "RESOURCE_MGR_LOG = " << log("ResourceMgrLog") << "\n"
          << "RESOURCE_MGR_LIST = " << name_ << "\n"
          << "RESOURCE_MGR_STREAM_PORT = " << resmgr_port_ << "\n"
          << "MASTER_STREAM_PORT = " << master_port_ << "\n"
          << "MASTER_DGRAM_PORT = " << master_dgram_port_ << "\n"
          << "NEGOTIATOR_JOURNAL = " << journal() << "\n"
          << "NEGOTIATOR_INTERVAL = 1\n"
          << "NEGOTIATOR_BACKOFF = 1\n";
    }
    c << config_extra;
    writeFile(etc + "/Quarv_config", c.str());
    std::string region;
    // The first line of this text still belongs to the machine stanza, and the region1 stanza
    // begins after it. It must therefore be appended after the last machine key.
    if (!regmgr.empty()) {
        region = "  region = region1\n";
        region += "region1: type = region\n  region_mgr_list = ";
        region += name_;
        region += "\n";
    }
    std::string machine = name_;
    machine += ": type = machine\n  machine_group = frame1\n  central_manager = true\n";
    machine += "  schedd_runs_here = true\n  startd_runs_here = true\n  max_starters = ";
    machine += std::to_string(slots);
    machine += "\n";
    // The region key closes the machine stanza; its region stanza follows.
    // The group is the region's too: the region manager forwards the groups
    // of its region.
    if (!regmgr.empty()) machine += region;
    machine += "frame1: type = machine_group\n";
    if (!regmgr.empty()) machine += "  region = region1\n";
    machine += admin_extra;
    writeFile(etc + "/Quarv_admin", machine);
}

// Builds the complete environment of a program: spawnWith() hands it to execve, so nothing else of
// the harness's environment gets through. A null node means the one-node cluster. The cluster's
// env_extra comes before the node's own.
std::vector<std::string> E2eCluster::environment(const Node* node) const {
    std::vector<std::string> env{"QV_MASTER_CFG=" + root_ + "/etc/Quarv.cfg", "QV_HOSTS_FILE=" + hostsFile(),
                                 "QV_CLUSTER_SECRET_FILE=" + secretFile(), "PATH=/usr/bin:/bin",
                                 "QV_MAILDROP_DIR=" + mailDir()};
    // In namespace mode a node's programs find their name as production
    // does: gethostname in the node's UTS namespace.
    if (node == nullptr) env.push_back("QV_NODE_NAME=" + name_);
    else if (mode_ == Mode::Loopback) env.push_back("QV_NODE_NAME=" + node->name);
    if (!programs_.maildrop.empty()) env.push_back("QV_MAIL_PROGRAM=" + programs_.maildrop);
    // The one optional setting copied from the harness's environment; when it is unset there, the
    // programs do not get the variable at all.
    if (const char* cat = std::getenv("QV_CATALOG")) env.push_back(std::string("QV_CATALOG=") + cat);
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    if (node != nullptr) env.insert(env.end(), node->env_extra.begin(), node->env_extra.end());
    return env;
}

pid_t E2eCluster::spawn(const std::vector<std::string>& words, const std::string& out, const std::string& err) {
    // The child enters the IPC namespace between fork and exec, so the harness itself stays in its
    // own. A descriptor of -1 counts as success and the program runs without isolation.
    return spawnWith(words, out, err, environment(nullptr),
                     [this] { return ipc_ns_ < 0 || setns(ipc_ns_, CLONE_NEWIPC) == 0; });
}

// Forks and execs a program with exactly the given words and environment, and returns without
// waiting for it. There is no search along PATH, so the first word must be a path to the program.
// The caller owns the pid and has to reap it; a failed fork comes back as -1.
pid_t E2eCluster::spawnWith(const std::vector<std::string>& words, const std::string& out, const std::string& err,
                            const std::vector<std::string>& environment, const std::function<bool()>& enter) {
    // execve takes pointers to writable strings, so both lists are copied. The copies must not
    // change once their data pointers are taken. All this is done before the fork, which leaves
    // the child little to do besides opening files and calling exec.
    std::vector<std::string> env = environment;
    std::vector<std::string> argv_words = words;
    std::vector<char*> argv, envp;
    for (std::string& w : argv_words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The opened descriptors close at the exec, while their dup2 copies on 1 and 2 stay open
        // for the program.
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (o >= 0) dup2(o, 1);
        if (e >= 0) dup2(e, 2);
        // As in a shell, 126 stands for a program that could not be run and 127 for one whose exec
        // failed. The waiting methods see either as a program that ended early.
        if (!enter()) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        // _exit skips the harness's exit handlers and stdio buffers, which the child shares as
        // copies and must not run or flush a second time.
        _exit(127);
    }
    return pid;
}

bool E2eCluster::listening(int port) const { return connects(address_, port); }

// Polls until the port accepts a connection, the process ends, or 120 s have passed. When a master
// starts the daemons, pid is the master's, so a daemon that dies alone is noticed by the time
// bound and not by the waitpid.
bool E2eCluster::waitListening(int port, pid_t pid, const char* what) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
        if (listening(port)) return true;
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            // start() and startThroughMaster() search why_ for "listen" to decide whether new
            // ports are worth another attempt, so this text and the one after the loop must keep
            // that word.
            why_ = std::string(what) + " ended before it listened";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    why_ = std::string(what) + " did not listen on port " + std::to_string(port);
    return false;
}

bool E2eCluster::startNegotiator() {
    // A test may start this daemon without start(). A configuration that already exists is kept,
    // since daemons running from it know its ports.
    if (!std::filesystem::exists(root_ + "/etc/Quarv_config")) writeConfiguration();
    // The options carry the journal, the interval and the backoff, because no NEGOTIATOR_ keyword
    // for them is written in a cluster that runs without a master.
    std::vector<std::string> args{programs_.negotiator, "-f", "-c", root_ + "/etc", "-j", journal(), "-i", "1", "-b", "1"};
    args.insert(args.end(), negotiator_args.begin(), negotiator_args.end());
    negotiator_ = spawn(args, root_ + "/log/negotiator.out", root_ + "/log/negotiator.err");
    return waitListening(cm_port_, negotiator_, "the central manager stand-in");
}

// Both ports must answer before the schedd counts as up. The further wait for fair share applies
// when a negotiator was started here, as no answer could come otherwise.
bool E2eCluster::startSchedd() {
    schedd_ = spawn({programs_.schedd}, root_ + "/log/schedd.out", root_ + "/log/schedd.err");
    if (!waitListening(schedd_port_, schedd_, "the schedd") ||
        !waitListening(schedd_status_port_, schedd_, "the schedd's status port"))
        return false;
    // The schedd keeps fair-share data once the answer to its first machine
    // report (19) told it the interval.
    if (negotiator_ > 0 && !waitFor(log("ScheddLog"), "Turn on Fair Share Scheduling on this Schedd", 120)) {
        // This text does not contain "listen", so start() gives up instead of trying new ports: a
        // schedd that already listens had no port clash.
        why_ = "the schedd did not learn the fair-share interval";
        return false;
    }
    return true;
}

bool E2eCluster::startStartd() {
    startd_ = spawn({programs_.startd}, root_ + "/log/startd.out", root_ + "/log/startd.err");
    return waitListening(startd_port_, startd_, "the startd");
}

// Prepares another attempt: stops everything, empties the working directories and chooses new
// ports. The etc directory stays, because it holds the secret. The caller must write the
// configuration again before it spawns anything.
void E2eCluster::startAfresh() {
    stopAll();
    for (const char* sub : {"log", "spool", "execute", "comm", "mail"}) {
        std::error_code ec;
        // The entries are removed and not the directories, so a mode set on one, such as 01777 on
        // comm, survives.
        for (const auto& e : std::filesystem::directory_iterator(root_ + "/" + sub, ec))
            std::filesystem::remove_all(e.path(), ec);
    }
    choosePorts();
}

bool E2eCluster::startThroughMaster() {
    // This must come first: writeConfiguration() adds the master's keywords and the programs it
    // starts only when the flag is set.
    through_master_ = true;
    // The daemons are the master's children; when it ends they come to
    // this process, which reaps them.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // The master wants every user to be able to use the directory.
    chmod((root_ + "/comm").c_str(), 01777);
    // Three attempts at most, each with newly written files. Between them startAfresh() clears the
    // logs, so that an old fair-share line cannot satisfy the wait of the next attempt.
    for (int attempt = 1;; ++attempt) {
        writeConfiguration();
        master_ = spawn({programs_.master, "-f"}, root_ + "/log/master.out", root_ + "/log/master.err");
        bool up = waitListening(cm_port_, master_, "the central manager stand-in") &&
                  waitListening(schedd_port_, master_, "the schedd") &&
                  waitListening(schedd_status_port_, master_, "the schedd's status port") &&
                  waitListening(startd_port_, master_, "the startd") &&
                  (regmgr.empty() || waitListening(regmgr_port_, master_, "the region manager"));
        // The ports alone do not show that the schedd has had its answer from the central manager,
        // so its log is consulted after they all listen.
        if (up && !waitFor(log("ScheddLog"), "Turn on Fair Share Scheduling on this Schedd", 120)) {
            why_ = "the schedd did not learn the fair-share interval";
            return false;
        }
        if (up) return true;
        // A reason without "listen" is no sign of a taken port, and new ports would not help.
        if (attempt == 3 || why_.find("listen") == std::string::npos) return false;
        startAfresh();
    }
}

// Takes the daemons' pids from the master's log: a line that ends in "Quarv_schedd started, pid =
// 4711" gives 4711. Each logged start counts, so a restarted daemon appears more than once and
// some of the pids may have ended long ago.
std::vector<pid_t> E2eCluster::masterDaemons() const {
    std::vector<pid_t> out;
    std::istringstream in(read(log("MasterLog")));
    std::string line;
    const std::string mark = " started, pid = ";
    while (std::getline(in, line)) {
        auto p = line.find(mark);
        if (p != std::string::npos) out.push_back(static_cast<pid_t>(std::atoi(line.c_str() + p + mark.size())));
    }
    return out;
}

void E2eCluster::stopMaster() {
    if (master_ <= 0) return;
    // The daemons are not children of this process while the master lives, so the log is the
    // source of their pids.
    const std::vector<pid_t> daemons = masterDaemons();
    // The master's shutdown does not wait for its daemons: this does.
    stop(master_, 120);
    for (pid_t d : daemons) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            const pid_t r = waitpid(d, nullptr, WNOHANG);
            // A negative result means that the daemon is not a child of this process. It may have
            // been reaped already or not have been handed over yet, so the loop ends only when the
            // pid no longer exists.
            if (r == d || (r < 0 && kill(d, 0) != 0)) break;
            // Each daemon has its own 120 s, counted from when its turn comes.
            if (std::chrono::steady_clock::now() > end) {
                kill(d, SIGKILL);
                waitpid(d, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

bool E2eCluster::startResMgr() {
    // As the master starts it: the communication directory, then a directory.
    resmgr_ = spawn({programs_.resmgr, "-f", "-c", root_ + "/comm", "-C", root_ + "/log"}, root_ + "/log/resmgr.out",
                    resmgrErr());
    return waitListening(resmgr_port_, resmgr_, "the resource manager");
}

bool E2eCluster::startRegMgr() {
    // As the master starts it.
    regmgr_ = spawn({regmgr, "-f", "-c", root_ + "/comm"}, root_ + "/log/regmgr.out", root_ + "/log/regmgr.err");
    return waitListening(regmgr_port_, regmgr_, "the region manager");
}

int E2eCluster::stopRegMgr() { return stop(regmgr_, 120); }

// The order follows the needs of the daemons: the schedd waits for an answer from the negotiator,
// which must be up before it. The chain stops at the first failure, so why_ describes that one.
bool E2eCluster::start() {
    // A daemon that does not come to listen most likely found its port taken
    // by another program between the choice and its bind: the cluster starts
    // again, from empty directories, on new ports.
    for (int attempt = 1;; ++attempt) {
        writeConfiguration();
        if (startNegotiator() && startSchedd() && startStartd() && (regmgr.empty() || startRegMgr()) &&
            (programs_.resmgr.empty() || startResMgr()))
            return true;
        // After the third attempt, or when the reason has nothing to do with listening, the
        // daemons are left as they are and why_ holds the reason.
        if (attempt == 3 || why_.find("listen") == std::string::npos) return false;
        startAfresh();
    }
}

// Asks the process to end with SIGTERM and kills it when the bound has passed. The pid is taken by
// reference and set to -1, so a second stop does nothing and returns -1. A normal end gives the
// exit code, an end by signal 128 plus its number: 137 for SIGKILL.
int E2eCluster::stop(pid_t& pid, int seconds) {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int st = 0;
    // The loop runs while the child is still alive; both its end and a failing waitpid leave it.
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this wait needs no bound of its own.
            waitpid(pid, &st, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int E2eCluster::stopResMgr() { return stop(resmgr_, 120); }

int E2eCluster::stopSchedd() { return stop(schedd_, 120); }

int E2eCluster::stopStartd() { return stop(startd_, 120); }

void E2eCluster::stopNegotiator() { stop(negotiator_, 30); }

// Gives the startd no chance to shut down, as in a crash. The pid is reaped and reset, so
// startStartd() can bring up a new one on the same port and files.
void E2eCluster::killStartd() {
    if (startd_ <= 0) return;
    kill(startd_, SIGKILL);
    waitpid(startd_, nullptr, 0);
    startd_ = -1;
}

// Stops whatever runs, in either kind of cluster. Masters go before the separately started
// daemons, and the negotiator goes last. Processes not started or already stopped are passed over,
// so repeated calls are harmless, as when the destructor follows closeNamespaces().
void E2eCluster::stopAll() {
    stopMasters();
    stopMaster();
    stop(resmgr_, 120);
    stop(regmgr_, 120);
    stop(startd_, 120);
    stop(schedd_, 120);
    stop(negotiator_, 30);
}

// Returns the text of each mail file and leaves out names that begin with a dot. The order is that
// of the directory listing, not of arrival, so callers should not rely on it.
std::vector<std::string> E2eCluster::mails() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(mailDir(), ec))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') out.push_back(read(e.path().string()));
    return out;
}

std::vector<E2eCluster::HistoryRecord> E2eCluster::historyRecords() const { return historyRecords(history()); }

// Decodes a history file record by record and copies out the job id, the steps and their machines.
// A file that cannot be opened gives an empty list, and the first record that does not decode ends
// the reading.
std::vector<E2eCluster::HistoryRecord> E2eCluster::historyRecords(const std::string& file) {
    std::vector<HistoryRecord> out;
    FileDesc* fd = FileDesc::open(file.c_str(), O_RDONLY, 0);
    if (fd == nullptr) return out;
    QvStream s(fd, 5);
    s.decode();
    s.routeFlag(Step::HistoryRoute);
    for (;;) {
        s.skiprecord();
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || e == nullptr) break;
        HistoryRecord r;
        // An element that is not a Job still gives a record, with an empty job name and no steps,
        // so the count matches the elements decoded.
        if (Job* j = dynamic_cast<Job*>(e)) {
            r.job = j->id().c_str();
            JobStep::cursor_t c = nullptr;
            for (Step* st = j->getFirstJobStep(c); st != nullptr; st = j->getNextJobStep(c)) {
                HistoryStep h{st->id().c_str(), st->stateName(), st->rc(), {}};
                UiLink<QvMachine>* ml = nullptr;
                for (QvMachine* m = st->getFirstMachine(ml); m != nullptr; m = st->getNextMachine(ml))
                    h.machines.push_back(m->name().c_str());
                r.steps.push_back(std::move(h));
            }
        }
        out.push_back(r);
        // The record holds its own copies of the strings, so the decoded element can be released
        // here.
        Element::discard(e);
    }
    return out;
}

// Finds processes by a path under root_ in their command line. The slash is part of the search, so
// the text must go on into the directory.
std::vector<pid_t> E2eCluster::leftProcesses() const {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The kernel separates the arguments with NUL bytes. A process that ended since the
        // listing reads as empty and matches nothing.
        std::string cmd = read(e.path().string() + "/cmdline");
        for (char& c : cmd)
            if (c == '\0') c = ' ';
        if (cmd.find(root_ + "/") != std::string::npos) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

// Finds the processes whose real user is uid, whoever started them, so it also sees processes that
// have nothing to do with this cluster.
std::vector<pid_t> E2eCluster::processesOf(uid_t uid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::istringstream in(read(e.path().string() + "/status"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("Uid:", 0) == 0) {
                // The line lists the real, effective, saved and filesystem ids in that order: from
                // "Uid: 1000 0 0 0" the value taken is 1000.
                std::istringstream w(line.substr(4));
                long real = -1;
                w >> real;
                if (real == static_cast<long>(uid)) out.push_back(static_cast<pid_t>(std::stoi(name)));
                break;
            }
    }
    return out;
}

// -- A cluster of several nodes, each brought up by its master --

E2eCluster::E2eCluster(Mode mode, std::vector<Roles> nodes, Programs programs, int first)
    : programs_(std::move(programs)), mode_(mode) {
    char tmpl[] = "/tmp/qv-e2e-XXXXXX";
    const char* d = mkdtemp(tmpl);
    root_ = d ? d : "";
    chmod(root_.c_str(), 0755);
    // The configuration is for every user of the nodes (a client runs as
    // one); only the secret is root's.
    for (const char* sub : {"etc", "mail", "secret"}) std::filesystem::create_directories(root_ + "/" + sub);
    chmod((root_ + "/secret").c_str(), 0700);
    if (const char* shared = std::getenv("QV_CLUSTER_SECRET_FILE"); shared && *shared) {
        secret_ = shared;
    } else {
        secret_ = root_ + "/secret/secret";
        ClusterSecret::create(secret_.c_str());
    }
#ifdef QV_CONFIGURATOR_BIN
    cfg_program = QV_CONFIGURATOR_BIN;
#endif
    // Indices count from 0 while names and namespace numbers count from 1: index 0 is node1, which
    // explains the i + 1 in the calls on ns_.
    for (size_t i = 0; i < nodes.size(); ++i) {
        Node n;
        n.name = "node" + std::to_string(i + 1);
        n.roles = nodes[i];
        nodes_.push_back(n);
    }
    // The one-node accessors name the first node.
    name_ = nodes_.empty() ? std::string() : nodes_[0].name;
    // With namespaces, the addresses come from ns_ and the daemons keep their default ports. On
    // loopback, the nodes share one network stack and need distinct addresses and chosen ports.
    if (mode_ == Mode::Namespaces) {
        // A constructor cannot return the failure, so it is kept here; startMasters() then returns
        // false, with the reason in why_.
        nodes_ready_ = makeNamespaces();
    } else {
        for (size_t i = 0; i < nodes_.size(); ++i) {
            nodes_[i].address = "127.0.0." + std::to_string(first + static_cast<int>(i));
            nodes_[i].ipc_ns = newIpcNamespace();
        }
        choosePorts();
    }
    if (!nodes_.empty()) address_ = nodes_[0].address;
    for (size_t i = 0; i < nodes_.size(); ++i) {
        for (const char* sub : {"log", "spool", "execute", "comm"})
            std::filesystem::create_directories(nodeDir(i) + "/" + sub);
        // The master wants every user to be able to use the directory.
        chmod((nodeDir(i) + "/comm").c_str(), 01777);
    }
}

std::vector<E2eCluster::Roles> E2eCluster::threeNodes() {
    Roles central, both, startd;
    central.cm = central.resmgr = true;
    both.schedd = both.startd = true;
    startd.startd = true;
    return {central, both, startd};
}

// Gives the port a daemon listens on, by its configuration keyword, and 0 for a keyword not
// handled here. In Namespaces mode these keywords are not written to the configuration, so the
// answer has to be the default the daemons fall back on.
int E2eCluster::port(const char* keyword) const {
    const std::string k = keyword;
    if (mode_ == Mode::Namespaces) {
        if (k == "CENTRAL_MANAGER_STREAM_PORT") return CentralRoles::DefaultCentralManagerPort;
        if (k == "SCHEDD_STREAM_PORT") return CentralRoles::DefaultScheddStreamPort;
        if (k == "SCHEDD_STATUS_PORT") return CentralRoles::DefaultScheddStatusPort;
        if (k == "STARTD_STREAM_PORT") return CentralRoles::DefaultStartdStreamPort;
        if (k == "MASTER_STREAM_PORT") return CentralRoles::DefaultMasterStreamPort;
        if (k == "RESOURCE_MGR_STREAM_PORT") return CentralRoles::DefaultResdStreamPort;
        return 0;
    }
    if (k == "CENTRAL_MANAGER_STREAM_PORT") return cm_port_;
    if (k == "SCHEDD_STREAM_PORT") return schedd_port_;
    if (k == "SCHEDD_STATUS_PORT") return schedd_status_port_;
    if (k == "STARTD_STREAM_PORT") return startd_port_;
    if (k == "MASTER_STREAM_PORT") return master_port_;
    if (k == "RESOURCE_MGR_STREAM_PORT") return resmgr_port_;
    return 0;
}

// Writes one machine stanza per node from its roles. A role of schedd or startd that a node lacks
// is written as false and not left out. stanza_extra lands inside the node's own stanza, so its
// lines need the same indentation and a final line end.
void E2eCluster::writeAdministration() {
    std::string admin;
    for (const Node& n : nodes_) {
        admin += n.name;
        admin += ": type = machine\n  machine_group = frame1\n";
        if (n.roles.cm) admin += "  central_manager = true\n";
        admin += n.roles.schedd ? "  schedd_runs_here = true\n" : "  schedd_runs_here = false\n";
        admin += n.roles.startd ? "  startd_runs_here = true\n" : "  startd_runs_here = false\n";
        admin += "  max_starters = ";
        admin += std::to_string(slots);
        admin += "\n";
        admin += n.stanza_extra;
    }
    admin += "frame1: type = machine_group\n";
    admin += admin_extra;
    writeFile(root_ + "/etc/Quarv_admin", admin);
}

void E2eCluster::writeNodesConfiguration() {
    const std::string etc = root_ + "/etc";
    std::string hosts;
    for (const Node& n : nodes_) hosts += n.address + " " + n.name + "\n";
    writeFile(hostsFile(), hosts + hosts_extra);
    writeMasterFile(etc);
    std::string cm, resd;
    for (const Node& n : nodes_) {
        // The first node with the role is the one named; further nodes with the same role do not
        // change the configuration.
        if (n.roles.cm && cm.empty()) cm = n.name;
        if (n.roles.resmgr && resd.empty()) resd = n.name;
    }
    // Each node's own directories and logs, by the name it finds for itself.
    const std::string node = root_ + "/$(host)";
    std::ostringstream c;
    c << "ADMIN_FILE = " << etc << "/Quarv_admin\n"
      << "RELEASEDIR = " << root_ << "\n"
      << "SPOOL = " << node << "/spool\n"
      << "EXECUTE_DIR = " << node << "/execute\n"
      << "COMM = " << node << "/comm\n"
      << "HISTORY = " << node << "/spool/history\n"
      << "STARTER = " << programs_.starter << "\n"
      << "MASTER = " << programs_.master << "\n"
      << "NEGOTIATOR = " << programs_.negotiator << "\n"
      << "SCHEDD = " << programs_.schedd << "\n"
      << "STARTD = " << programs_.startd << "\n"
      << "RESOURCE_MGR = " << (programs_.resmgr.empty() ? programs_.fakedaemon : programs_.resmgr) << "\n";
    for (const auto& [keyword, file] : std::vector<std::pair<const char*, const char*>>{
             {"STARTER_LOG", "StarterLog"},
             {"SCHEDD_LOG", "ScheddLog"},
             {"STARTD_LOG", "StartdLog"},
             {"NEGOTIATOR_LOG", "NegotiatorLog"},
             {"MASTER_LOG", "MasterLog"},
             {"RESOURCE_MGR_LOG", "ResourceMgrLog"}})
        c << keyword << " = " << node << "/log/" << file << "\n";
    c << "NEGOTIATOR_JOURNAL = " << node << "/log/journal\n"
      << "CENTRAL_MANAGER_HOST = " << cm << "\n"
      << "RESOURCE_MGR_LIST = " << resd << "\n";
    // Nodes with a network of their own cannot clash, so the ports are written for Loopback alone.
    if (mode_ == Mode::Loopback)
        c << "CENTRAL_MANAGER_STREAM_PORT = " << cm_port_ << "\n"
          << "COLLECTOR_STREAM_PORT = " << cm_port_ << "\n"
          << "SCHEDD_STREAM_PORT = " << schedd_port_ << "\n"
          << "SCHEDD_STATUS_PORT = " << schedd_status_port_ << "\n"
          << "STARTD_STREAM_PORT = " << startd_port_ << "\n"
          << "RESOURCE_MGR_STREAM_PORT = " << resmgr_port_ << "\n"
          << "MASTER_STREAM_PORT = " << master_port_ << "\n"
          << "MASTER_DGRAM_PORT = " << master_dgram_port_ << "\n";
    if (!regmgr.empty())
        c << "REGION_MGR_STREAM_PORT = " << regmgr_port_ << "\n"
          << "ADAPTER_HEARTBEAT_PORT = " << heartbeat_port_ << "\n"
          << "REGION_MGR = " << regmgr << "\n"
          << "REGION_MGR_LOG = " << log("RegionMgrLog") << "\n"
          // Its reports, and the verification batches it passes on.
          << "REGION_MGR_DEBUG = 0x120000\n";
    c << "CLASS = No_Class(" << slots << ")\n"
      << "MAX_STARTERS = " << slots << "\n"
      << "FAIR_SHARE_INTERVAL = 300\n"
      << "SCHEDD_INTERVAL = 5\n"
      << "SCHEDD_DEBUG = 0x20000100000\n"
      << "ACCT = A_ON\n"
      << "QUARV_ADMIN = " << admins << "\n"
      << "NEGOTIATOR_INTERVAL = 1\n"
      << "NEGOTIATOR_BACKOFF = 1\n"
      << config_extra;
    writeFile(etc + "/Quarv_config", c.str());
    writeAdministration();
}

namespace {

}  // namespace

// Tests a listener by making a full TCP connection and closing it at once, so a daemon being
// polled sees connections that carry no data.
bool E2eCluster::connects(const std::string& address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

std::vector<pid_t> E2eCluster::namespaceHolders() const { return ns_ ? ns_->holders() : std::vector<pid_t>{}; }

// The processes must be stopped while ns_ still exists, because waiting for the masters goes
// through it. The cluster cannot be started again after this.
void E2eCluster::closeNamespaces() {
    stopAll();
    ns_.reset();
}

namespace {

// A daemon the master started, once the master has ended: this process's
// child (it is the subreaper), waited for within the bound, then killed.
// One that is no longer a child of this process has been reaped already.
void awaitOrphan(pid_t d, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const pid_t r = waitpid(d, nullptr, WNOHANG);
        if (r == d || r < 0) return;
        if (std::chrono::steady_clock::now() > end) {
            kill(d, SIGKILL);
            waitpid(d, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

bool E2eCluster::nodeListening(size_t i, int port) {
    bool ok = false;
    const std::string address = nodes_[i].address;
    // The probe has to run inside the node, since the address may not be reachable from the
    // harness's own network. Failure to enter the node counts as not listening.
    if (!inNode(i, [&] { ok = connects(address, port); })) return false;
    return ok;
}

// Takes a node off the network, which is possible in Namespaces mode alone. On loopback it returns
// false and leaves why_ as it was.
bool E2eCluster::cutOffNode(size_t i) {
    if (mode_ != Mode::Namespaces || !ns_) return false;
    if (ns_->cutOff(static_cast<int>(i) + 1)) return true;
    why_ = ns_->why();
    return false;
}

bool E2eCluster::reconnectNode(size_t i) {
    if (mode_ != Mode::Namespaces || !ns_) return false;
    if (ns_->reconnect(static_cast<int>(i) + 1)) return true;
    why_ = ns_->why();
    return false;
}

bool E2eCluster::inNode(size_t i, const std::function<void()>& f) {
    if (mode_ == Mode::Loopback) {
        f();
        return true;
    }
    bool entered = false;
    // A separate thread enters the node and ends there, so the caller's thread never changes
    // namespaces.
    std::thread t([&] {
        NodeNamespaces::Enter in(*ns_, static_cast<int>(i) + 1);
        entered = in.ok();
        // When the node cannot be entered, f does not run at all, and the false result tells the
        // caller so.
        if (entered) f();
    });
    // Joining makes the call synchronous, so f may use the caller's local variables by reference.
    t.join();
    return entered;
}

// Starts a program as part of a node, with that node's environment. In Namespaces mode the process
// belongs to ns_, so its pid has to be waited for with waitEnd() and not with a direct waitpid.
pid_t E2eCluster::spawnInNode(size_t i, const std::vector<std::string>& argv, const std::string& out,
                              const std::string& err) {
    if (mode_ == Mode::Namespaces) return ns_->spawn(static_cast<int>(i) + 1, argv, environment(&nodes_[i]), out, err);
    const int ipc = nodes_[i].ipc_ns;
    return spawnWith(argv, out, err, environment(&nodes_[i]), [ipc] { return ipc < 0 || setns(ipc, CLONE_NEWIPC) == 0; });
}

// Runs a command to its end in the one-node cluster and returns its code and output. A command
// still running after the bound is killed, and its code stays -1, which tells a timeout from any
// real exit.
E2eCluster::CommandRun E2eCluster::run(const std::vector<std::string>& argv, int seconds) {
    // The counter is shared by the whole process and atomic, so runs from several threads write to
    // different files.
    static std::atomic<int> runs{0};
    const std::string base = root_ + "/log/run-" + std::to_string(++runs);
    CommandRun r;
    const pid_t pid = spawn(argv, base + ".out", base + ".err");
    if (pid <= 0) return r;
    r.code = waitEnd(pid, seconds);
    if (r.code < 0) {
        kill(pid, SIGKILL);
        waitEnd(pid, 30);
    }
    // The files are read after the process has ended, so its own output is complete; after a
    // timeout this is what it wrote before the kill.
    r.out = read(base + ".out");
    r.err = read(base + ".err");
    return r;
}

// Like run(), but inside a node and as a given user. The files go to the node's log directory, and
// extra_env is added after everything environment() supplies.
E2eCluster::CommandRun E2eCluster::runInNode(size_t i, const std::vector<std::string>& argv, uid_t uid, gid_t gid,
                                             const std::vector<std::string>& extra_env, int seconds) {
    static std::atomic<int> runs{0};
    const std::string base = nodeDir(i) + "/log/run-" + std::to_string(++runs);
    std::vector<std::string> words;
    // For root the command is executed directly; for any other user setpriv comes first, by its
    // full path because execve does not search for it.
    if (uid != 0) {
        // The user's identity without a shell between: setpriv execs the
        // command with the same argument vector and environment.
        words = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                 "--clear-groups", "--"};
    }
    // The command follows the "--", so its own options are not taken for options of setpriv.
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<std::string> env = environment(&nodes_[i]);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    pid_t pid;
    if (mode_ == Mode::Namespaces) {
        pid = ns_->spawn(static_cast<int>(i) + 1, words, env, base + ".out", base + ".err");
    } else {
        const int ipc = nodes_[i].ipc_ns;
        pid = spawnWith(words, base + ".out", base + ".err", env,
                        [ipc] { return ipc < 0 || setns(ipc, CLONE_NEWIPC) == 0; });
    }
    CommandRun r;
    if (pid <= 0) return r;
    r.code = waitEnd(pid, seconds);
    if (r.code < 0) {
        kill(pid, SIGKILL);
        waitEnd(pid, 30);
    }
    r.out = read(base + ".out");
    r.err = read(base + ".err");
    return r;
}

std::vector<E2eCluster::Started> E2eCluster::nodeStarted(size_t i) const {
    std::vector<Started> out;
    std::istringstream in(read(nodeLog(i, "MasterLog")));
    const std::string mark = " started, pid = ";
    for (std::string line; std::getline(in, line);) {
        const size_t p = line.find(mark);
        if (p == std::string::npos) continue;
        // The name is the word before the mark: in "10:15 Quarv_startd started, pid = 812" the
        // space after 10:15 is found, which gives Quarv_startd and 812. A line without an earlier
        // space is taken from its beginning.
        const size_t b = line.rfind(' ', p - 1);
        Started s;
        s.name = line.substr(b == std::string::npos ? 0 : b + 1, p - (b == std::string::npos ? 0 : b + 1));
        s.pid = static_cast<pid_t>(std::atoi(line.c_str() + p + mark.size()));
        out.push_back(s);
    }
    return out;
}

// The pids are in the order of the log, so the last one is the latest start of that daemon.
std::vector<pid_t> E2eCluster::nodeStarted(size_t i, const std::string& daemon) const {
    std::vector<pid_t> out;
    for (const Started& s : nodeStarted(i))
        if (s.name == daemon) out.push_back(s.pid);
    return out;
}

bool E2eCluster::waitStartsLogged(int seconds) {
    // What each master is to run, and where it logs.
    std::vector<std::pair<std::string, std::vector<std::string>>> logs;
    // A cluster without nodes is the one-node kind, whose master runs the full set of daemons. If
    // it has no master there is nothing to wait for, and the result is true.
    if (nodes_.empty()) {
        std::vector<std::string> d{"Quarv_negotiator", "Quarv_schedd", "Quarv_startd", "Quarv_resource_mgr"};
        if (!regmgr.empty()) d.push_back("Quarv_region_mgr");
        if (master_ > 0) logs.emplace_back(log("MasterLog"), d);
    } else {
        for (size_t i = 0; i < nodes_.size(); ++i) {
            const Roles& r = nodes_[i].roles;
            std::vector<std::string> d;
            if (r.cm) d.push_back("Quarv_negotiator");
            if (r.schedd) d.push_back("Quarv_schedd");
            if (r.startd) d.push_back("Quarv_startd");
            if (r.resmgr) d.push_back("Quarv_resource_mgr");
            logs.emplace_back(nodeLog(i, "MasterLog"), d);
        }
    }
    // The bound applies to each daemon in turn and not to the whole. These lines matter beyond the
    // check: stopMaster() and stopMasters() learn from them which pids to wait for.
    for (const auto& [file, daemons] : logs)
        for (const std::string& d : daemons)
            if (!waitFor(file, d + " started, pid = ", seconds)) {
                why_ = file + " has no start of " + d;
                return false;
            }
    return true;
}

// Waits for the ports that the node's roles call for, the master's own first, each with its own
// 120 s. A schedd must also have learned the fair-share interval, which needs the central
// manager's node to be running.
bool E2eCluster::waitNodeUp(size_t i) {
    const Node& n = nodes_[i];
    std::vector<std::pair<const char*, const char*>> ports{{"MASTER_STREAM_PORT", "the master"}};
    if (n.roles.cm) ports.emplace_back("CENTRAL_MANAGER_STREAM_PORT", "the central manager stand-in");
    if (n.roles.schedd) {
        ports.emplace_back("SCHEDD_STREAM_PORT", "the schedd");
        ports.emplace_back("SCHEDD_STATUS_PORT", "the schedd's status port");
    }
    if (n.roles.startd) ports.emplace_back("STARTD_STREAM_PORT", "the startd");
    if (n.roles.resmgr) ports.emplace_back("RESOURCE_MGR_STREAM_PORT", "the resource manager");
    for (const auto& [keyword, what] : ports) {
        const int p = port(keyword);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        for (;;) {
            if (nodeListening(i, p)) break;
            // A bound of 0 makes this a check and not a wait. A result of 0 or more means the
            // master has ended and been reaped, so its pid is forgotten before anyone signals or
            // waits for it again.
            if (waitEnd(n.master, 0) >= 0) {
                nodes_[i].master = -1;
                why_ = n.name + "'s master ended before " + what + " listened";
                return false;
            }
            if (std::chrono::steady_clock::now() > end) {
                // startMasters() looks for "listen on port" in this text. The message for a master
                // that ended lacks those words, so that case is not tried again.
                why_ = std::string(what) + " of " + n.name + " did not listen on port " + std::to_string(p);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    if (n.roles.schedd && !waitFor(nodeLog(i, "ScheddLog"), "Turn on Fair Share Scheduling on this Schedd", 120)) {
        why_ = "the schedd of " + n.name + " did not learn the fair-share interval";
        return false;
    }
    return true;
}

// Starts a master on each node and waits for all their daemons. It returns false at once when the
// namespaces could not be made.
bool E2eCluster::startMasters() {
    if (!nodes_ready_) return false;
    through_master_ = true;
    // The daemons are the masters' children; when a master ends they come
    // to this process, which reaps them.
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    for (int attempt = 1;; ++attempt) {
        writeNodesConfiguration();
        // All masters are started before any is waited for, because nodes depend on each other: a
        // schedd on node2 is ready only after the central manager on node1 has answered it.
        for (size_t i = 0; i < nodes_.size(); ++i)
            nodes_[i].master =
                spawnInNode(i, {programs_.master, "-f"}, nodeDir(i) + "/log/master.out", nodeDir(i) + "/log/master.err");
        bool up = true;
        for (size_t i = 0; i < nodes_.size() && up; ++i) up = waitNodeUp(i);
        if (up) return true;
        // A port taken between its choice and the bind: again, on new ones.
        if (attempt == 3 || mode_ == Mode::Namespaces || why_.find("listen on port") == std::string::npos) return false;
        // This point is reached in Loopback mode alone, since the ports are fixed in the other.
        // The masters are stopped before the files go, both because they still write and because
        // stopMasters() reads the pids from their logs.
        stopMasters();
        for (size_t i = 0; i < nodes_.size(); ++i)
            for (const char* sub : {"log", "spool", "execute", "comm"}) {
                std::error_code ec;
                for (const auto& e : std::filesystem::directory_iterator(nodeDir(i) + "/" + sub, ec))
                    std::filesystem::remove_all(e.path(), ec);
            }
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(mailDir(), ec)) std::filesystem::remove_all(e.path(), ec);
        choosePorts();
    }
}

// Waits for a process started in a node or by spawn() and gives its exit code, or 128 plus the
// signal: 143 after SIGTERM. A result of -1 means that it still runs or cannot be waited for here.
int E2eCluster::waitEnd(pid_t pid, int seconds) {
    if (pid <= 0) return -1;
    if (mode_ == Mode::Namespaces) return ns_->wait(pid, seconds);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int st = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) break;
        if (r < 0 || std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

namespace {

// Bounded wait for a child of this process to end: its exit code (128 +
// signal), -1 when it still runs (or is no child of this one).
int waitChild(pid_t pid, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int st = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) break;
        if (r < 0 || std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

int E2eCluster::waitMasterEnd(size_t i, int seconds) {
    // An adopted master was not started through ns_. It came to this process as an orphan, so it
    // is waited for directly in either mode.
    const int rc = nodes_[i].adopted ? waitChild(nodes_[i].master, seconds) : waitEnd(nodes_[i].master, seconds);
    if (rc >= 0) {
        // Once the end is seen the pid may be used again by the system, so it is cleared;
        // stopMasters() then neither signals nor waits for it.
        nodes_[i].master = -1;
        nodes_[i].adopted = false;
    }
    return rc;
}

// Follows a master that has been replaced by a new process: it polls the pid file until it names
// another living master, waits for the old one to end, and records the new pid as adopted. It
// returns false when either wait exceeds its bound.
bool E2eCluster::adoptNodeMaster(size_t i, int seconds) {
    Node& n = nodes_[i];
    const std::string file = nodeDir(i) + "/comm/Quarv_master.pid";
    // The base name of "/opt/bin/master" is "master". Without a slash, rfind gives npos, which
    // plus 1 is 0, and the whole string is kept.
    const std::string base = programs_.master.substr(programs_.master.rfind('/') + 1);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        // A missing or half-written file can give 0 here, which the next test rejects, and the
        // loop looks again.
        const pid_t pid = static_cast<pid_t>(std::atoi(read(file).c_str()));
        if (pid > 0 && pid != n.master && kill(pid, 0) == 0) {
            // A pid file can outlive its process and the number can pass to another program, so
            // the first argument must name the master, with or without its path.
            const std::string cmd = read("/proc/" + std::to_string(pid) + "/cmdline");
            const std::string argv0 = cmd.substr(0, cmd.find('\0'));
            if (argv0 == programs_.master || argv0 == base) {
                // The one known ends once its successor released it.
                if (n.master > 0) {
                    // The old master is waited for in the way it was obtained, and this wait has
                    // the full bound again, whatever the search for the pid has used.
                    if (n.adopted ? waitChild(n.master, seconds) < 0 : waitEnd(n.master, seconds) < 0) return false;
                }
                n.master = pid;
                n.adopted = true;
                return true;
            }
        }
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

void E2eCluster::stopMasters() {
    // All masters get the signal before any is waited for, so they shut down at the same time and
    // not one after another.
    for (size_t i = 0; i < nodes_.size(); ++i)
        if (nodes_[i].master > 0) kill(nodes_[i].master, SIGTERM);
    for (size_t i = 0; i < nodes_.size(); ++i) {
        // The master's shutdown does not wait for its daemons: this does.
        if (nodes_[i].master > 0 && nodes_[i].adopted) {
            if (waitChild(nodes_[i].master, 120) < 0) {
                kill(nodes_[i].master, SIGKILL);
                waitpid(nodes_[i].master, nullptr, 0);
            }
        } else if (nodes_[i].master > 0 && waitEnd(nodes_[i].master, 120) < 0) {
            if (mode_ == Mode::Namespaces) {
                // The namespaces own this process, so they also do the forced stop; the other
                // branches kill and reap it directly.
                ns_->stop(nodes_[i].master, 1);
            } else {
                kill(nodes_[i].master, SIGKILL);
                waitpid(nodes_[i].master, nullptr, 0);
            }
        }
        nodes_[i].master = -1;
        nodes_[i].adopted = false;
        // With its master gone, each daemon becomes a child of this process, the subreaper. The
        // log is read at this point, so it also covers daemons started late.
        for (const Started& s : nodeStarted(i)) awaitOrphan(s.pid, 120);
    }
}

bool E2eCluster::makeNamespaces() {
    ns_ = std::make_unique<NodeNamespaces>(static_cast<int>(nodes_.size()));
    if (!ns_->ok()) {
        why_ = "network namespaces cannot be made here: " + ns_->why();
        return false;
    }
    // Node names and roles are set before this; the addresses are known only now that the
    // namespaces exist, and the hosts file is written from them later.
    for (size_t i = 0; i < nodes_.size(); ++i) nodes_[i].address = ns_->address(static_cast<int>(i) + 1);
    return true;
}
