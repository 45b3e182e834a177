#pragma once
// The NUMA nodes (MCMs) of a machine, kept in ascending order of their
// logical id. The manager owns them.
#include <list>
#include <vector>

#include "config/QvConfig.h"
#include "config/QvMcm.h"

class QvMachine;

class McmManager : public QvConfig {
public:
    typedef McmManager* (*AllocFn)();

    McmManager() = default;
    ~McmManager() override;
    McmManager(const McmManager&) = delete;
    McmManager& operator=(const McmManager&) = delete;

    static void registerAlloc(AllocFn fn);
    static McmManager* allocate();

    // The type enumeration has no MCM manager of its own.
    QV_Type sub_type() const override { return QV_CpuManagerType; }
    const char* type_name() const override { return "McmManager"; }
    // The MCM of a network interface, -1 when unknown.
    virtual int getDeviceMcmId(const char* device) const;

    std::list<QvMcm*>& mcms() { return _mcms; }
    const std::list<QvMcm*>& mcms() const { return _mcms; }
    QvMcm* findMcm(int mcm_id) const;
    // The ids of the MCMs that hold any of the CPUs, in the manager's order
    // (out is emptied first).
    void getMcmIds(const BitVector& cpus, std::vector<int>& out) const;
    QvMachine* machine() const { return _machine; }
    void machine(QvMachine* m) { _machine = m; }

private:
    std::list<QvMcm*> _mcms;
    QvMachine* _machine = nullptr;
};
