#pragma once
// The nodes of a cluster on one machine, each in network, UTS and IPC
// namespaces of its own, so that the daemons run as they would on separate
// hosts: they bind the wildcard address on the default ports and find their
// name with gethostname.
//
// One switch namespace holds a bridge; node i has a veth into it, with
// <prefix><i>/24 inside the node only and lo up. The root namespace has no
// link to any of them, so nothing can leave the nodes' network. Holder
// processes keep the namespaces alive; a holder ends when this object is
// destroyed, when the thread that made it ends (its parent-death signal) or
// when this process ends in any way (the pipe it reads closes), so the
// namespaces vanish with the test even after a crash. Every instance makes
// its own namespaces and names its links with a tag of its own, so
// instances run side by side. No /run/netns entry and no mount is made.
//
// Every wait is bounded. Only the pids it started are signalled, through
// process descriptors, so a pid reaped elsewhere and reused is never hit.
// One thread uses an instance at a time.
#include <sys/types.h>

#include <string>
#include <vector>

class NodeNamespaces {
public:
    // Nodes 1..nodes, at <subnet_prefix><i>, named "node<i>". ok() tells
    // whether the set-up succeeded; why() names the step that failed.
    explicit NodeNamespaces(int nodes, std::string subnet_prefix = "10.77.0.");
    // Stops every process it spawned that still runs, then its holders, and
    // waits for them: every namespace and veth it made is gone after it.
    // Processes that those started are the caller's to stop; while one
    // still runs, its node's namespaces stay with it (with no link left).
    ~NodeNamespaces();
    NodeNamespaces(const NodeNamespaces&) = delete;
    NodeNamespaces& operator=(const NodeNamespaces&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    int count() const { return nodes_; }
    // "<subnet_prefix><node>" and "node<node>", for node in 1..count().
    std::string address(int node) const;
    std::string hostname(int node) const;

    // Forks; the child enters the node's network, UTS and IPC namespaces
    // with setns and executes argv[0] (a path, no search) with exactly env.
    // Standard output and error go to the files (created or truncated;
    // empty: /dev/null). -1 when it could not fork (why() says).
    // A child that cannot enter exits 126, one that cannot exec 127.
    pid_t spawn(int node, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& out_file, const std::string& err_file);
    // A spawned process: its exit code (128 + signal) once it ended, within
    // seconds; -1 when it still runs then (it is left running) or is not
    // one of ours. It is reaped and forgotten when it ended.
    int wait(pid_t pid, int seconds);
    // SIGTERM, SIGKILL after seconds, reaped; the code as wait gives it.
    int stop(pid_t pid, int seconds = 30);
    // A signal to a spawned process that has not been reaped (several can
    // be told to end before any is waited for). False: not one of ours.
    bool signal(pid_t pid, int sig);

    // The node's veth goes down at the switch (as a pulled cable: the node
    // keeps its address and routes, its link loses the carrier) or up again;
    // the node's processes keep running. False: why() says.
    bool cutOff(int node);
    bool reconnect(int node);

    // Moves the calling thread into a node's network, UTS and IPC
    // namespaces, and back when it is destroyed: sockets the thread makes
    // meanwhile belong to the node (for a client that runs in the test's
    // own process). Other threads are not moved.
    class Enter {
    public:
        Enter(const NodeNamespaces& ns, int node);
        ~Enter();
        Enter(const Enter&) = delete;
        Enter& operator=(const Enter&) = delete;
        bool ok() const { return ok_; }

    private:
        int saved_[3] = {-1, -1, -1};
        bool ok_ = false;
    };

    // For checks that nothing is left: the holders' pids (switch first),
    // the inode numbers of the network namespaces made (switch first), and
    // the names of every link made, in whichever namespace it is.
    std::vector<pid_t> holders() const;
    std::vector<unsigned long> netNamespaceInodes() const { return net_inodes_; }
    std::vector<std::string> linkNames() const;

    // Whether this process can make them: a one-node set-up made and
    // removed. False names the reason (for a test's skip).
    static bool available(std::string& why);

private:
    struct Holder {
        pid_t pid = -1;
        int pidfd = -1;
        int life = -1;  // write end of the pipe the holder reads
        int ns[3] = {-1, -1, -1};  // net, uts, ipc
    };
    struct Child {
        pid_t pid = -1;
        int pidfd = -1;
    };
    bool makeHolder(Holder& h, const std::string& hostname);
    // `ip <words>` inside the holder's network namespace through nsenter;
    // false keeps what it wrote on standard error in why_.
    bool ip(const Holder& h, const std::vector<std::string>& words);
    bool setLink(int node, bool up);
    std::string switchLink(int node) const;
    std::string nodeLink(int node) const;
    static void endHolder(Holder& h);
    int finish(std::vector<Child>::iterator c, int status);

    int nodes_ = 0;
    std::string prefix_, tag_, why_, ip_, nsenter_;
    bool ok_ = false;
    Holder switch_;
    std::vector<Holder> node_;  // node i at i - 1
    std::vector<Child> children_;
    std::vector<unsigned long> net_inodes_;
};
