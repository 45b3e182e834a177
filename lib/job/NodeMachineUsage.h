#pragma once
// How a node uses one machine: how many of the node's tasks run there, the
// machine's virtual address for the step, and the CPUs the tasks use.
#include <vector>

#include "job/CpuUsage.h"
#include "job/RefVector.h"
#include "util/String.h"

class NodeMachineUsage : public Context {
public:
    NodeMachineUsage() = default;
    ~NodeMachineUsage() override;

    QV_Type sub_type() const override { return QV_NodeMachineUsageType; }
    const char* type_name() const override { return "NodeMachineUsage"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }
    // count, address, then the CPU usages as a counted list of their own
    // fast paths; a negative count from a peer fails the decode.
    int routeFastPath(QvStream& s) override;

    int count() const { return _count; }
    // A negative count is a programming error: the process ends.
    void count(int c);
    const string& addressVirtual() const { return _address_virtual; }
    void addressVirtual(const string& a) { _address_virtual = a; }
    // Replaces the CPU usages with the given ones, one reference each.
    void cpuUsages(const std::vector<CpuUsage*>& usages) { _cpu_usages.replace(usages); }
    const std::vector<CpuUsage*>& cpuUsages() const { return _cpu_usages.items(); }

private:
    Element* countElement() const;
    int countFromPeer(Element* e);
    Element* cpuUsagesElement() const { return _cpu_usages.toElement(); }
    int cpuUsagesFromPeer(Element* e) { return _cpu_usages.fromElement(e); }

    int _count = 0;
    string _address_virtual;
    RefVector<CpuUsage> _cpu_usages;
};
