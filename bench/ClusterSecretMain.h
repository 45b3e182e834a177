#pragma once
// A benchmark program's main that holds a cluster secret of its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fwork/StreamSecurity.h"
#include "security/ClusterSecret.h"
#include "thread/SignalThread.h"
#include "thread/Thread.h"

namespace qvbench {

// A benchmark program's main: the process holds a cluster secret of its own
// (a temporary file, removed at the end) as the daemons' peers do, then runs
// the benchmarks. tmpl is mkdtemp's template.
inline int runWithClusterSecret(int argc, char** argv, char* tmpl) {
    SignalThread::block_signals();
    Thread::init_origin_thread();
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) return 1;
    const std::string secret = std::string(dir) + "/secret";
    if (ClusterSecret::create(secret.c_str()) != 0) return 1;
    setenv(StreamSecurity::SecretFileVariable, secret.c_str(), 1);
    if (StreamSecurity::setupDaemon() != 0) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    StreamSecurity::reset();
    std::remove(secret.c_str());
    rmdir(dir);
    return 0;
}

}  // namespace qvbench
