// The main of the benchmarks that run daemon code in their own process: the
// framework expects its signals blocked and its origin thread known before
// any daemon object is made.
#include <benchmark/benchmark.h>

#include "bench/BenchHosts.h"

#include "thread/SignalThread.h"
#include "thread/Thread.h"

int main(int argc, char** argv) {
    BenchHosts hosts;
    SignalThread::block_signals();
    Thread::init_origin_thread();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
