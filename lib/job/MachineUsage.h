#pragma once
// A step's usage of one machine: the usage of every dispatch there.
#include "job/DispatchUsage.h"
#include "job/RefVector.h"
#include "util/String.h"

class MachineUsage : public Context {
public:
    MachineUsage() = default;
    explicit MachineUsage(const string& machine) : _machine_name(machine) {}
    ~MachineUsage() override;

    QV_Type sub_type() const override { return QV_MachineUsageType; }
    const char* type_name() const override { return "MachineUsage"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    const string& machineName() const { return _machine_name; }
    void machineName(const string& n) { _machine_name = n; }
    // Appends d and holds a reference on it (traced).
    void addDispatchUsage(DispatchUsage* d);
    const std::vector<DispatchUsage*>& dispatchUsages() const { return _dispatch_usages.items(); }

private:
    Element* dispatchUsagesElement() const { return _dispatch_usages.toElement(); }
    int dispatchUsagesFromPeer(Element* e) { return _dispatch_usages.fromElement(e); }

    string _machine_name;
    RefVector<DispatchUsage> _dispatch_usages;
};
