#include "startd/CkptSoftLimitQueue.h"

CkptSoftLimitQueue::CkptSoftLimitQueue() : TimeDelayQueue(ckptSoftDateCompare) {}

int CkptSoftLimitQueue::compare(void*, void*) { return 0; }
