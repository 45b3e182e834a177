// The fan-out tree of a communique, a node's delivery and what the
// originator learns when nodes cannot be reached.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fwork/AllCommands.h"
#include "job/HierJobCmd.h"
#include "job/HierarchicalCommunique.h"

namespace {

// "n" followed by i, appended: "n" + std::to_string(i) looks like an
// overlapping copy to GCC 12 at -O3 (-Wrestrict).
std::string nodeName(int i) {
    std::string name = "n";
    name += std::to_string(i);
    return name;
}

std::vector<std::string> plain(const Vector<string>& v) {
    // Standard strings in a standard vector can be compared as a whole and are printed readably
    // when a check fails.
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i].data());
    return out;
}

TEST(HierarchicalTree, ChildrenTakeEveryFanoutThEntry) {
    struct Case {
        std::vector<std::string> list;
        int k;
        int fanout;
        std::vector<std::string> part;
    };
    // Entry 0 of a list is the node itself, and child k takes the entries k, k + fanout, k + 2 *
    // fanout and so on. With k 1 and fan-out 2 in the six-entry list these are the indexes 1, 3
    // and 5: r2, r4 and r6. A k past the end, such as 3 in a list of three, gives an empty part,
    // and so does k 0.
    const Case cases[] = {
        {{"o", "r2", "r3", "r4", "r5", "r6"}, 1, 2, {"r2", "r4", "r6"}},
        {{"o", "r2", "r3", "r4", "r5", "r6"}, 2, 2, {"r3", "r5"}},
        {{"r2", "r4", "r6"}, 1, 2, {"r4"}},
        {{"r2", "r4", "r6"}, 2, 2, {"r6"}},
        {{"o", "a", "b"}, 3, 3, {}},
        {{"o", "a", "b", "c", "d", "e", "f", "g"}, 1, 3, {"a", "d", "g"}},
        {{"o", "a"}, 0, 2, {}},
    };
    for (const Case& c : cases) {
        Vector<string> list(0, 5);
        for (const std::string& n : c.list) list.insert(string(n.c_str()));
        EXPECT_EQ(plain(HierarchicalCommunique::subtree(list, c.k, c.fanout)), c.part) << c.k << "/" << c.fanout;
    }
}

// Every destination is reached exactly once, a node's direct children come
// first in its list, and the tree is no deeper than it must be.
TEST(HierarchicalTree, EveryDestinationOnceAtTheShallowestDepth) {
    for (int fanout : {1, 2, 3, 5}) {
        for (int n : {1, 2, 7, 40}) {
            Vector<string> root(0, 5);
            root.insert(string("origin"));
            for (int i = 0; i < n; ++i) root.insert(string(nodeName(i).c_str()));
            std::map<std::string, int> seen;
            int deepest = 0;
            // The function calls itself through the captured reference, which a lambda held in an
            // auto variable could not do.
            std::function<void(const Vector<string>&, int)> walk = [&](const Vector<string>& list, int level) {
                // The node's own entry is not one of its children, hence size - 1. A k above this
                // count would give an empty part, which has no first entry to check.
                int children = std::min(fanout, list.size() - 1);
                for (int k = 1; k <= children; ++k) {
                    Vector<string> part = HierarchicalCommunique::subtree(list, k, fanout);
                    ASSERT_GT(part.size(), 0);
                    // The child is the first entry of its own part, so the part can be walked as
                    // that child's list without any change.
                    EXPECT_EQ(part[0], list[k]);
                    ++seen[part[0].data()];
                    deepest = std::max(deepest, level);
                    walk(part, level + 1);
                }
            };
            walk(root, 0);
            // The origin is never counted, since only entries that head a part are; n different
            // names therefore mean that none was left out.
            EXPECT_EQ(seen.size(), static_cast<size_t>(n));
            for (auto& [name, times] : seen) EXPECT_EQ(times, 1) << name;
            // Levels 0..L hold fanout + fanout^2 + ... + fanout^(L+1) nodes.
            int levels = 0;
            // For fan-out 2 and n 7 the widths are 2, 4 and 8 and the reach grows to 2, 6 and 14,
            // so three levels are needed. deepest counts from 0, hence the 1 added below.
            for (long reach = 0, width = 1; reach < n; ++levels) reach += (width *= fanout);
            EXPECT_EQ(deepest + 1, levels) << "fanout " << fanout << " n " << n;
        }
    }
}

// A payload whose delivery the test controls.
class Payload : public HierJobCmd {
public:
    // Has to be set before anything is delivered to the payload: calling an empty std::function
    // throws. The tests that only send leave it empty.
    std::function<void(Semaphore*, int&)> on_deliver;
    std::vector<std::pair<std::string, int>> failures;
    int successes = 0;
    std::string reporter;

    void deliver(Semaphore* sem, int& status, HierarchicalCommunique&) override { on_deliver(sem, status); }
    void reportFailure(QvMachine* from) override {
        // Keeps only whether a machine was passed, as the tests ask no more than that.
        reporter = from ? "machine" : "none";
        for (int i = 0; i < errorMachineCount(); ++i) {
            // The entries are copied during the report, in the order they were recorded, so a test
            // can compare the whole list afterwards.
            string m;
            int code = getErrorMachine(i, m);
            failures.emplace_back(m.data(), code);
        }
    }
    void reportSuccess() override { ++successes; }
};

