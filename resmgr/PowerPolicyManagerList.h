#pragma once
// The configured power policies.
#include "thread/Semaphore.h"
#include "util/SimpleVector.h"

class PowerPolicyManager;

class PowerPolicyManagerList {
public:
    Semaphore _policy_table_lock{1, 0, Semaphore::SEM_DEFAULT};
    SimpleVector<PowerPolicyManager*> _power_policies{0, 5};
    void printPolicyManagerList();
};
