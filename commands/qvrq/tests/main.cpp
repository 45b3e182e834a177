// The listings' tests run as the process's first framework thread, in UTC
// and the C locale so that every date is fixed, with the built catalog.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "thread/SignalThread.h"
#include "thread/Thread.h"
#include "util/Catalog.h"

int main(int argc, char** argv) {
    setenv("TZ", "UTC", 1);
    setenv("LANG", "C", 1);
    tzset();
    SignalThread::block_signals();
    Thread::init_origin_thread();
    Catalog::open();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
