#pragma once
// The jobs of running steps in the order of their next checkpoint interval.
// What falls due comes with the step's checkpoint timers: until then an
// entry that falls due is only taken off.
#include "thread/TimeDelayQueue.h"

class CkptIntervalQueue : public TimeDelayQueue {
public:
    CkptIntervalQueue();
    // The entries' order (every entry compares equal for now, so arrival
    // order is kept).
    static int compare(void* a, void* b);
};

inline int ckptIntervalCompare(void* a, void* b) { return CkptIntervalQueue::compare(a, b); }
