#include "startd/CkptHardLimitQueue.h"

CkptHardLimitQueue::CkptHardLimitQueue() : TimeDelayQueue(ckptHardDateCompare) {}

int CkptHardLimitQueue::compare(void*, void*) { return 0; }
