#pragma once
// One cluster on one machine for the tests and the demo that run the real
// programs together: the central manager stand-in, the schedd, the startd
// and the resource manager (when its program is given) on one loopback address of their own, with their configuration, secret,
// spool, logs, execute, communication and mail directories under a temporary
// root. Only the pids it started are stopped; the root is kept when asked
// (a failed run) and removed otherwise.
//
// A cluster of several nodes is brought up by one master per node, all
// reading one configuration whose $(host) names each node's directories
// under root/<node>. In loopback mode node i is 127.0.0.<first + i> named
// by QV_NODE_NAME, and all nodes share one set of free ports; in namespace
// mode each node has network, UTS and IPC namespaces of its own, and its
// daemons find their name with gethostname and listen on the default ports.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class NodeNamespaces;

class E2eCluster {
public:
    struct Programs {
        std::string negotiator, schedd, startd, starter, maildrop;
        // The resource manager, started after the startd (empty: the cluster
        // runs without one); for the start through the master, the master
        // and the fake daemon, which takes the resource manager's slot when
        // there is no resource manager.
        std::string master, resmgr, fakedaemon;
    };
    // The node is 127.0.0.<n>, named "e2e<n>".
    E2eCluster(int n, Programs programs);

    enum class Mode { Loopback, Namespaces };
    // What a node's master is to run: the central manager stand-in and the
    // resource manager where the central lists name the node, the schedd
    // and the startd by the node's machine stanza.
    struct Roles {
        bool cm = false, resmgr = false, schedd = false, startd = false;
    };
    // Nodes "node1" ... "nodeN". In loopback mode node i is
    // 127.0.0.<first + i>; in namespace mode first is not used. Whether the
    // namespaces could be made: nodesReady() and why().
    E2eCluster(Mode mode, std::vector<Roles> nodes, Programs programs, int first = 1);
    // The road's three nodes: node1 the central manager stand-in and the
    // resource manager, node2 the schedd and a startd, node3 a startd.
    static std::vector<Roles> threeNodes();
    bool nodesReady() const { return nodes_ready_; }
    // The cluster's administrators (QUARV_ADMIN), blank-separated.
    std::string admins = "root";
    Mode mode() const { return mode_; }
    size_t nodeCount() const { return nodes_.size(); }
    const std::string& nodeName(size_t i) const { return nodes_[i].name; }
    const std::string& nodeAddress(size_t i) const { return nodes_[i].address; }
    Roles& roles(size_t i) { return nodes_[i].roles; }
    // Before start: more environment entries ("NAME=value") of the node's
    // master and what it starts (after env_extra), and more lines of the
    // node's machine stanza ("  key = value\n").
    std::vector<std::string>& nodeEnv(size_t i) { return nodes_[i].env_extra; }
    std::string& nodeStanza(size_t i) { return nodes_[i].stanza_extra; }
    // Every node's master, node1 first, each waited for until the daemons
    // its node runs listen (and a schedd has its fair-share interval).
    bool startMasters();
    // The node's directory root/<node>, its logs and the files there.
    std::string nodeDir(size_t i) const { return root_ + "/" + nodes_[i].name; }
    std::string nodeLog(size_t i, const char* daemon) const { return nodeDir(i) + "/log/" + daemon; }
    std::string nodeJournal(size_t i) const { return nodeLog(i, "journal"); }
    std::string nodeHistory(size_t i) const { return nodeDir(i) + "/spool/history"; }
    // The node's master (-1: none, or ended and reaped).
    pid_t nodeMaster(size_t i) const { return nodes_[i].master; }
    // What the node's master started so far, in order, from its log: the
    // daemon's name and pid.
    struct Started {
        std::string name;
        pid_t pid = -1;
    };
    std::vector<Started> nodeStarted(size_t i) const;
    // The pids of that daemon, in the order the master started them.
    std::vector<pid_t> nodeStarted(size_t i, const std::string& daemon) const;
    // A master logs a daemon's "started, pid =" after its spawn returns, so
    // the daemon may listen before its line is there: bounded wait for the
    // line of every daemon each master runs (the nodes' masters, or the
    // cluster's own after startThroughMaster), before pids are read from the
    // logs. False names the first one missing in why().
    bool waitStartsLogged(int seconds = 120);
    // The port a daemon of every node listens on (the default ones in
    // namespace mode).
    int port(const char* keyword) const;
    // Whether something on the node accepts a connection on the port (from
    // inside the node's network namespace in namespace mode).
    bool nodeListening(size_t i, int port);
    // Whether a connection to the address and port is accepted, from the
    // calling thread's network namespace.
    static bool connects(const std::string& address, int port);
    // Namespace mode: the processes that hold the nodes' namespaces, and
    // their end (after stopAll: nothing of the nodes is left).
    std::vector<pid_t> namespaceHolders() const;
    void closeNamespaces();
    // Namespace mode: the node's link goes down at the switch (its processes
    // run on, cut off from the others) and up again. False: no namespaces,
    // or why() says.
    bool cutOffNode(size_t i);
    bool reconnectNode(size_t i);
    // Runs f on a thread that has entered the node's namespaces (on the
    // calling thread in loopback mode): a client that talks to the node.
    // False when the namespace could not be entered.
    bool inNode(size_t i, const std::function<void()>& f);
    // A program in the node: its namespaces, or QV_NODE_NAME in loopback
    // mode, with the cluster's environment. Reaped by stopAll or waitEnd.
    pid_t spawnInNode(size_t i, const std::vector<std::string>& argv, const std::string& out,
                      const std::string& err);
    // Bounded wait for a process spawned in a node to end; its exit code
    // (128 + signal), -1 when it did not end (it is left running).
    int waitEnd(pid_t pid, int seconds);
    // A command run inside node i to its end, as the user uid/gid (0: as the
    // test runs), with the node's environment and extra variables. code is
    // the exit code (128 + signal); -1 when it overran the bound: it is
    // killed then, and the test takes it as a hang.
    struct CommandRun {
        int code = -1;
        std::string out, err;
    };
    CommandRun runInNode(size_t i, const std::vector<std::string>& argv, uid_t uid = 0, gid_t gid = 0,
                         const std::vector<std::string>& extra_env = {}, int seconds = 120);
    // The same for the cluster of one machine: as root, with the cluster's
    // environment, in its IPC namespace.
    CommandRun run(const std::vector<std::string>& argv, int seconds = 120);
    // A program started as run() starts it, left to the caller: a child of
    // this process, to be reaped with waitpid.
    pid_t spawnCommand(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
        return spawn(argv, out, err);
    }
    // Bounded wait for the node's master to end on its own.
    int waitMasterEnd(size_t i, int seconds);
    // A master that replaced the node's own (a recycle forks a new one, a
    // start through qvrctl runs one in the background): once the pid file in
    // the node's communication directory names a running master other than
    // the one known, that one is the node's, stopped and reaped as the
    // others are (it is this process's child, the subreaper's). The one
    // known before is reaped when it ended. False when none came within
    // the bound.
    bool adoptNodeMaster(size_t i, int seconds = 120);
    // The administration file again, from the nodes' roles (a change seen
    // at the masters' next reconfiguration).
    void writeAdministration();
    ~E2eCluster();
    E2eCluster(const E2eCluster&) = delete;
    E2eCluster& operator=(const E2eCluster&) = delete;

