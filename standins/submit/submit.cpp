// The submit stand-in: sends jobs to a schedd and prints what came back.
//
//   qvsubmit (-u path | -p port [-h host]) [-n jobs] [-s steps] [-x executables]
//            [-i] [-U user] [-L] [-o owner] [-Q flags [-A user]]
//            [-N nodes [-T tasks-per-node]] [-b accounting-bits]
//
// Prints "job ID acks A B" per job. -L submits until killed (or -n jobs
// were tried) and prints "acked ID" once a job is acknowledged twice. When
// the connection breaks after a job went out, the schedd is asked whether it
// holds the job: "job ID acks A submitted" or "... not submitted" (with -L:
// "submitted ID", "not submitted ID"). -U runs as that user (the
// process must start as root); -o names another owner; -Q queries instead,
// naming user -A, and prints "query N jobs". As root with the cluster
// secret named in the environment it speaks as a daemon.
// -N makes each step parallel: one node that asks for that many machines,
// with -T tasks on each (default 1). -b gives the steps' accounting bits,
// as the submit side takes them from the cluster's ACCT setting (1: on, so
// the schedd keeps a history record of each step).
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fwork/StreamSecurity.h"
#include "standins/submit/SubmitClient.h"

int main(int argc, char** argv) {
    std::string path, user, host = "127.0.0.1";
    int port = -1, jobs = 1, executables = 1;
    bool loop = false, bounded = false;
    int queryFlags = 0;
    std::string asUser;
    SubmitSpec spec;
    int c;
    while ((c = getopt(argc, argv, "u:p:h:n:s:x:iU:Lo:Q:A:N:T:b:")) != -1) {
        switch (c) {
        case 'u': path = optarg; break;
        case 'p': port = std::atoi(optarg); break;
        case 'h': host = optarg; break;
        case 'n':
            jobs = std::atoi(optarg);
            bounded = true;
            break;
        case 's': spec.steps = std::atoi(optarg); break;
        case 'x': executables = std::atoi(optarg); break;
        case 'i': spec.interactive = true; break;
        case 'U': user = optarg; break;
        case 'L': loop = true; break;
        case 'o': spec.owner = optarg; break;
        case 'Q': queryFlags = std::atoi(optarg); break;
        case 'A': asUser = optarg; break;
        case 'N': spec.nodes = std::atoi(optarg); break;
        case 'T': spec.tasksPerNode = std::atoi(optarg); break;
        case 'b': spec.acctingBits = std::atoi(optarg); break;
        default:
            std::fprintf(stderr, "usage: qvsubmit (-u path | -p port) [-n jobs] [-s steps] [-x n] [-i] [-U user] [-L] "
                                 "[-N nodes [-T tasks]] [-b bits]\n");
            return 2;
        }
    }
    if (spec.nodes < 0 || spec.tasksPerNode < 1) {
        std::fprintf(stderr, "qvsubmit: the node count must be 0 or more and the tasks per node 1 or more\n");
        return 2;
    }
    if (!user.empty()) {
        passwd entry{}, *pw = nullptr;
        std::vector<char> text(16384);
        if (getpwnam_r(user.c_str(), &entry, text.data(), text.size(), &pw) != 0 || pw == nullptr || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) {
            std::fprintf(stderr, "qvsubmit: cannot run as %s\n", user.c_str());
            return 1;
        }
    }
    // Run as root on a node that holds the cluster secret, it speaks as the
    // node's own programs do, so it reaches a schedd over TCP.
    if (getuid() == 0 && std::getenv(StreamSecurity::SecretFileVariable) != nullptr &&
        StreamSecurity::setupDaemon() != 0) {
        std::fprintf(stderr, "qvsubmit: the cluster secret cannot be read\n");
        return 1;
    }
    spec.executables.assign(static_cast<size_t>(executables), "#!/bin/sh\nexit 0\n");
    SubmitClient client = path.empty() ? SubmitClient::tcp(port, host) : SubmitClient::unixPath(path);
    if (queryFlags) {
        auto jobsFound = client.query(queryFlags, {}, {}, {}, asUser);
        if (!jobsFound) {
            std::printf("query failed\n");
            return 1;
        }
        std::printf("query %zu jobs\n", jobsFound->size());
        return 0;
    }
    for (int i = 0; (loop && !bounded) || i < jobs; ++i) {
        SubmitResult r = client.submit(spec);
        const char* truth = !r.asked ? nullptr : r.inQueue ? "submitted" : "not submitted";
        if (loop) {
            if (r.accepted()) std::printf("acked %s\n", r.jobId.c_str());
            else if (truth) std::printf("%s %s\n", truth, r.jobId.c_str());
            // A schedd that is down is waited for, not hammered.
            else if (r.number < 0) usleep(50000);
        } else {
            std::printf("job %s acks", r.jobId.c_str());
            for (int a : r.acks) std::printf(" %d", a);
            if (truth) std::printf(" %s", truth);
            std::printf("\n");
        }
        std::fflush(stdout);
    }
    return 0;
}
