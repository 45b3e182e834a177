#pragma once
// The coefficient sets of the cluster's nodes. Nodes whose sets are equal
// (the same frequencies in the same order and the same values) share one
// node set, so a cluster of identical nodes keeps one set. Node sets are
// numbered from 1 in the order they first appeared; nodes from 0.
#include <memory>
#include <vector>

#include "energy/QvCoEfficients.h"
#include "util/String.h"

class NodeCoEfficients {
public:
    // Adds a node and takes the set: the number of its node set.
    int addMachine(const char* host, QvCoEfficients* coeffs);

    int nodes() const { return static_cast<int>(_nodes.size()); }
    int nodeSets() const { return static_cast<int>(_sets.size()); }
    // The number of nodes in node set j (from 1); 0 outside the range.
    int MachNumOfNodeSet(int j) const;
    // Node set j (from 1), and the node set of node n (from 0).
    const QvCoEfficients& nodeSet(int j) const { return *_sets[j - 1]; }
    int nodeSetOf(int n) const { return _nodes[n].set; }
    const string& host(int n) const { return _nodes[n].host; }

    // Traces the node sets and their hosts (debug D_FULLDEBUG | D_DISPLAY).
    void displayNodeCoEfficients(bool with_values) const;

private:
    struct Node {
        string host;
        int set;
    };
    std::vector<std::unique_ptr<QvCoEfficients>> _sets;
    std::vector<Node> _nodes;
};
