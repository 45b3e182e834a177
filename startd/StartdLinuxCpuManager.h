#pragma once
// The node's CPUs as the kernel lists them: a CPU with a core id that is
// online (or has no online switch) is available.
#include "config/CpuManager.h"

class StartdLinuxCpuManager : public CpuManager {
public:
    StartdLinuxCpuManager() = default;
    ~StartdLinuxCpuManager() override = default;
    static CpuManager* allocCpuMgr();
    // 1 when the available set changed.
    int evaluate();
};
