#pragma once
// The NUMA nodes of this machine, found at every evaluation.
#include "config/McmManager.h"

class StartdLinuxMcmManager : public McmManager {
public:
    StartdLinuxMcmManager() = default;
    ~StartdLinuxMcmManager() override = default;
    static McmManager* allocMcmMgr();
    // 1 when a node came or went or a node's CPUs changed.
    int evaluate();
    // 1 when a new MCM was inserted, 0 when one of that id existed.
    int addMCM(int physical_id, int mcm_id);
    int getDeviceMcmId(const char* device) const override;
};
