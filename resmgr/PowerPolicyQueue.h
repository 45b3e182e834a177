#pragma once
// Pending start and end times of the power policies, ordered by PowerPolicyStartTimeCompare; filled in with the power work.

class PowerPolicyQueue {
public:
    PowerPolicyQueue() = default;
    static int PowerPolicyStartTimeCompare(void* a, void* b);
};
