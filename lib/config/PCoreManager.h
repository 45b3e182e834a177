#pragma once
// The processor cores of a machine, in order of creation. The manager owns
// them.
#include <list>

#include "config/QvConfig.h"
#include "config/QvPCore.h"

class QvMachine;

class PCoreManager : public QvConfig {
public:
    typedef PCoreManager* (*AllocFn)();

    PCoreManager() = default;
    ~PCoreManager() override;
    PCoreManager(const PCoreManager&) = delete;
    PCoreManager& operator=(const PCoreManager&) = delete;

    static void registerAlloc(AllocFn fn);
    static PCoreManager* allocate();

    QV_Type sub_type() const override { return QV_PCoreManagerType; }
    const char* type_name() const override { return "PCoreManager"; }

    std::list<QvPCore*>& cores() { return _cores; }
    const std::list<QvPCore*>& cores() const { return _cores; }
    // The core of that key on that MCM, or null.
    QvPCore* findCore(int key, int mcm_id) const;
    QvMachine* machine() const { return _machine; }
    void machine(QvMachine* m) { _machine = m; }

    // The node's SMT switch; the framework's own manager has none (0).
    virtual int enableSMT(int /*state*/) { return 0; }
    virtual int disableSMT() { return 0; }

private:
    std::list<QvPCore*> _cores;
    QvMachine* _machine = nullptr;
};
