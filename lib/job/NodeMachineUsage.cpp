/*
 * Carries a machine's task count, address and CPU usages between peers in two forms: named
 * attributes through table(), and a fixed sequence through routeFastPath(). In both, a peer's
 * count is checked for being negative before it reaches _count, while the local setter ends the
 * process on one. A fast-path decode gathers its values aside and changes the object only once the
 * whole sequence has been read.
 */
#include "job/NodeMachineUsage.h"

#include <cstdlib>

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "sdo/VectorRoute.h"
#include "util/dprintf.h"

namespace {
// The bool only gives the call a place to run: registration happens while static objects are
// initialized.
const bool installed = [] {
    TypeRegistry::install<NodeMachineUsage>(QV_NodeMachineUsageType);
    return true;
}();
}  // namespace

NodeMachineUsage::~NodeMachineUsage() = default;

const AttributeTable& NodeMachineUsage::table() {
    static const AttributeTable t = AttributeTable::of<NodeMachineUsage, Context>(
        attr<&NodeMachineUsage::countElement, &NodeMachineUsage::countFromPeer>(QV_VarNodeMachineUsageCount,
                                                                                 "count"),
        attr<&NodeMachineUsage::_address_virtual>(QV_VarNodeMachineUsageAddressVirtual, "address_virtual"),
        attr<&NodeMachineUsage::cpuUsagesElement, &NodeMachineUsage::cpuUsagesFromPeer>(
            QV_VarNodeMachineUsageCpuUsages, "cpu_usages"));
    return t;
}

void NodeMachineUsage::count(int c) {
    if (c < 0) {
        dprintfx(D_ALWAYS, "Assertion failed: c>=0 (lib/job/NodeMachineUsage)\n");
        std::abort();
    }
    _count = c;
}

Element* NodeMachineUsage::countElement() const { return Element::allocate_int(_count); }

// What a peer sends never reaches the assertion: a negative count is refused.
int NodeMachineUsage::countFromPeer(Element* e) {
    int c = 0;
    if (!e->to_int(c) || c < 0) return 0;
    _count = c;
    return 1;
}

int NodeMachineUsage::routeFastPath(QvStream& s) {
    int c = _count;
    if (!s.route(c)) return 0;
    if (c < 0) {
        dprintfx(D_ALWAYS, "NodeMachineUsage: refused a negative task count (%d)\n", c);
        return 0;
    }
    // Routed through a copy, as the count is, so a decode that fails further on leaves the members
    // as they were.
    string address = _address_virtual;
    if (!s.route(address)) return 0;

    if (s.direction() == XDR_ENCODE) {
        int n = _cpu_usages.size();
        if (!s.route(n)) return 0;
        for (CpuUsage* u : _cpu_usages.items())
            if (!u->routeFastPath(s)) return 0;
        return 1;
    }
    if (s.direction() != XDR_DECODE) return 1;
    int n = 0;
    // Bounded before the loop allocates anything; 0 is valid and gives an empty list.
    if (!s.route(n) || n < 0 || n > Element::MaxDecodeCount) return 0;
    std::vector<CpuUsage*> got;
    int ok = 1;
    for (int i = 0; i < n && ok; ++i) {
        CpuUsage* u = new CpuUsage();
        u->get_ref(__PRETTY_FUNCTION__);
        // Stored before it is routed, so that a usage whose decode fails is released below with
        // the others.
        got.push_back(u);
        ok = u->routeFastPath(s);
    }
    if (ok) {
        _count = c;
        _address_virtual = address;
        _cpu_usages.replace(got);
    }
    for (CpuUsage* u : got) u->rel_ref(__PRETTY_FUNCTION__);
    return ok;
}
