#pragma once
// One NUMA node of a machine (an MCM): its logical id (the order in which
// the node's directory was found), its physical id (the kernel's node
// number) and the CPUs it offers.
#include "config/QvConfig.h"
#include "util/BitArray.h"

class QvMachine;

class QvMcm : public QvConfig {
public:
    typedef QvMcm* (*AllocFn)();

    QvMcm() = default;
    QvMcm(int mcm_id, QvMachine* machine) : _mcm_id(mcm_id), _machine(machine) {}
    ~QvMcm() override = default;
    QvMcm(const QvMcm&) = delete;
    QvMcm& operator=(const QvMcm&) = delete;

    // The function that makes every MCM of this process (a daemon's own kind).
    static void registerAlloc(AllocFn fn);
    static QvMcm* allocate();

    QV_Type sub_type() const override { return QV_McmType; }
    const char* type_name() const override { return "QvMcm"; }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    using Context::fetch;

    int mcmId() const { return _mcm_id; }
    void mcmId(int id) { _mcm_id = id; }
    int getPhysicalId() const { return _physical_id; }
    void setPhysicalId(int id) { _physical_id = id; }
    const BitArray& cpus() const { return _cpus; }
    void cpus(const BitArray& c) { _cpus = c; }
    int fresh() const { return _fresh; }
    void fresh(int f) { _fresh = f; }
    QvMachine* machine() const { return _machine; }
    void machine(QvMachine* m) { _machine = m; }

    // The report form: "<mcm id>/<physical id>:<cpus>" ("1/1:4-7"); from_string
    // takes it back (0 when it does not parse).
    string to_string() const;
    int from_string(const char* text);

private:
    int _mcm_id = -1;
    int _physical_id = -1;
    BitArray _cpus;
    int _fresh = 0;
    QvMachine* _machine = nullptr;
};
