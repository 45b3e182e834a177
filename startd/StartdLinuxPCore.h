#pragma once
// One processor core of this machine, read from its node directory.
#include "config/QvPCore.h"

class StartdLinuxPCore : public QvPCore {
public:
    StartdLinuxPCore() = default;
    StartdLinuxPCore(int key, int mcm_id, QvMachine* machine) : QvPCore(key, mcm_id, machine) {}
    ~StartdLinuxPCore() override = default;
    static QvPCore* allocPCore();
    // 1 when the core's CPU set changed.
    int evaluate();
};
