#include "startd/CkptTimerQueues.h"

// The times the entries are ordered by come with the checkpoint timers;
// until then every entry compares equal and keeps its arrival order.
int ckptSoftDateCompare(void*, void*) { return 0; }
int ckptHardDateCompare(void*, void*) { return 0; }
int ckptIntervalCompare(void*, void*) { return 0; }
