// Signals are blocked before anything can start a thread, so that every
// thread of the test inherits the mask and the signal thread receives them.
// The test process and the daemons it starts share one cluster secret, and
// the test's peers speak as daemons do.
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
    char dir[] = "/tmp/negotiator-secret-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string secret = std::string(dir) + "/secret";
    if (ClusterSecret::create(secret.c_str()) != 0) return 1;
    setenv(StreamSecurity::SecretFileVariable, secret.c_str(), 1);
    if (StreamSecurity::setupDaemon() != 0) return 1;
    int rc = RUN_ALL_TESTS();
    StreamSecurity::reset();
    unlink(secret.c_str());
    rmdir(dir);
    return rc;
}
