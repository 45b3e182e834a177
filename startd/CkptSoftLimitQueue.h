#pragma once
// The jobs of steps under checkpoint, in the order of the time their
// checkpoint exceeds its soft time limit (then of step id). A due entry is
// taken off and its step told of the exceeded limit (redline_cpu with
// "CHECKPOINT TIME"), without the step's lock: redline_cpu locks what it
// needs. The queue holds no references; the step's checkpoint timers put
// entries in and take them out.
#include "thread/TimeDelayQueue.h"

class CkptSoftLimitQueue : public TimeDelayQueue {
public:
    CkptSoftLimitQueue();
    // By ckpt_soft_limit_time, then by step id as strings.
    static int compare(void* a, void* b);

    void set_timestamp(Context*) override {}
    int get_timestamp(Context* job) override;
    int process(Context* job) override;
};

inline int ckptSoftDateCompare(void* a, void* b) { return CkptSoftLimitQueue::compare(a, b); }
