#pragma once
// The jobs of steps under checkpoint, in the order of the time their
// checkpoint exceeds its hard time limit (then of step id). A due entry is
// taken off and its step told of the exceeded limit (redline_cpu with
// "CHECKPOINT TIME"), without the step's lock: redline_cpu locks what it
// needs. The queue holds no references; the step's checkpoint timers put
// entries in and take them out.
#include "thread/TimeDelayQueue.h"

class CkptHardLimitQueue : public TimeDelayQueue {
public:
    CkptHardLimitQueue();
    // By ckpt_hard_limit_time, then by step id as strings.
    static int compare(void* a, void* b);

    void set_timestamp(Context*) override {}
    int get_timestamp(Context* job) override;
    int process(Context* job) override;
};

inline int ckptHardDateCompare(void* a, void* b) { return CkptHardLimitQueue::compare(a, b); }