TEST(HierarchicalDelivery, WhatANodeRecordsForItsOwnDelivery) {
    // Shortened so that the row that never posts ends after 50 ms. The value is static and is put
    // back at the end for the tests that follow.
    HierarchicalCommunique::delivery_timeout_ms = 50;
    Semaphore* late_sem = nullptr;
    struct Case {
        const char* name;
        std::function<void(Semaphore*, int&)> deliver;
        std::vector<int> codes;
    };
    // Only the failure bits of a status are recorded. 3 is 2 + 1 and holds none, so nothing is
    // noted; 17 is 16 + 1 and is noted as 16. A delivery that does not post in time is noted as
    // 64, whatever its status.
    const Case cases[] = {
        {"delivered", [](Semaphore* s, int&) { s->v(); }, {}},
        {"payload status without failure bits", [](Semaphore* s, int& st) { st = 3; s->v(); }, {}},
        {"unable to start", [](Semaphore* s, int& st) { st = 128; s->v(); }, {128}},
        {"terminated step known by its file", [](Semaphore* s, int& st) { st = 17; s->v(); }, {16}},
        {"delivery posted from another thread",
         [](Semaphore* s, int& st) {
             // The thread is joined before deliver returns, so its status is written and posted by
             // then. The case is about a post from another thread, not about a late one.
             std::thread([s, &st] {
                 st = 8;
                 s->v();
             }).join();
         },
         {8}},
        {"never ends in time", [&late_sem](Semaphore* s, int&) { late_sem = s; }, {64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* hc = new HierarchicalCommunique(QV_XactSchedd, QV_XactStartd, 0);
        // The test's own reference keeps hc alive through process(), so that the failure lists can
        // still be read.
        hc->get_ref(nullptr);
        hc->addDestination(string("me"));
        auto* p = new Payload();
        p->on_deliver = c.deliver;
        hc->data(p);
        hc->process();
        std::vector<int> codes;
        for (int i = 0; i < hc->failedCodes().size(); ++i) {
            // The one destination is the node itself, so a failure of its own delivery is filed
            // under that name.
            EXPECT_EQ(hc->failedMachines()[i], "me");
            codes.push_back(hc->failedCodes()[i]);
        }
        EXPECT_EQ(codes, c.codes);
        hc->rel_ref(nullptr);
    }
    // The delivery that was given up ends now; it frees what it held.
    ASSERT_NE(late_sem, nullptr);
    // hc has lost the test's reference by now, yet the semaphore must still exist: the unfinished
    // delivery has to keep alive what it uses until this post.
    late_sem->v();
    HierarchicalCommunique::delivery_timeout_ms = 300000;
}

// A port nothing listens on, on every loopback address.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which lets the system choose a free one. Once the
    // socket is closed nothing listens on that port, and a connection to it is refused at once
    // instead of timing out.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The originator sends only to the root; a root it cannot reach is
// reported, and every other destination as not sent.
TEST(HierarchicalRoot, AnUnreachableRootAndEveryOtherDestinationAreReported) {
    // The port is set for the whole process, not for one communique, so the test ends by setting
    // it back to -1.
    HierarchicalCommunique::daemonPort(QV_XactStartd, closed_port());
    HierarchicalCommunique hc(QV_XactSchedd, QV_XactStartd, 0);
    hc.originator(string("127.0.0.1"));
    hc.fanout(2);
    for (const char* n : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"})
        hc.addDestination(string(n));
    auto* p = new Payload();
    hc.data(p);
    EXPECT_EQ(hc.rootSend(), 0);
    // The first destination is the root and gets 4, the communication error. The four others were
    // to be reached through it and get 32, not sent, in the order they were added.
    const std::vector<std::pair<std::string, int>> expect = {
        {"127.0.0.2", 4}, {"127.0.0.3", 32}, {"127.0.0.4", 32}, {"127.0.0.5", 32}, {"127.0.0.6", 32}};
    EXPECT_EQ(p->failures, expect);
    // The report comes with the machine that could not be reached, not with a null pointer.
    EXPECT_EQ(p->reporter, "machine");
    EXPECT_EQ(p->successes, 0);
    HierarchicalCommunique::daemonPort(QV_XactStartd, -1);
}

// A node that sends on: the children it cannot reach, and below them the
// nodes that were never sent to.
TEST(HierarchicalNode, ForwardRecordsUnreachableChildrenAndTheirParts) {
    HierarchicalCommunique::daemonPort(QV_XactStartd, closed_port());
    HierarchicalCommunique hc(QV_XactSchedd, QV_XactStartd, 0);
    hc.fanout(2);
    for (const char* n : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) hc.addDestination(string(n));
    hc.data(new Payload());
    EXPECT_EQ(hc.children(), 2);
    EXPECT_EQ(hc.forward(), 0);
    std::vector<std::pair<std::string, int>> got;
    for (int i = 0; i < hc.failedMachines().size(); ++i)
        got.emplace_back(hc.failedMachines()[i].data(), hc.failedCodes()[i]);
    // With fan-out 2 the first child takes the indexes 1 and 3, which are .3 and .5, and the
    // second takes index 2, .4. The child that fails gets 4 and the rest of its part 32, and one
    // child's part is listed before the next child.
    const std::vector<std::pair<std::string, int>> expect = {
        {"127.0.0.3", 4}, {"127.0.0.5", 32}, {"127.0.0.4", 4}};
    EXPECT_EQ(got, expect);
    HierarchicalCommunique::daemonPort(QV_XactStartd, -1);
}

TEST(HierarchicalRoot, NoDestinationsIsASuccess) {
    HierarchicalCommunique hc(QV_XactSchedd, QV_XactStartd, 0);
    hc.originator(string("127.0.0.1"));
    auto* p = new Payload();
    hc.data(p);
    // With nobody to send to, rootSend returns 1 and reports the success once; no port is needed
    // for that.
    EXPECT_EQ(hc.rootSend(), 1);
    EXPECT_EQ(p->successes, 1);
    EXPECT_TRUE(p->failures.empty());
}

}  // namespace
