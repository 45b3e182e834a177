// A tree of 16 real startds when a node fails under a parallel step: an
// interior node killed after the start, one that refuses the step, and one
// restarted while its status cycle is open.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "StartdTree.h"

using namespace treetest;

namespace {

constexpr time_t Dispatched = 1700000800;

// READY and RUNNING seconds apart, then the step runs on until the test ends.
const char* const Script = "status READY 3000\nstatus RUNNING 3000\ntasks_ended 600000\n";

// The step's lists at the schedd.
std::vector<SentList> listsOf(const StartdTree& t, const std::string& id) {
    std::vector<SentList> out;
    for (const SentList& l : t.lists(HierarchicalStatusCmd))
        if (l.step == id) out.push_back(l);
    return out;
}

// The machines the schedd holds in state s for the step.
std::set<std::string> holds(const StartdTree& t, const std::string& id, Status::state_code s) {
    std::set<std::string> out;
    for (const SentList& l : listsOf(t, id))
        for (const SentList::Entry& e : l.list)
            if (e.state == s) out.insert(e.machine);
    return out;
}

bool waitHolds(const StartdTree& t, const std::string& id, Status::state_code s, const std::set<std::string>& want,
               int seconds = 120) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::set<std::string> got = holds(t, id, s);
        if (std::includes(got.begin(), got.end(), want.begin(), want.end())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The list sent by `from` whose entries are in state s, if any.
std::optional<SentList> listFrom(const StartdTree& t, const std::string& id, const std::string& from,
                                 Status::state_code s) {
    for (const SentList& l : listsOf(t, id))
        if (l.from == from && !l.list.empty() && l.list[0].state == s) return l;
    return std::nullopt;
}

std::set<std::string> asSet(const std::vector<std::string>& v) { return std::set<std::string>(v.begin(), v.end()); }

TEST(Tree16Faults, ADeadInteriorNodesChildrenSendToTheScheddAndTheRootsTimerSendsItsPart) {
    for (int fanout : {2, 4}) {
        SCOPED_TRACE("fan-out " + std::to_string(fanout));
        StartdTree::Options o;
        o.script = Script;
        o.config = "PENDING_TX_WAIT = 2\n";
        StartdTree tree(o);
        ASSERT_TRUE(tree.started);
        const std::string id = "schedd186.80." + std::to_string(fanout);
        TreeStep t(id, tree.names, tree.schedd_name, Dispatched);
        const std::map<std::string, Place> places = placesOf(tree.names, tree.schedd_name, fanout);
        ASSERT_EQ(1, tree.start(t, fanout, tree.names)) << tree.logs();
        for (int i = 0; i < 16; ++i) ASSERT_TRUE(tree.starterLogHas(i, "88: found 1, level ")) << tree.log(i);
        // The first level-1 node dies before any status.
        const std::string dead = tree.names[1];
        tree.kill(1);
        const Place& gone = places.at(dead);
        std::set<std::string> live = asSet(tree.names);
        live.erase(dead);
        ASSERT_TRUE(waitHolds(tree, id, Status::STATE_READY, live)) << tree.logs();
        // Each child of the dead node sent its own part of the tree to the schedd.
        for (int k = 1; k <= gone.children; ++k) {
            const std::string child = gone.all[static_cast<size_t>(k)];
            SCOPED_TRACE(child);
            std::optional<SentList> l = listFrom(tree, id, child, Status::STATE_READY);
            ASSERT_TRUE(l) << tree.log(tree.index(child));
            std::set<std::string> names;
            for (const SentList::Entry& e : l->list) names.insert(e.machine);
            EXPECT_EQ(asSet(places.at(child).all), names);
            const std::string log = tree.log(tree.index(child));
            EXPECT_NE(std::string::npos,
                      log.find("H_STATUS_SEND: Could not connect to startd(" + dead +
                               ") Status will be sent to schedd(schedd186)\n"))
                << log;
            EXPECT_NE(std::string::npos, log.find("H_STATUS_FAIL")) << log;
        }
        // The root waited for the dead child, then sent what it had.
        EXPECT_TRUE(tree.logHas(0, "Wakeup in 2 seconds to check hierarchical status for step (" + id + ")\n"));
        std::optional<SentList> root = listFrom(tree, id, tree.names[0], Status::STATE_READY);
        ASSERT_TRUE(root) << tree.log(0);
        std::set<std::string> expect = asSet(places.at(tree.names[0]).all);
        for (const std::string& m : gone.all) expect.erase(m);
        std::set<std::string> names;
        for (const SentList::Entry& e : root->list) names.insert(e.machine);
        EXPECT_EQ(expect, names);
        EXPECT_FALSE(holds(tree, id, Status::STATE_READY).count(dead));
    }
}

TEST(Tree16Faults, AParentThatRefusedTheStepPassesItsChildrensListsUpOrAnswersThemMinusOne) {
    // The refusing node keeps the terminated step for its children's
    // termination: with time to wait it takes their lists and sends them up
    // with its REJECTED. With a short wait its timer sends the REJECTED to
    // the schedd and the step leaves before the children's lists come: it
    // answers them -1 and they send to the schedd.
    struct Case {
        int fanout;
        bool keeps;
    } cases[] = {{2, true}, {4, true}, {2, false}, {4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("fan-out " + std::to_string(c.fanout) + (c.keeps ? ", the step kept" : ", the step gone"));
        StartdTree::Options o;
        o.script = "status READY 6000\nstatus RUNNING 3000\ntasks_ended 600000\n";
        // The first level-1 node refuses every step.
        o.prepare = [&c](int i, StartdNode& n) {
            n.config_text += i != 1 ? "PENDING_TX_WAIT = 60\n" : c.keeps ? "START = F\nPENDING_TX_WAIT = 60\n"
                                                                          : "START = F\nPENDING_TX_WAIT = 2\n";
        };
        StartdTree tree(o);
        ASSERT_TRUE(tree.started);
        const std::string id = "schedd186.81." + std::to_string(c.fanout) + (c.keeps ? "1" : "0");
        TreeStep t(id, tree.names, tree.schedd_name, Dispatched);
        const std::map<std::string, Place> places = placesOf(tree.names, tree.schedd_name, c.fanout);
        ASSERT_EQ(1, tree.start(t, c.fanout, tree.names)) << tree.logs();
        const std::string refuser = tree.names[1];
        ASSERT_TRUE(tree.logHas(1, "Job step " + id + " is being rejected for the following reason:\n"))
            << tree.log(1);
        const Place& p = places.at(refuser);
        std::set<std::string> below(p.all.begin() + 1, p.all.end());
        ASSERT_TRUE(waitHolds(tree, id, Status::STATE_READY, below)) << tree.logs();
        if (c.keeps) {
            // One list from the root: every machine, the refusing one REJECTED.
            std::set<std::string> others = asSet(tree.names);
            others.erase(refuser);
            ASSERT_TRUE(waitHolds(tree, id, Status::STATE_READY, others)) << tree.logs();
            ASSERT_TRUE(waitHolds(tree, id, Status::STATE_REJECTED, {refuser})) << tree.logs();
            std::vector<SentList> lists = listsOf(tree, id);
            ASSERT_EQ(1u, lists.size());
            EXPECT_EQ(tree.names[0], lists[0].from);
            EXPECT_EQ(16u, lists[0].list.size());
            continue;
        }
        for (int k = 1; k <= p.children; ++k) {
            const std::string child = p.all[static_cast<size_t>(k)];
            SCOPED_TRACE(child);
            const std::string log = tree.log(tree.index(child));
            EXPECT_NE(std::string::npos, log.find("H_STATUS_SEND: Startd(" + refuser + ") does not recognize step(" +
                                                  id + ") Status will be sent to schedd(schedd186) instead\n"))
                << log;
            std::optional<SentList> l = listFrom(tree, id, child, Status::STATE_READY);
            ASSERT_TRUE(l) << log;
            std::set<std::string> names;
            for (const SentList::Entry& e : l->list) names.insert(e.machine);
            EXPECT_EQ(asSet(places.at(child).all), names);
        }
        // The refusing node's own REJECTED went to the schedd by its timer, and
        // nothing of it up the tree.
        std::optional<SentList> own = listFrom(tree, id, refuser, Status::STATE_REJECTED);
        ASSERT_TRUE(own) << tree.log(1);
        EXPECT_EQ(1u, own->list.size());
        for (const SentList& l : listsOf(tree, id)) {
            if (l.from == refuser) continue;
            EXPECT_FALSE(l.names(refuser)) << l.from;
        }
        EXPECT_TRUE(tree.logHas(1, "H_STATUS_SEND: Status update to schedd (schedd186).\n")) << tree.log(1);
    }
}

TEST(Tree16Faults, AnInteriorNodeRestartedWhileItsCycleIsOpenAsksItsPartAgain) {
    for (int fanout : {2, 4}) {
        SCOPED_TRACE("fan-out " + std::to_string(fanout));
        const std::map<std::string, Place> places = placesOf(
            [] {
                std::vector<std::string> v;
                for (int i = 0; i < 16; ++i) v.push_back(numbered("node", 170 + i));
                return v;
            }(),
            "schedd186", fanout);
        const Place& x = places.at("node171");
        // The interior node's first child is late with its READY.
        const std::string late = x.all[1];
        StartdTree::Options o;
        o.script = Script;
        o.config = "PENDING_TX_WAIT = 60\n";
        o.prepare = [&](int i, StartdNode& n) {
            if (numbered("node", 170 + i) != late) return;
            const std::string script = n.root + "/late-script";
            std::ofstream(script) << "status READY 15000\nstatus RUNNING 3000\ntasks_ended 600000\n";
            for (std::string& e : n.extra_env)
                if (e.rfind("QV_STARTER_SCRIPT=", 0) == 0) e = "QV_STARTER_SCRIPT=" + script;
        };
        StartdTree tree(o);
        ASSERT_TRUE(tree.started);
        const std::string id = "schedd186.82." + std::to_string(fanout);
        TreeStep t(id, tree.names, tree.schedd_name, Dispatched);
        ASSERT_EQ(1, tree.start(t, fanout, tree.names)) << tree.logs();
        // Its own READY and every other child's list are in: the cycle is open.
        ASSERT_TRUE(tree.logHas(1, "The local Status::STATE_READY will be sent using Hierarchical Communication.\n"))
            << tree.log(1);
        for (int k = 2; k <= x.children; ++k)
            ASSERT_TRUE(tree.logHas(1, "H_STATUS_RECEIVE: Valid status(READY) was received from machine(" +
                                           x.all[static_cast<size_t>(k)] + ") for step(" + id + ")."))
                << tree.log(1);
        ASSERT_EQ(std::string::npos, tree.log(1).find("H_STATUS_SEND: Status update to parent Startd at ("))
            << tree.log(1);
        tree.kill(1);
        ASSERT_TRUE(tree.restart(1)) << tree.log(1);
        // The rebuilt step asks its part of the tree again: the verify (55)
        // goes out from it with the daemon's own fan-out, so each node below
        // it logs one, its direct children from it.
        for (size_t k = 1; k < x.all.size(); ++k) {
            const std::string below = x.all[k];
            const std::string from = static_cast<int>(k) <= std::min(2, x.children) ? "node171" : "";
            EXPECT_TRUE(tree.logHas(tree.index(below), "H_JOBCMD: Received transaction VerifyJobCmd from " + from +
                                                            (from.empty() ? "" : " for step " + id + ".\n")))
                << tree.log(tree.index(below));
        }
        // The node's whole part reaches the schedd, and the node lives on.
        std::set<std::string> part(x.all.begin(), x.all.end());
        auto held = [&] {
            std::set<std::string> got;
            for (const SentList& l : listsOf(tree, id))
                for (const SentList::Entry& e : l.list)
                    if (e.state == Status::STATE_READY || e.state == Status::STATE_RUNNING) got.insert(e.machine);
            return std::includes(got.begin(), got.end(), part.begin(), part.end());
        };
        for (int k = 0; k < 1200 && !held(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(held()) << tree.logs();
        int st = 0;
        EXPECT_EQ(0, waitpid(tree.nodes[1]->pid, &st, WNOHANG)) << tree.log(1);
    }
}

TEST(Tree16Faults, AVerifyWhoseFailureListNamesAChildLetsItsParentsCycleCompleteWithoutIt) {
    StartdTree::Options o;
    o.script = Script;
    o.config = "PENDING_TX_WAIT = 60\n";
    StartdTree tree(o);
    ASSERT_TRUE(tree.started);
    const int fanout = 2;
    const std::string id = "schedd186.83.0";
    TreeStep t(id, tree.names, tree.schedd_name, Dispatched);
    const std::map<std::string, Place> places = placesOf(tree.names, tree.schedd_name, fanout);
    // A leaf below a level-1 node.
    std::string leaf;
    for (const std::string& n : tree.names)
        if (places.at(n).children == 0 && places.at(n).level >= 2) {
            leaf = n;
            break;
        }
    ASSERT_FALSE(leaf.empty());
    const std::string parent = places.at(leaf).parent;
    ASSERT_EQ(1, tree.start(t, fanout, tree.names)) << tree.logs();
    auto rootLists = [&](size_t size) {
        size_t n = 0;
        for (const SentList& l : listsOf(tree, id))
            if (l.from == tree.names[0] && l.list.size() == size && l.list[0].state == Status::STATE_RUNNING) ++n;
        return n;
    };
    ASSERT_TRUE(waitHolds(tree, id, Status::STATE_RUNNING, asSet(tree.names))) << tree.logs();
    ASSERT_EQ(1u, rootLists(16));
    // The schedd could not reach the leaf: the verify goes to the others and
    // names it as failed.
    std::vector<std::string> others;
    for (const std::string& n : tree.names)
        if (n != leaf) others.push_back(n);
    const size_t before = listsOf(tree, id).size();
    EXPECT_EQ(1, tree.command(t, VerifyJobCmd, fanout, others, {leaf})) << tree.logs();
    EXPECT_TRUE(tree.logHas(tree.index(parent), "H_Failed_Child: The child node (" + leaf +
                                                    ") would not update status.\n"))
        << tree.log(tree.index(parent));
    // The parent's part goes up without the leaf, and every other machine
    // reaches the schedd: in the root's one list, or, on a loaded machine, in
    // the parts that the nodes' timers send on when a child stays silent.
    auto sinceVerify = [&] {
        std::vector<SentList> got = listsOf(tree, id);
        got.erase(got.begin(), got.begin() + static_cast<long>(std::min(before, got.size())));
        return got;
    };
    const std::set<std::string> expected = asSet(others);
    const bool up = [&] {
        for (int k = 0; k < 1200; ++k) {
            std::set<std::string> named;
            for (const SentList& l : sinceVerify())
                for (const auto& e : l.list) named.insert(e.machine);
            if (std::includes(named.begin(), named.end(), expected.begin(), expected.end())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }();
    ASSERT_TRUE(up) << tree.logs();
    for (const SentList& l : sinceVerify()) EXPECT_FALSE(l.names(leaf));
}

}  // namespace
