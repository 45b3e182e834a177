#pragma once
// One processor core of a machine: its key (the hardware core id written
// in decimal followed by the MCM id, read back as a number, so two cores of
// different MCMs may share one: lookups compare the MCM id too), the NUMA
// node it sits on and the CPUs (hardware threads) it offers.
#include "config/QvConfig.h"
#include "util/BitArray.h"

class QvMachine;

class QvPCore : public QvConfig {
public:
    typedef QvPCore* (*AllocFn)();

    QvPCore() = default;
    QvPCore(int id, int mcm_id, QvMachine* machine) : _id(id), _mcm_id(mcm_id), _machine(machine) {}
    ~QvPCore() override = default;
    QvPCore(const QvPCore&) = delete;
    QvPCore& operator=(const QvPCore&) = delete;

    static void registerAlloc(AllocFn fn);
    static QvPCore* allocate();
    // The key of a hardware core id on an MCM (core 3 on MCM 1: 31).
    static int keyOf(int core_id, int mcm_id);

    QV_Type sub_type() const override { return QV_QvPCoreType; }
    const char* type_name() const override { return "QvPCore"; }

    virtual bool operator==(const QvPCore& o) const { return _id == o._id && _mcm_id == o._mcm_id; }
    virtual bool operator<(const QvPCore& o) const {
        return _mcm_id != o._mcm_id ? _mcm_id < o._mcm_id : _id < o._id;
    }

    int id() const { return _id; }
    void id(int v) { _id = v; }
    int mcm_id() const { return _mcm_id; }
    void mcm_id(int v) { _mcm_id = v; }
    const BitArray& cpus() const { return _cpus; }
    void cpus(const BitArray& c) { _cpus = c; }
    int fresh() const { return _fresh; }
    void fresh(int f) { _fresh = f; }
    QvMachine* machine() const { return _machine; }
    void machine(QvMachine* m) { _machine = m; }

    // The report form: "<key>@<mcm id>:<cpus>" ("113@3:0-1").
    string to_string() const;
    int from_string(const char* text);

private:
    int _id = -1;
    int _mcm_id = -1;
    BitArray _cpus;
    int _fresh = 0;
    QvMachine* _machine = nullptr;
};
