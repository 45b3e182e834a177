// The real programs together on one machine: the central manager stand-in,
// the schedd and the startd, each on the cluster's own loopback address.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "standins/submit/SubmitClient.h"
#include "tests/e2e/E2eCluster.h"

namespace {

E2eCluster::Programs programs() {
    return {QV_NEGOTIATOR_PROGRAM, QV_SCHEDD_BIN, QV_STARTD_BIN, QV_STARTER_PROGRAM};
}

// The journal's lines as key=value maps.
std::vector<std::map<std::string, std::string>> journal(const std::string& path) {
    std::vector<std::map<std::string, std::string>> out;
    std::istringstream in(E2eCluster::read(path));
    std::string line;
    while (std::getline(in, line)) {
        std::map<std::string, std::string> m;
        std::istringstream words(line);
        std::string w;
        while (words >> w) {
            auto eq = w.find('=');
            if (eq != std::string::npos) m[w.substr(0, eq)] = w.substr(eq + 1);
        }
        out.push_back(m);
    }
    return out;
}

bool journaled(const std::string& path, const std::string& dir, const std::string& cmd, const std::string& answer) {
    for (auto& m : journal(path))
        if (m["dir"] == dir && m["cmd"] == cmd && (answer.empty() || m["answer"] == answer)) return true;
    return false;
}

// Keeps the directory and shows the logs when a case failed.
struct Cluster {
    E2eCluster c;
    explicit Cluster(int n) : c(n, programs()) {}
    ~Cluster() {
        c.stopAll();
        if (testing::Test::HasFailure()) {
            c.keep();
            ADD_FAILURE() << "kept " << c.root();
        }
    }
};

}  // namespace

// The start-up resync: the stand-in asks the schedd for its jobs (25) and
// lets its queues go again (118); a submitted job reaches the stand-in (7)
// and is ordered onto the machine (3).
TEST(Road, TheDaemonsComeUpResyncAndAJobIsDispatched) {
    Cluster k(71);
    ASSERT_TRUE(k.c.start()) << k.c.why();
    const std::string schedd_log = k.c.log("ScheddLog");
    EXPECT_TRUE(E2eCluster::waitFor(schedd_log, "@@@ SEND_ALL_JOBS from CM")) << E2eCluster::read(schedd_log);
    EXPECT_TRUE(E2eCluster::waitFor(schedd_log, "@@@ EnableNegotiatorQueue"));

    SubmitClient client = SubmitClient::tcp(k.c.scheddPort(), k.c.address());
    SubmitSpec spec;
    spec.executables = {"#!/bin/sh\necho hello from the road\n"};
    SubmitResult r = client.submit(spec);
    ASSERT_TRUE(r.accepted()) << E2eCluster::read(schedd_log);
    for (int i = 0; i < 600 && !journaled(k.c.journal(), "out", "3", ""); ++i) usleep(100000);
    EXPECT_TRUE(journaled(k.c.journal(), "in", "7", "1")) << E2eCluster::read(k.c.journal());
    EXPECT_TRUE(journaled(k.c.journal(), "out", "3", "")) << E2eCluster::read(k.c.journal());
    EXPECT_TRUE(E2eCluster::waitFor(schedd_log, "@@@ JOB_START: Step id " + r.jobId + ".0 received from CM."))
        << E2eCluster::read(schedd_log);
}
