// The test thread is the process's first framework thread, so that lock
// holders and routing know it.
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
