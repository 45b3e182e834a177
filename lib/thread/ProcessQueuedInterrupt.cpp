/*
 * Holds the process-wide manager pointer and forwards to it, once a check has confirmed that a
 * manager is set.
 */
#include "thread/ProcessQueuedInterrupt.h"

#include <cstdio>
#include <cstdlib>

#include "thread/ProcessMgr.h"

ProcessMgr* ProcessQueuedInterrupt::process_manager = nullptr;

// Not assert(): the check stays in release builds.
void ProcessQueuedInterrupt::assert_manager(const char* file, int line, const char* function) {
    if (process_manager) return;
    fprintf(stderr, "%s:%d: %s: Assertion `process_manager' failed.\n", file, line, function);
    abort();
}

int ProcessQueuedInterrupt::initial_code() {
    // Must come first, because the next line calls through the pointer.
    assert_manager(__FILE__, __LINE__, __PRETTY_FUNCTION__);
    return process_manager->initial_code();
}
