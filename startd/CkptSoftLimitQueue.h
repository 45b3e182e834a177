#pragma once
// The jobs of running steps in the order of their checkpoint soft limit.
// What falls due comes with the step's checkpoint timers: until then an
// entry that falls due is only taken off.
#include "thread/TimeDelayQueue.h"

class CkptSoftLimitQueue : public TimeDelayQueue {
public:
    CkptSoftLimitQueue();
    // The entries' order (every entry compares equal for now, so arrival
    // order is kept).
    static int compare(void* a, void* b);
};

inline int ckptSoftDateCompare(void* a, void* b) { return CkptSoftLimitQueue::compare(a, b); }
