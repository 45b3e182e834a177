/*
 * Groups nodes by equal coefficient sets: each node record keeps a number into _sets, counted from
 * 1, instead of a set of its own.
 */
#include "energy/NodeCoEfficients.h"

#include "util/DebugFlags.h"
#include "util/dprintf.h"

int NodeCoEfficients::addMachine(const char* host, QvCoEfficients* coeffs) {
    // Ownership is taken before the search, so a set equal to a stored one is deleted on return;
    // the caller must not use coeffs afterwards.
    std::unique_ptr<QvCoEfficients> owned(coeffs);
    int set = 0;
    // 0 means no match yet, which is why index j is recorded as j + 1.
    for (size_t j = 0; j < _sets.size() && set == 0; ++j)
        if (QvCoEfficients::matches(*_sets[j], *coeffs, false)) set = static_cast<int>(j) + 1;
    if (set == 0) {
        _sets.push_back(std::move(owned));
        set = static_cast<int>(_sets.size());
    }
    _nodes.push_back(Node{string(host ? host : ""), set});
    return set;
}

int NodeCoEfficients::MachNumOfNodeSet(int j) const {
    int n = 0;
    for (const Node& node : _nodes) n += node.set == j ? 1 : 0;
    return n;
}

void NodeCoEfficients::displayNodeCoEfficients(bool with_values) const {
    for (int j = 1; j <= nodeSets(); ++j) {
        dprintfx(D_FULLDEBUG | D_DISPLAY, "Node set %d:", j);
        for (const Node& node : _nodes)
            if (node.set == j) dprintfx(D_FULLDEBUG | D_DISPLAY, " %s", node.host.c_str());
        dprintfx(D_FULLDEBUG | D_DISPLAY, "\n");
        if (with_values) nodeSet(j).displayCoEfficients(0);
    }
}
