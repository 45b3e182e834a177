// The move command stand-in: moves jobs of a fenced schedd to a target
// schedd, one MoveSpoolJobsCmd (156) per job, and prints what came back.
//
//   Quarv_movespool -p port [-h host] [-l address] [-f fenced_host] [-n first_number]
//                   [-j jobs] [-s steps] [-i] [-w seconds]
//
// The results are awaited on a free port of address (default 127.0.0.1),
// which is also where the jobs are sent from. Each job "fenced.N" (N from first_number on) is sent with one executable
// and a job command file (none for -i, an interactive job); the last one is
// flagged as the last job. Prints "job ID answers A B ..." per job, then
// "result ID CODE FLAG MESSAGE" for each result the schedd sent back
// within the wait (default 30 s, until every job has its final result). As
// root with the cluster secret named in the environment it speaks as a
// daemon.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fwork/StreamSecurity.h"
#include "job/Credential.h"
#include "job/Job.h"
#include "job/Step.h"
#include "standins/movespool/MoveSpoolClient.h"
#include "standins/peer/PeerConnection.h"
#include "standins/submit/SubmitClient.h"

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", fenced = "fenced", local = "127.0.0.1";
    int port = -1, first = 1, jobs = 1, steps = 1, wait_s = 30;
    bool interactive = false;
    int c;
    while ((c = getopt(argc, argv, "p:h:l:f:n:j:s:iw:")) != -1) {
        switch (c) {
        case 'p': port = std::atoi(optarg); break;
        case 'h': host = optarg; break;
        case 'l': local = optarg; break;
        case 'f': fenced = optarg; break;
        case 'n': first = std::atoi(optarg); break;
        case 'j': jobs = std::atoi(optarg); break;
        case 's': steps = std::atoi(optarg); break;
        case 'i': interactive = true; break;
        case 'w': wait_s = std::atoi(optarg); break;
        default:
            std::fprintf(stderr, "usage: Quarv_movespool -p port [-h host] [-f fenced] [-n N] [-j jobs] [-s steps] [-i]\n");
            return 2;
        }
    }
    if (port <= 0) {
        std::fprintf(stderr, "Quarv_movespool: no port\n");
        return 2;
    }
    if (getuid() == 0 && std::getenv(StreamSecurity::SecretFileVariable) != nullptr &&
        StreamSecurity::setupDaemon() != 0) {
        std::fprintf(stderr, "Quarv_movespool: the cluster secret cannot be read\n");
        return 1;
    }
    MoveResultListener results(local.c_str());
    if (results.port() < 0) {
        std::fprintf(stderr, "Quarv_movespool: cannot listen for results\n");
        return 1;
    }
    int failed = 0;
    for (int j = 0; j < jobs; ++j) {
        const int n = first + j;
        const std::string id = fenced + "." + std::to_string(n);
        Job* job = new Job();
        job->get_ref(nullptr);
        job->number(n);
        job->scheddHost(string(fenced.c_str()));
        job->id(string(id.c_str()));
        job->name(string("moved"));
        job->queueKey(n);
        job->stepType(interactive ? Job::INTERACTIVE : Job::BATCH);
        job->executableCount(interactive ? 0 : 1);
        job->queued(time(nullptr));
        Credential* cred = new Credential();
        cred->userName(string(currentUserName().c_str()));
        cred->uid(getuid());
        cred->gid(getgid());
        job->credential(*cred);
        for (int i = 0; i < steps; ++i) {
            Step* s = new Step();
            s->id(string((id + "." + std::to_string(i)).c_str()));
            job->addStep(s);
        }
        MoveSpec spec;
        spec.lastJob = j == jobs - 1 ? 1 : 0;
        spec.port = results.port();
        spec.origScheddHost = fenced;
        MoveAnswers a;
        if (auto conn = PeerConnection::tcp(host.c_str(), port, local.c_str(), 60, 5000)) {
            a = MoveSpoolClient::move(*conn, job, spec);
            conn->endOfTransmission();
        }
        job->rel_ref(nullptr);
        std::printf("job %s answers", id.c_str());
        for (int x : a.acks) std::printf(" %d", x);
        std::printf("\n");
        std::fflush(stdout);
        if (a.acks.empty() || a.acks.back() != 1) ++failed;
    }
    // Each job ends with one result flagged 1 (held here) or 0 (refused).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
    int got = 0;
    while (got < jobs) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto r = results.next(static_cast<int>(left.count()));
        if (!r) break;
        ++got;
        std::string text = r->message;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        std::printf("result %s %d %d %s\n", r->jobId.c_str(), r->code, r->flag, text.c_str());
        std::fflush(stdout);
    }
    return failed == 0 && got == jobs ? 0 : 1;
}
