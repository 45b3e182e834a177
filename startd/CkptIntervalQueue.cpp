#include "startd/CkptIntervalQueue.h"

CkptIntervalQueue::CkptIntervalQueue() : TimeDelayQueue(ckptIntervalCompare) {}

int CkptIntervalQueue::compare(void*, void*) { return 0; }
