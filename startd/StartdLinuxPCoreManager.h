#pragma once
// The processor cores of this machine, and its SMT state and switch. The
// switch takes the threads of core c to be the CPUs c*t .. c*t+t-1 (t the
// threads per core), the first of them never switched.
#include "config/PCoreManager.h"

class StartdLinuxPCoreManager : public PCoreManager {
public:
    // SmtStateType
    enum { SMT_DISABLED = 0, SMT_ENABLED = 1, SMT_NOT_SUPPORT = 2, SMT_SMT2 = 3 };

    StartdLinuxPCoreManager() = default;
    ~StartdLinuxPCoreManager() override = default;
    static PCoreManager* allocPCoreMgr();
    // 1 when a core went or a core's CPUs changed.
    int evaluate();
    // 1 when a new core was appended, 0 when it existed.
    int addPCore(int core_id, int mcm_id);
    int findSmtState();
    // 1 when every switch needed could be opened.
    int setSmtState(char value, int state);
    int enableSMT(int state) override { return setSmtState('1', state); }
    int disableSMT() override { return setSmtState('0', SMT_DISABLED); }

private:
    int findNumCores();
    int findNumCpus();
    int findNumMcms();
    // 0 AMD, 1 Intel, 2 other.
    int findCPUType();
    int findMaxCoreId();
};
