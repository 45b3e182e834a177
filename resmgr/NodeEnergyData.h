#pragma once
// One node's energy record for energy capping.
#include "resmgr/host_energy.h"
#include "thread/Semaphore.h"

class NodeEnergyData {
public:
    Semaphore lock{1, 0, Semaphore::SEM_DEFAULT};
    host_energy _energy;
    void printNodeData();
};
