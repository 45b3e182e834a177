#pragma once
// One message that fans out over a tree of nodes: a payload (a
// HierarchicalData) and the list of its destinations.
//
// The originator sends to the first destination only (the root, level 0),
// with every destination as the root's list; each node sends on to its
// children with the fan-out and delivers the payload itself. A node's list names the node first and then its part of the tree:
// positions 1 to children() are its direct children, and the list of child
// k is every fanout-th entry from position k (k, k + fanout, k + 2 fanout,
// ...). The originator's own view is the same with itself before its
// destinations.
//
// A node that cannot reach a child reports it with HIC_COMM_ERROR and the
// rest of that child's part of the tree with HIC_NOT_SEND; a delivery that
// fails reports the payload's status (its failure bits), one that does not
// end within delivery_timeout_ms reports HIC_DELIVERY_TIMEOUT. Failures go to
// the report host (the schedd host when set, else the originator) as command
// 102, where the payload's reportFailure runs with the reporting machine.
// Failures the originator sees itself go to reportFailure at once (a root
// that cannot be reached: HIC_COMM_ERROR for it, HIC_NOT_SEND for every
// other destination); when it reached the root it calls reportSuccess.
//
// Commands 103 (the communique) and 102 (the failure report) are served by
// HierarchicalMessageIn and HierarchicalFailureIn, which a daemon registers.
#include <atomic>
#include <memory>
#include <vector>

#include "fwork/RouteDaemon.h"
#include "util/RefCount.h"
#include "util/String.h"
#include "util/Vector.h"

class HierarchicalData;
class QvStream;

class HierarchicalCommunique : public RefCount {
public:
    // The fan-out of a communique that sets none.
    static std::atomic<int> global_fanout;
    // How long a node waits for its local delivery.
    static std::atomic<int> delivery_timeout_ms;
    // The port of each daemon kind's stream listener, where communiques and
    // failure reports are sent (-1: unknown).
    static void daemonPort(unsigned kind, int port);
    static int daemonPort(unsigned kind);

    HierarchicalCommunique(QV_RouteDaemon source, QV_RouteDaemon destination, int flag);
    ~HierarchicalCommunique() override;
    HierarchicalCommunique(const HierarchicalCommunique&) = delete;
    HierarchicalCommunique& operator=(const HierarchicalCommunique&) = delete;

    // The payload; the communique holds one reference on it.
    void data(HierarchicalData* d);
    HierarchicalData* data() const { return _data; }

    QV_RouteDaemon source() const { return _source; }
    QV_RouteDaemon destination() const { return _destination; }
    int flag() const { return _flag; }
    const string& originator() const { return _originator; }
    void originator(const string& name) { _originator = name; }
    const string& scheddHost() const { return _schedd_host; }
    void scheddHost(const string& name) { _schedd_host = name; }
    // Where failure reports go.
    const string& reportHost() const { return _schedd_host.empty() ? _originator : _schedd_host; }

    void addDestination(const string& name) { _destinations.insert(name); }
    // At the originator: every destination. At a node: the node, then its
    // part of the tree.
    Vector<string>& destinations() { return _destinations; }
    const Vector<string>& destinations() const { return _destinations; }
    int fanout() const { return _fanout; }
    void fanout(int f) { _fanout = f > 0 ? f : 1; }
    // -1 at the originator, 0 at the root, one more per step down.
    int level() const { return _level; }
    // The node this copy came from (empty at the originator).
    const string& cameFrom() const { return _came_from; }
    // Direct children of a node (its list's positions 1 to children()).
    int children() const;

    // At the originator: sends to the root and reports. 1 when the root
    // took the communique.
    int rootSend();
    // At a node whose list starts with itself: sends to its children. 1 when
    // every child took it; the others are recorded as failures.
    int forward();
    // Thread entries for rootSend and forward; each takes over one
    // reference on the communique.
    static void rootSendThread(void* hc);
    static void forwardThread(void* hc);

    // What a node does with a communique it received: forward, deliver,
    // and report what failed.
    void process();

    // The part of a tree below direct child k (1 to fanout) of list's first entry.
    static Vector<string> subtree(const Vector<string>& list, int k, int fanout);

    // The fields shared by the communique and its failure report, then (for
    // the communique) its tree position, in the stream's direction.
    int routeHeader(QvStream& s);
    int routeTree(QvStream& s);
    // The payload as one element; a decoded payload replaces the current one.
    int routePayload(QvStream& s);
    // The failures (names and codes) of a failure report.
    int routeFailures(QvStream& s);

    // Failures recorded by forward and process.
    const Vector<string>& failedMachines() const { return _failed; }
    const Vector<int>& failedCodes() const { return _failed_codes; }
    void addFailure(const string& machine, int code);

    // The outcome of one send (kept by the sending transaction and its waiter).
    struct Send;

private:
    typedef std::vector<std::shared_ptr<Send>> Sends;
    // Starts the sends to children 1..count of list (list[0] sends them,
    // the children are at child_level).
    Sends startSends(const Vector<string>& list, int count, int child_level);
    // One send from `from` to `to` of the part of the tree that `to` heads.
    std::shared_ptr<Send> startSend(const string& from, const string& to, const Vector<string>& part,
                                    int child_level);
    // Waits for them and records the failures: 1 when all were taken.
    int finishSends(const Vector<string>& list, Sends& sends);
    // Sends the failures recorded to the report host.
    void sendFailureReport();

    QV_RouteDaemon _source;
    QV_RouteDaemon _destination;
    int _flag;
    string _originator;
    string _schedd_host;
    string _came_from;
    Vector<string> _destinations{0, 5};
    int _fanout;
    int _level = -1;
    HierarchicalData* _data = nullptr;
    Vector<string> _failed{0, 5};
    Vector<int> _failed_codes{0, 5};
};
