#pragma once
// The CPUs a task uses on a machine, and the MCM they belong to.
#include "sdo/Context.h"
#include "util/Vector.h"

class CpuUsage : public Context {
public:
    CpuUsage() = default;
    ~CpuUsage() override;

    QV_Type sub_type() const override { return QV_CpuUsageType; }
    const char* type_name() const override { return "CpuUsage"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }
    int routeFastPath(QvStream& s) override;

    Vector<int>& cpuBArray() { return _cpus; }
    const Vector<int>& cpuBArray() const { return _cpus; }
    int mcm() const { return _mcm; }
    void mcm(int m) { _mcm = m; }

private:
    Vector<int> _cpus{0, 5};
    int _mcm = -1;
};
