// A step on a real startd to its last status at the test schedd's status
// port: the starter stand-in's READY, RUNNING and COMPLETED, the barriers
// (16) on the schedd's stream port, and a step the START expression refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "RoadNode.h"
#include "job/DispatchUsage.h"

using namespace roadtest;

namespace {

constexpr time_t Dispatched = 1700000200;

struct SentStatus {
    std::string step;
    int oldest_version = 0;
    Status::state_code state = Status::STATE_IDLE;
    std::vector<std::string> messages;
    // The status's start time and its dispatch usage's events (name, time).
    time_t start_time = 0;
    std::vector<std::pair<std::string, time_t>> events;
};

// The step id, the state and the messages of a 63 as the startd sends it to
// a schedd at version 238 (the route word is checked here).
std::optional<SentStatus> statusOf(const Received& got) {
    if (got.route != 0x4200003Fu) return std::nullopt;
    BodyReader b = got.reader();
    SentStatus out;
    out.step = b.readString();
    b.readInt();
    // The step's oldest version picks the status's form: from 220 on the
    // fast path, below it the status object.
    const int version = b.readInt();
    out.oldest_version = version;
    b.readInt();
    Status fast;
    Element* object = nullptr;
    const bool ok = version >= 220 ? b.read([&](QvStream& s) { return fast.routeFastPath(s) != 0; })
                                   : b.read([&](QvStream& s) { return Element::route_decode(s, object) != 0; });
    Status* st = version >= 220 ? &fast : dynamic_cast<Status*>(object);
    if (ok && st != nullptr) {
        out.state = st->state();
        int cursor = 0;
        for (const string* m = st->firstMessage(cursor); m != nullptr; m = st->nextMessage(cursor))
            out.messages.emplace_back(m->data());
        out.start_time = st->startTime();
        if (DispatchUsage* du = st->dispatchUsage())
            for (int i = 0; i < du->eventCount(); ++i) out.events.emplace_back(du->event(i)->name().data(), du->event(i)->time());
    }
    Element::discard(object);
    if (!ok || st == nullptr) return std::nullopt;
    return out;
}

// Every 63 that arrives within ms of the last one.
std::vector<SentStatus> statuses(Peer& p, int first_ms, int more_ms = 1500) {
    std::vector<SentStatus> all;
    for (int ms = first_ms;; ms = more_ms) {
        auto got = p.next(JobStatusCmd, ms);
        if (!got) return all;
        auto st = statusOf(*got);
        EXPECT_TRUE(st) << "a 63 that does not decode";
        if (st) all.push_back(*st);
        if (st && (st->state == Status::STATE_COMPLETED || st->state == Status::STATE_REJECTED)) more_ms = 1500;
    }
}

}  // namespace

