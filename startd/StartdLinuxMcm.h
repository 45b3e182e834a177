#pragma once
// One NUMA node of this machine, read from its node directory.
#include "config/QvMcm.h"

class StartdLinuxMcm : public QvMcm {
public:
    StartdLinuxMcm() = default;
    StartdLinuxMcm(int mcm_id, QvMachine* machine) : QvMcm(mcm_id, machine) {}
    ~StartdLinuxMcm() override = default;
    static QvMcm* allocMcm();
    // 1 when the node's CPU set changed. The CPUs of a node without memory
    // leave the machine's available set instead.
    int evaluate();
};