    // Extra configuration lines, and extra lines of the hosts file, before start.
    std::string config_extra;
    // Extra lines of the master file (such as the data source, QuarvDB).
    std::string master_extra;
    // Extra environment entries ("NAME=value") of every program the cluster
    // starts (a daemon passes them on to what it starts).
    std::vector<std::string> env_extra;
    std::string hosts_extra;
    // Extra stanzas of the administration file.
    std::string admin_extra;
    // Extra arguments of the central manager stand-in (such as "-w").
    std::vector<std::string> negotiator_args;
    // The configurator the daemons run (QuarvCfgProgram): the built one, so
    // that they read the configuration from the segment; a path that names
    // nothing makes them parse the files. All the cluster's processes share
    // one IPC namespace of the cluster's own (when the process may make one).
    std::string cfg_program;
    int slots = 1;
    // The region manager program (empty: none). When set, the node's machine
    // is in the region "region1", whose manager list names the node, and
    // start() runs the region manager after the startd, before the resource
    // manager.
    std::string regmgr;

    // Starts them in the master's order (central manager, schedd, startd,
    // resource manager), each waited for until it listens. When one does not come to
    // listen (its port taken meanwhile), all start again on new ports, up to
    // three times. False names the one that did not come up in why().
    bool start();
    // The node brought up by its master: "Quarv_master -f" on the node's
    // address with the configuration naming every program, waited for until
    // the central manager stand-in, the schedd and the startd listen.
    bool startThroughMaster();
    // The master's pid (-1: none) and the daemons it started, from its log.
    pid_t masterPid() const { return master_; }
    std::vector<pid_t> masterDaemons() const;
    bool startNegotiator();
    bool startSchedd();
    bool startStartd();
    bool startResMgr();
    bool startRegMgr();
    int stopRegMgr();
    pid_t regmgrPid() const { return regmgr_; }
    int regmgrPort() const { return regmgr_port_; }
    pid_t startdPid() const { return startd_; }
    // Its standard error and log file (REGION_MGR_LOG), as for the resource
    // manager.
    std::string regmgrLogText() const { return read(root_ + "/log/regmgr.err") + read(log("RegionMgrLog")); }
    // SIGTERM, then SIGKILL after the bound; every started pid is reaped.
    void stopAll();
    void stopNegotiator();
    // SIGTERM, then SIGKILL after the bound; its exit code (128 + signal;
    // -1 when it was not running).
    int stopResMgr();
    // The same for the schedd and the startd.
    int stopSchedd();
    int stopStartd();
    // SIGKILL, reaped: a startd that ends without its shutdown.
    void killStartd();

