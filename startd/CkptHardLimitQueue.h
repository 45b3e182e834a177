#pragma once
// The jobs of running steps in the order of their checkpoint hard limit.
// What falls due comes with the step's checkpoint timers: until then an
// entry that falls due is only taken off.
#include "thread/TimeDelayQueue.h"

class CkptHardLimitQueue : public TimeDelayQueue {
public:
    CkptHardLimitQueue();
    // The entries' order (every entry compares equal for now, so arrival
    // order is kept).
    static int compare(void* a, void* b);
};

inline int ckptHardDateCompare(void* a, void* b) { return CkptHardLimitQueue::compare(a, b); }
