// Signals are blocked before anything can start a thread, so that every
// thread of a test (and a daemon frame run inside it) inherits the mask.
#include <gtest/gtest.h>

#include "thread/SignalThread.h"
#include "thread/Thread.h"

int main(int argc, char** argv) {
    SignalThread::block_signals();
    Thread::init_origin_thread();
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