    // Bounded wait for text in a file.
    static bool waitFor(const std::string& file, const std::string& text, int seconds = 120);
    static std::string read(const std::string& file);

    const std::string& root() const { return root_; }
    const std::string& address() const { return address_; }
    const std::string& name() const { return name_; }
    std::string log(const char* daemon) const { return root_ + "/log/" + daemon; }
    std::string journal() const { return root_ + "/log/journal"; }
    std::string history() const { return root_ + "/spool/history"; }
    std::string mailDir() const { return root_ + "/mail"; }
    // The cluster's hosts file: its name for its address. A process that
    // talks to the cluster sets QV_HOSTS_FILE to it, so no look-up leaves
    // the machine.
    std::string hostsFile() const { return root_ + "/etc/hosts"; }
    // The mails dropped so far, whole.
    std::vector<std::string> mails() const;

    // One record of the job history file: the job's id and its steps.
    struct HistoryStep {
        std::string id, state;
        int rc = 0;
        // The machines of its status set, in order.
        std::vector<std::string> machines;
    };
    struct HistoryRecord {
        std::string job;
        std::vector<HistoryStep> steps;
    };
    std::vector<HistoryRecord> historyRecords() const;
    // The records of that history file (a node's, in a cluster of nodes).
    static std::vector<HistoryRecord> historyRecords(const std::string& file);
    // Pids of processes whose command line names this cluster's root.
    std::vector<pid_t> leftProcesses() const;
    // Pids of processes of that user.
    static std::vector<pid_t> processesOf(uid_t uid);
    // The secret the process already uses (QV_CLUSTER_SECRET_FILE), else a
    // root-only one of the cluster's own.
    const std::string& secretFile() const { return secret_; }
    int scheddPort() const { return schedd_port_; }
    int startdPort() const { return startd_port_; }
    int resmgrPort() const { return resmgr_port_; }
    pid_t resmgrPid() const { return resmgr_; }
    // The resource manager's standard error, and the text of its log file
    // (RESOURCE_MGR_LOG) after it: what it wrote in either.
    std::string resmgrErr() const { return root_ + "/log/resmgr.err"; }
    std::string resmgrLogText() const { return read(resmgrErr()) + read(log("ResourceMgrLog")); }
    pid_t scheddPid() const { return schedd_; }
    const std::string& why() const { return why_; }
    // Keep the directory (for a failed run).
    void keep() { keep_ = true; }

private:
    void writeConfiguration();
    // The master file: the configuration's path and the configurator.
    void writeMasterFile(const std::string& etc) const;
    // Distinct ports nothing uses now, outside the ephemeral range.
    void choosePorts();
    pid_t spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err);
    static int stop(pid_t& pid, int seconds);
    bool listening(int port) const;
    bool waitListening(int port, pid_t pid, const char* what);

    Programs programs_;
    std::string root_, address_, name_, why_, secret_;
    int cm_port_ = 0, schedd_port_ = 0, schedd_status_port_ = 0, startd_port_ = 0, resmgr_port_ = 0;
    pid_t negotiator_ = -1, schedd_ = -1, startd_ = -1, resmgr_ = -1, master_ = -1;
    int regmgr_port_ = 0, heartbeat_port_ = 0;
    pid_t regmgr_ = -1;
    bool through_master_ = false;
    int master_port_ = 0, master_dgram_port_ = 0;
    // SIGTERM to the master, then a bounded wait for every daemon it started.
    void stopMaster();
    // After a start that did not come up: everything stopped, the run's
    // directories emptied and new ports chosen.
    void startAfresh();
    bool keep_ = false;
    // The cluster's IPC namespace (-1: the machine's).
    int ipc_ns_ = -1;

    struct Node {
        std::string name, address;
        Roles roles;
        std::vector<std::string> env_extra;
        std::string stanza_extra;
        pid_t master = -1;
        // Loopback mode: the node's own IPC namespace (-1: the machine's).
        int ipc_ns = -1;
        // The master was adopted (not spawned by the cluster).
        bool adopted = false;
    };
    Mode mode_ = Mode::Loopback;
    std::vector<Node> nodes_;
    bool nodes_ready_ = true;
    std::unique_ptr<NodeNamespaces> ns_;
    void writeNodesConfiguration();
    std::vector<std::string> environment(const Node* node) const;
    pid_t spawnWith(const std::vector<std::string>& words, const std::string& out, const std::string& err,
                    const std::vector<std::string>& env, const std::function<bool()>& enter);
    bool waitNodeUp(size_t i);
    // Namespace mode: the nodes' namespaces made (why() says why not).
    bool makeNamespaces();
    void stopMasters();
};
