#pragma once
// The simulated startds of the swarm: one machine record per node, made and
// reported by the startd's own code. A node's first report is the startd's
// full report for its name; each later one carries what changed since
// (the load and the disk, as a context tick would measure them).
//
// The startd's encoder reports the process's local machine, so reports are
// made one at a time (any thread may ask).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdo/stream/RouteFlag.h"

class StartdMachine;

class SwarmNodes {
public:
    struct Node {
        std::string name;
        std::string address;  // numeric, from the hosts file
        std::string group;
        StartdMachine* machine = nullptr;
        int reports = 0;
    };

    SwarmNodes() = default;
    ~SwarmNodes();
    SwarmNodes(const SwarmNodes&) = delete;
    SwarmNodes& operator=(const SwarmNodes&) = delete;

    // Nodes named prefix<first> ... prefix<first+count-1>, node i in group
    // groupPrefix<(i * groups) / count>. Every name must resolve to an IPv4
    // address (through QV_HOSTS_FILE); false, with the reason, when one
    // does not.
    bool build(const std::string& prefix, int first, int count, const std::string& groupPrefix, int groups,
               std::string& why);

    size_t size() const { return nodes_.size(); }
    const Node& node(size_t i) const { return nodes_[i]; }

    // The next report of node i: the counted bytes of a 20 (the group
    // instance, then the machine); empty when the encoder failed.
    std::vector<unsigned char> report(size_t i);
    // The route word the startd sends its 20 with: to_whom 1 to the resource
    // manager, 2 to its region manager.
    static RouteFlag_t routeWord(int to_whom = 1);
    // Whom the reports are written for (before the first report).
    void setDestination(int to_whom) { to_whom_ = to_whom; }

private:
    std::vector<Node> nodes_;
    std::mutex encode_lock_;
    int to_whom_ = 1;
};
