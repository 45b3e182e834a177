// The startd's job query (31) by step id: 1,000 ids on a table of 1,000
// steps, the parameters decoded, each step looked up and its job encoded,
// and the answer read whole by the client over a socket pair.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "api/common/QueryParms.h"
#include "job/Job.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "startd/QueryJobInboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"

namespace {

constexpr int kSteps = 1000;

// One job per step: index 7 gives job "bench.host.7" holding step "bench.host.7.0" with job key 7.
// The daemon's Starters table gets the step, while the get_ref on each job is never released here.
struct Table {
    Table() : d(new Startd(1)) {
        for (int i = 0; i < kSteps; ++i) {
            Job* j = new Job;
            j->get_ref("bench");
            j->id(string(("bench.host." + std::to_string(i)).c_str()));
            auto* s = new StartdStep;
            s->id(string(("bench.host." + std::to_string(i) + ".0").c_str()));
            s->jobKey(i);
            s->taskcount(1);
            j->addStep(s);
            jobs.push_back(j);
            d->Starters.addEntry(s);
        }
    }
    Startd* d;
    std::vector<Job*> jobs;
};

// Built on the first call and never deleted, so no destructor runs at exit. The benchmark calls it
// ahead of its loop, which keeps the building out of the measured time.
Table& table() {
    static Table* t = new Table;
    return *t;
}

void BM_QueryJobsByStepId(benchmark::State& state) {
    Table& t = table();
    auto* parms = new QueryParms;
    parms->get_ref("bench");
    parms->setFlag(QUERY_STEPID);
    // Must spell the ids exactly as Table does, or the lookups would not find the steps.
    for (int i = 0; i < kSteps; ++i) parms->stepList.insert(string(("bench.host." + std::to_string(i) + ".0").c_str()));
    for (auto _ : state) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            state.SkipWithError("socketpair");
            break;
        }
        // The client sends the parameters and reads the answer whole.
        std::thread client([&, fd = fds[0]] {
            QvStream c(new FileDesc(fd), 30);
            c.encode();
            Element* e = parms;
            c.route(e);
            c.endofrecord(TRUE);
            // The same stream turns round to read, once endofrecord has flushed the request.
            c.decode();
            for (;;) {
                Element* got = nullptr;
                if (!Element::route_decode(c, got) || got == nullptr) break;
                // The type is tested before the discard, since got may not be used after it. The
                // first element that is not a Job ends the answer.
                const bool end = dynamic_cast<Job*>(got) == nullptr;
                Element::discard(got);
                if (end) break;
            }
            c.skiprecord();
        });
        {
            QvStream s(new FileDesc(fds[1]), 30);
            QueryJobInboundTransaction q(s, nullptr);
            // Runs on the benchmark's thread while the client reads on its own, so an answer
            // larger than the socket buffer can drain.
            q.do_command();
            s.endofrecord(TRUE);
        }
        // The client uses parms by reference, so it must finish before the next pass or the
        // release below.
        client.join();
    }
    parms->rel_ref("bench");
    state.counters["steps"] = kSteps;
    (void)t;
}
BENCHMARK(BM_QueryJobsByStepId)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
