#pragma once
// The CPUs a machine offers: the available set (indexed by CPU number), and
// the configured restriction (a count and a set) that the evaluation applies.
#include "config/QvConfig.h"
#include "util/BitArray.h"

class QvMachine;

class CpuManager : public QvConfig {
public:
    typedef CpuManager* (*AllocFn)();

    CpuManager() = default;
    ~CpuManager() override = default;
    CpuManager(const CpuManager&) = delete;
    CpuManager& operator=(const CpuManager&) = delete;

    static void registerAlloc(AllocFn fn);
    static CpuManager* allocate();

    QV_Type sub_type() const override { return QV_CpuManagerType; }
    const char* type_name() const override { return "CpuManager"; }

    // The available set, as a copy; and its replacement.
    BitArray availCpusBArray() const { return _avail; }
    void availCpusBArray(const BitArray& b) { _avail = b; }
    int configuredCpus() const { return _configured_count; }
    void configuredCpus(int n) { _configured_count = n; }
    const BitArray& configuredCpuSet() const { return _configured_set; }
    void configuredCpuSet(const BitArray& b) { _configured_set = b; }
    QvMachine* machine() const { return _machine; }
    void machine(QvMachine* m) { _machine = m; }

private:
    BitArray _avail;
    int _configured_count = 0;
    BitArray _configured_set;
    QvMachine* _machine = nullptr;
};
