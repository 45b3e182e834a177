#pragma once
// One entry of the power policy timer queue: a policy, when the entry falls
// due, and what happens then. The entry holds a counted reference on the
// policy.
#include <ctime>

#include "util/RefCount.h"

class PowerPolicyManager;

enum PowerPolicyPhase {
    POWER_POLICY_START = 0,
    POWER_POLICY_END = 1,
    POWER_POLICY_LAST_START = 2,
    POWER_POLICY_LAST_END = 3,
};

class PowerPolicyObject : public RefCount {
public:
    PowerPolicyObject(PowerPolicyManager* pm, time_t st_time, int phase);
    ~PowerPolicyObject() override;
    PowerPolicyObject(const PowerPolicyObject&) = delete;
    PowerPolicyObject& operator=(const PowerPolicyObject&) = delete;

    time_t getPowerManagementStartTime() const { return power_management_start_time; }
    int getPowerManagementDuration() const;
    int getPowerManagementPhase() const { return power_management_phase; }
    void set_start_time(time_t t) { power_management_start_time = t; }
    PowerPolicyManager* PowerManager() const { return power_mgm; }

    PowerPolicyManager* power_mgm;
    time_t power_management_start_time;
    int power_management_phase;
};
