#pragma once
// The power policy timer queue: entries in due-time order (the shorter
// window first on a tie). A due entry starts a PowerPolicyThread that
// suspends or wakes the policy's nodes, and queues the entry that follows
// (a start queues its window's end, an end the next start). The queue owns
// the entries it holds: what is left at its end is deleted.
#include "resmgr/PowerPolicyObject.h"
#include "thread/TimeDelayQueue.h"

class PowerPolicyQueue : public TimeDelayQueueOf<PowerPolicyObject> {
public:
    PowerPolicyQueue();
    ~PowerPolicyQueue() override;
    static int PowerPolicyStartTimeCompare(void* a, void* b);
    void set_timestamp(PowerPolicyObject*) override {}
    int get_timestamp(PowerPolicyObject* el) override;
    int process(PowerPolicyObject* el) override;
};

// The thread of one due entry: para1 the manager (the thread's reference),
// para2 a heap int holding the phase (freed here).
void PowerPolicyThread(void* para1, void* para2);
// A scan callback that logs one entry.
void printqueue(PowerPolicyObject* el, void* param1, void* param2);
