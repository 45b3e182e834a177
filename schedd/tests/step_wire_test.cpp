// What the schedd's step adds to the framework step's attributes, by route word.
#include <gtest/gtest.h>

#include <string>

#include "Fixtures.h"
#include "job/Node.h"
#include "job/tests/MemoryWire.h"
#include "schedd/RkStep.h"

using modeltest::ints;

namespace {

// The bytes of s.encode on that route (the record ended).
std::string encodeBytes(Step& s, RouteFlag_t route) {
    // The route is fixed when the wire is made, so a step has to be encoded on a fresh wire for
    // each route under test.
    modeltest::MemoryWire w(route);
    EXPECT_TRUE(s.encode(*w.out));
    w.reader();
    return std::string(w.d.dptr, static_cast<size_t>(w.d.dsize));
}

// What the record holds beyond the framework step's own bytes.
std::string extra(RkStep& rk, Step& plain, RouteFlag_t route) {
    // Both steps are encoded on the same route, so whatever differs comes from the step class and
    // not from the route.
    const std::string a = encodeBytes(rk, route);
    const std::string b = encodeBytes(plain, route);
    // Skip the record mark, which holds the length.
    EXPECT_GE(a.size(), b.size());
    // With 60 bytes in a and 40 in b, bytes 4 to 39 must agree and bytes 40 to 59 are returned.
    // This relies on the schedd's step writing its additions after the framework step's
    // attributes, never among them.
    EXPECT_EQ(a.substr(4, b.size() - 4), b.substr(4));
    return a.substr(b.size());
}

// Two steps built by the same calls, one of each class, so that extra can subtract one encoding
// from the other. Any setup added for one of them must be done to the other as well, or the common
// bytes stop matching. The exception is addCluster, which touches only rk because plain has no
// such list.
struct Pair {
    RkStep* rk = new RkStep();
    Step* plain = new Step();
    Pair(bool scaleAcross, int nodes) {
        // The cast gives both entries the type Step*, which the braced list needs to deduce one
        // element type.
        for (Step* s : {static_cast<Step*>(rk), plain}) {
            s->get_ref("test");
            s->id("host.1.0");
            if (scaleAcross) s->getStepVars().flags(StepVars::STEPVARS_FLAG_SCALE_ACROSS);
            // Node 0: two machines used once and twice, 3 tasks per machine;
            // node 1: one machine once, 1 task.
            for (int n = 0; n < nodes; ++n) {
                Node* node = new Node();
                node->setInitiatorCount(n == 0 ? 3 : 1);
                const char* names[] = {n == 0 ? "wire-a" : "wire-c", "wire-b"};
                // The use count is m + 1, so node 0 gives 3 * 1 + 3 * 2 = 9 tasks and node 1 gives
                // 1 * 1 = 1. Two nodes thus make 3 machines and 10 tasks, the numbers the tail
                // check expects.
                for (int m = 0; m < (n == 0 ? 2 : 1); ++m) {
                    UiLink<QvMachine>* l = nullptr;
                    node->addMachine(*QvMachine::get_machine(names[m]), l)->count(m + 1);
                }
                s->addNode(node);
            }
        }
    }
    ~Pair() {
        rk->rel_ref("test");
        plain->rel_ref("test");
    }
    void addCluster(const char* name, bool jobMap) {
        QvMCluster* c = new QvMCluster(name);
        c->get_ref("test");
        RkClusterAttribute* a = new RkClusterAttribute();
        a->get_ref("test");
        // The presence of this status is what separates a cluster with a job map from one without;
        // its contents are left as constructed.
        if (jobMap) a->clusterJobMap(new Status());
        RkStep::ClusterCursor cur = nullptr;
        rk->makeStepClusters().insert_first(*c, a, cur);
        // The test's own references are held across the insertion and dropped only after it.
        a->rel_ref("test");
        c->rel_ref("test");
    }
};

const RouteFlag_t routes[] = {RkStep::SpoolRoute, RkStep::CmAllJobsRoute, RkStep::JobQueryRoute, 0x27000000, 0};

// compare cuts the range at the end of s, so a string shorter than the prefix is simply unequal.
bool startsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

TEST(RkStepWire, AnOrdinaryStepAddsNothingOnAnyRoute) {
    Pair p(false, 1);
    for (RouteFlag_t r : routes) {
        SCOPED_TRACE(r);
        EXPECT_EQ(extra(*p.rk, *p.plain, r), "");
    }
    // Clusters alone do not make the spool carry them.
    p.addCluster("mc-one", true);
    EXPECT_EQ(extra(*p.rk, *p.plain, RkStep::SpoolRoute), "");
}

TEST(RkStepWire, ClustersWithoutJobMapsGoToTheSpoolOnly) {
    // The scale-across flag is set here, unlike in the test above, and that is what lets the spool
    // carry the clusters.
    Pair p(true, 1);
    p.addCluster("mc-one", false);
    for (RouteFlag_t r : routes) {
        SCOPED_TRACE(r);
        const std::string x = extra(*p.rk, *p.plain, r);
        if (r == RkStep::SpoolRoute)
            EXPECT_TRUE(startsWith(x, ints({QV_VarStepClusters})));
        else
            EXPECT_EQ(x, "");
    }
}

TEST(RkStepWire, JobMapsBringTheClusterListAndPerRouteTails) {
    // With no nodes the counts are left out even on the route that otherwise carries them, while
    // the cluster list is still written.
    struct Case {
        int nodes;
        RouteFlag_t route;
        std::string tail;  // the last bytes, empty: none checked
        bool hasAttributes;
        bool hasCounts;
    } cases[] = {
        {0, RkStep::CmAllJobsRoute, "", false, false},
        {2, RkStep::CmAllJobsRoute, ints({QV_VarStepAssignedNodes, QV_IntegerType, 3, QV_VarStepAssignedTasks,
                                          QV_IntegerType, 3 * 1 + 3 * 2 + 1 * 1}),
         false, true},
        {2, RkStep::JobQueryRoute, "", true, false},
        {2, 0x27000000, "", false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.nodes << " nodes, route " << k.route);
        Pair p(true, k.nodes);
        p.addCluster("mc-one", true);
        p.addCluster("mc-two", false);
        const std::string x = extra(*p.rk, *p.plain, k.route);
        // This route gets nothing even with the flag, nodes and a job map present, so the list
        // checks below do not apply.
        if (k.route == 0x27000000) {
            EXPECT_EQ(x, "");
            continue;
        }
        ASSERT_TRUE(startsWith(x, ints({QV_VarStepScaleAcrossClusterList})));
        EXPECT_EQ(x.find(ints({QV_VarStepAssignedNodes})) != std::string::npos, k.hasCounts);
        EXPECT_EQ(x.find(ints({QV_VarStepScaleAcrossClusterAttributes})) != std::string::npos, k.hasAttributes);
        if (!k.tail.empty()) {
            ASSERT_GE(x.size(), k.tail.size());
            EXPECT_EQ(x.substr(x.size() - k.tail.size()), k.tail);
        }
        // Only the cluster with a job map is listed.
        EXPECT_NE(x.find("mc-one"), std::string::npos);
        EXPECT_EQ(x.find("mc-two"), std::string::npos);
    }
}

TEST(RkStepState, MachineStateFromStepState) {
    struct Case {
        Step::state_code step;
        Status::state_code machine;
    } cases[] = {
        {Step::STATE_PENDING, Status::STATE_PENDING},
        {Step::STATE_STARTING, Status::STATE_READY},
        {Step::STATE_RUNNING, Status::STATE_RUNNING},
        {Step::STATE_REJECT_PENDING, Status::STATE_RUNNING},
        {Step::STATE_MIGRATE_TERMINATING, Status::STATE_RUNNING},
        {Step::STATE_COMPLETED, Status::STATE_COMPLETED},
        {Step::STATE_REMOVED, Status::STATE_REMOVED},
        {Step::STATE_PREEMPTED, Status::STATE_PREEMPTED},
        {Step::STATE_RESUME_PENDING, Status::STATE_PREEMPTED},
        {Step::STATE_MIGRATE_PAUSED, Status::STATE_MIGRATE_PAUSED},
    };
    // One step serves the whole table, so each result must follow from the state just inserted and
    // not from the one before. Several step states share a machine state: a step pending
    // rejection, for instance, still has running machines.
    RkStep s;
    for (const Case& k : cases) {
        s.insertState(k.step);
        EXPECT_EQ(s.establishMachineState(), k.machine) << k.step;
    }
}
