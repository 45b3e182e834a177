#pragma once
// The three time-ordered queues of the jobs of running steps, by checkpoint
// soft limit, hard limit and interval. What falls due comes with the step's
// checkpoint timers: an entry that falls due here is only taken off.
#include "thread/TimeDelayQueue.h"

int ckptSoftDateCompare(void* a, void* b);
int ckptHardDateCompare(void* a, void* b);
int ckptIntervalCompare(void* a, void* b);

class CkptSoftLimitQueue : public TimeDelayQueue {
public:
    CkptSoftLimitQueue() : TimeDelayQueue(ckptSoftDateCompare) {}
};

class CkptHardLimitQueue : public TimeDelayQueue {
public:
    CkptHardLimitQueue() : TimeDelayQueue(ckptHardDateCompare) {}
};

class CkptIntervalQueue : public TimeDelayQueue {
public:
    CkptIntervalQueue() : TimeDelayQueue(ckptIntervalCompare) {}
};
