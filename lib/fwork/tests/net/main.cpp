// Signals are blocked before anything can start a thread, so that every
// thread of the test inherits the mask and the signal thread receives them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fwork/StreamSecurity.h"
#include "security/ClusterSecret.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"

int main(int argc, char** argv) {
    SignalThread::block_signals();
    Thread::init_origin_thread();
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The programs the tests start share one cluster secret; a test that
    // sends to them as a daemon sets the layer up itself.
    char dir[] = "/tmp/fwork-net-secret-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string secret = std::string(dir) + "/secret";
    if (ClusterSecret::create(secret.c_str()) != 0) return 1;
    setenv(StreamSecurity::SecretFileVariable, secret.c_str(), 1);
    int rc = RUN_ALL_TESTS();
    unlink(secret.c_str());
    rmdir(dir);
    return rc;
}
