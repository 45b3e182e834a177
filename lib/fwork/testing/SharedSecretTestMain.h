#pragma once
// The main of test programs whose process and the daemons it starts share one
// cluster secret, so that the test's peers speak as daemons do. Signals are
// blocked before anything can start a thread, so that every thread of the
// test inherits the mask and the signal thread receives them.
//
//   int main(int argc, char** argv) { return runTestsWithSharedSecret(argc, argv, "peer"); }
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "fwork/StreamSecurity.h"
#include "security/ClusterSecret.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"

inline int runTestsWithSharedSecret(int argc, char** argv, const char* tag) {
    SignalThread::block_signals();
    Thread::init_origin_thread();
    testing::InitGoogleTest(&argc, argv);
    std::string dir = std::string("/tmp/") + tag + "-secret-XXXXXX";
    if (!mkdtemp(dir.data())) return 1;
    std::string secret = dir + "/secret";
    if (ClusterSecret::create(secret.c_str()) != 0) return 1;
    setenv(StreamSecurity::SecretFileVariable, secret.c_str(), 1);
    if (StreamSecurity::setupDaemon() != 0) return 1;
    int rc = RUN_ALL_TESTS();
    StreamSecurity::reset();
    unlink(secret.c_str());
    rmdir(dir.c_str());
    return rc;
}
