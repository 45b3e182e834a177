// Children are reaped by the process manager on the signal thread: signals
// are blocked before any thread starts.
#include <gtest/gtest.h>

#include "thread/ProcessMgr.h"
#include "thread/ProcessQueuedInterrupt.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"

int main(int argc, char** argv) {
    SignalThread::block_signals();
    Thread::init_origin_thread();
    ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
