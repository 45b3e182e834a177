// Children are reaped by the process manager on the signal thread: signals
// are blocked before any thread starts.
#include <gtest/gtest.h>

#include "thread/ProcessMgr.h"
#include "thread/ProcessQueuedInterrupt.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"

// The startd makes the process's environment its own copy for good (its
// starters inherit it); a test process that configures one startd after
// another and edits its environment in between leaves the earlier copies
// behind, which is no leak of the daemon's.
extern "C" const char* __lsan_default_suppressions() { return "leak:Startd::buildEnviron\n"; }

int main(int argc, char** argv) {
    SignalThread::block_signals();
    Thread::init_origin_thread();
    ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
