#pragma once
// The jobs of interval-checkpointed steps in the order of their next
// checkpoint (then of step id). A due entry is taken off and, under the
// step's write lock, a checkpoint-and-continue is asked for unless one is
// under way or preemption forbids it. The queue holds no references.
#include "thread/TimeDelayQueue.h"

class CkptIntervalQueue : public TimeDelayQueue {
public:
    CkptIntervalQueue();
    // By ckpt_interval_time, then by step id as strings.
    static int compare(void* a, void* b);

    void set_timestamp(Context*) override {}
    int get_timestamp(Context* job) override;
    int process(Context* job) override;

    // The cluster's checkpoint setting read by process (0 and 1 skip the
    // preemption question).
    static int (*ckptSetting)();
};

inline int ckptIntervalCompare(void* a, void* b) { return CkptIntervalQueue::compare(a, b); }