TEST(RoadStatus, TheStartersStatusesReachTheScheddAndTheBarrierSwitchesAddTheir16) {
    // QV_BARRIER's form and the tree: 16 at the start (network_table), or
    // beside a COMPLETED that goes straight to the schedd (complete_status;
    // a top node with a child: its READY and RUNNING go up the tree, which
    // has no cycle yet, and do not reach the schedd); a top node without
    // children sends every status straight, before any barrier.
    using S = Status;
    struct Case {
        const char* barrier;
        bool child;
        std::vector<S::state_code> statuses;
        bool at_start;
        bool beside_completed;
    } cases[] = {
        {nullptr, false, {S::STATE_READY, S::STATE_RUNNING, S::STATE_COMPLETED}, false, false},
        {"network_table", false, {S::STATE_READY, S::STATE_RUNNING, S::STATE_COMPLETED}, true, false},
        {"complete_status", false, {S::STATE_READY, S::STATE_RUNNING, S::STATE_COMPLETED}, false, false},
        {"complete_status", true, {S::STATE_COMPLETED}, false, true},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.barrier ? k.barrier : "no barrier") + (k.child ? " with a child" : ""));
        // The starters inherit the script from the startd's environment.
        const std::string script = "/tmp/road-status-script-" + std::to_string(getpid()) + "-" + std::to_string(n);
        std::ofstream(script) << "status READY 50\nstatus RUNNING 50\ntasks_ended 50\nstatus COMPLETED 50\nexit 0 50\n";
        std::vector<std::string> env{"QV_STARTER_SCRIPT=" + script};
        if (k.barrier) env.push_back(std::string("QV_BARRIER=") + k.barrier);
        Road r("", env);
        ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
        Peer child;
        if (k.child) {
            ASSERT_EQ(r.node.port, child.listenTcp("127.0.0.33", r.node.port));
            child.on(HierarchicalMessageCmd, [](Exchange& x) { x.answer(1); });
        }
        const std::string id = "schedd32.40." + std::to_string(n++);
        std::vector<std::string> tree{"node31"};
        if (k.child) tree.push_back("node33");
        TestStep t(id, tree, 238, Dispatched);
        auto* order = new ScheddJobStartOrder(t.step, 0);
        order->get_ref("test");
        const time_t before = time(nullptr);
        EXPECT_EQ(1, r.send(order, tree));
        std::vector<SentStatus> got = statuses(r.schedd, 30000);
        const time_t after = time(nullptr);
        std::vector<S::state_code> seen;
        for (const SentStatus& s : got) {
            EXPECT_EQ(id, s.step);
            seen.push_back(s.state);
        }
        EXPECT_EQ(seen, k.statuses) << r.log();
        // The last status carries the dispatch's "started" event, taken
        // when the step started (the step's start time, where one is sent),
        // and the step's last event, named after its final state.
        if (!got.empty()) {
            const SentStatus& last = got.back();
            ASSERT_EQ(last.events.size(), 2u) << r.log();
            EXPECT_EQ(last.events[0].first, "started");
            EXPECT_GE(last.events[0].second, before);
            EXPECT_LE(last.events[0].second, after);
            EXPECT_EQ(last.events[1].first, "completed");
            EXPECT_GE(last.events[1].second, last.events[0].second);
            EXPECT_LE(last.events[1].second, after);
            if (last.start_time != 0) {
                EXPECT_EQ(last.events[0].second, last.start_time);
            }
        }
        // The step left the node: its files are in the terminated
        // directory and its working directory is gone.
        const std::string terminated = r.exec + "/terminated/job_status." + id;
        for (int i = 0; i < 400 && !fs::exists(terminated); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(fs::exists(terminated)) << r.log();
        EXPECT_FALSE(fs::exists(r.statusFile(id)));
        for (int i = 0; i < 400 && fs::exists(r.exec + "/" + id); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(fs::exists(r.exec + "/" + id));
        // The barriers: the step id, from the startd to the schedd.
        std::vector<std::string> barriers;
        while (auto b = r.schedd.next(BarrierCmd, 1500)) {
            EXPECT_EQ(0x42000010u, b->route);
            BodyReader body = b->reader();
            barriers.push_back(body.readString());
            EXPECT_TRUE(body.atEnd());
        }
        const size_t expected = (k.at_start ? 1u : 0u) + (k.beside_completed ? 1u : 0u);
        EXPECT_EQ(expected, barriers.size()) << r.log();
        for (const std::string& b : barriers) EXPECT_EQ(id, b);
        const std::string log = r.log();
        EXPECT_EQ(k.at_start, log.find("BARRIER: Step " + id +
                                       " is waiting for other nodes before processing local network table.\n") !=
                                  std::string::npos);
        EXPECT_EQ(k.beside_completed,
                  log.find("BARRIER: This node is ready to send COMPLETED status for Step " + id + ".\n") !=
                      std::string::npos);
        order->rel_ref("test");
        fs::remove(script);
    }
}

TEST(RoadStatus, AStartExpressionThatIsFalseOrFailsRejectsTheStep) {
    // F is false; an unknown name cannot be evaluated.
    int n = 0;
    for (const char* start : {"F", "no_such_attribute > 1"}) {
        SCOPED_TRACE(start);
        Road r(std::string("START = ") + start + "\n");
        ASSERT_TRUE(r.started) << StartdNode::read(r.node.root + "/stderr");
        const std::string id = "schedd32.41." + std::to_string(n++);
        TestStep t(id, {"node31"}, 238, Dispatched);
        auto* order = new ScheddJobStartOrder(t.step, 0);
        order->get_ref("test");
        EXPECT_EQ(1, r.send(order, {"node31"}));
        std::vector<SentStatus> got = statuses(r.schedd, 30000);
        ASSERT_EQ(1u, got.size()) << r.log();
        EXPECT_EQ(id, got[0].step);
        EXPECT_EQ(Status::STATE_REJECTED, got[0].state) << r.log();
        // No starter connected: the version is the node's own.
        EXPECT_EQ(238, got[0].oldest_version);
        ASSERT_FALSE(got[0].messages.empty());
        EXPECT_EQ("node31: Startd can't eval START expression or is false.", got[0].messages.back());
        EXPECT_TRUE(r.logHas("Job step " + id + " is being rejected for the following reason:\n"));
        // No starter ran, the step left the node.
        EXPECT_EQ(std::string::npos, r.log().find("JOB_START: Step " + id + ": Starting."));
        const std::string terminated = r.exec + "/terminated/job_status." + id;
        for (int i = 0; i < 400 && !fs::exists(terminated); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(fs::exists(terminated)) << r.log();
        EXPECT_FALSE(fs::exists(r.statusFile(id)));
        order->rel_ref("test");
    }
}
