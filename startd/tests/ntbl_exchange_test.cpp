// The exchange of a parallel step's network tables between its startds,
// over an in-process transport: every queued table is delivered to its
// target step as the receiving transaction hands it on (the sequence check
// for kind tables, the fan-out of a table from the parent, then the step),
// over trees shaped as the hierarchical start order shapes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/PendingStartdTxs.h"
#include "job/HierarchicalCommunique.h"
#include "job/Job.h"
#include "job/QvNetworkUsage.h"
#include "job/QvSwitchTable.h"
#include "fwork/MachineStreamQueue.h"
#include "startd/AlertNTBLSourcesOutboundTransaction.h"
#include "startd/NetworkTableOutboundTransaction.h"
#include "startd/NetworkTableTxQueues.h"
#include "startd/QvSwitchTableList.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace {

// The steps that place() builds share this one id, and the alert test looks for it at the end of
// its recorded events.
const char* kStep = "sched.example.org.7.0";
// Two tasks with two endpoints make four entries per node and table, so a complete table holds 12
// entries for 3 nodes, 64 for 16 and 124 for 31.
constexpr int kTasksPerNode = 2;
constexpr int kEndpoints = 2;

class ExchangeStep;

// One queued table on its way: a copy of the table, as the receiver
// decodes its own.
struct Delivery {
    std::string from, to;
    // Carries the "test" reference that copyOf() took. deliver() gives it back on each of its
    // paths; code that drops a Delivery without delivering it must release the table itself.
    QvSwitchTable* table;
    int seqno;
    // Set on the second copy that deliverAll() makes of a kind table, so that this copy is not
    // copied in its turn and the queue can run empty.
    bool again = false;
};

// Joins the steps of one test. Sending steps append to queue and sent under lock; nodes is filled
// while the tree is built, before anything is sent, and is read without the lock.
struct Transport {
    std::map<std::string, ExchangeStep*> nodes;
    std::deque<Delivery> queue;
    std::mutex lock;
    // Per sender and target, the sequence numbers sent in order.
    std::map<std::pair<std::string, std::string>, std::vector<int>> sent;
    bool duplicate_every_kind = false;
    void deliverAll();
};

// Merges the source into a newly allocated table, so later changes to the sender's table do not
// reach the one on its way. The caller receives one "test" reference.
QvSwitchTable* copyOf(QvSwitchTable* t) {
    QvSwitchTableList tmp;
    QvSwitchTable* c = tmp.allocateTable(t);
    string none;
    c->add(*t, none, nullptr);
    c->get_ref("test");
    return c;
}

// Replaces the parts of the step that would reach outside the process with records in events. The
// exchange itself runs in the inherited code, so the order of the recorded strings shows what that
// code decided.
class ExchangeStep : public StartdStep {
public:
    std::string name;
    int index = 0;
    Transport* net = nullptr;
    std::mutex m;
    std::vector<std::string> events;
    int loads = 0;
    // Off by default because the tree tests count a step's events exactly. Only the test of held
    // copies turns it on.
    bool record_copies = false;
    // Strings are appended in call order under m, so the position of an event can be checked as
    // well as its text.
    void rec(const std::string& e) {
        std::lock_guard<std::mutex> g(m);
        events.push_back(e);
    }

    string localNodeName() override { return string(name.c_str()); }
    int endpointsPerTask() override { return kEndpoints; }
    int startJobRequest() override { return 0; }
    int saveLocalNetworkTables() override { return 1; }
    void rejectJob(int code, const string& msg) override {
        rec("reject(" + std::to_string(code) + "," + msg.data() + ")");
    }
    // The load count is part of the text: a READY let through after two tables would read "ready
    // after 2 loads" and fail the comparison.
    int processStatus() override {
        rec("ready after " + std::to_string(loads) + " loads");
        return 0;
    }
    // The oldest version in the step picks the type: below 220 the table is plain whatever the
    // adapter, otherwise the last argument chooses between IB and IP. deliver() checks sequence
    // numbers for the latter two alone.
    QvSwitchTable* createNewSwitchTable(int total, uint64_t, bool us) override {
        QvSwitchTable* t;
        if (getOldestQVVersion() < 220) t = new QvSwitchTable;
        else if (us) t = QvSwitchTableIB::allocIBSwitchTable();
        else t = QvSwitchTableIP::allocIPSwitchTable();
        t->sizeFor(total);
        return t;
    }
    // This node's tasks: kTasksPerNode per node, kEndpoints entries each.
    bool buildLocalPartialNetworkTables(QvNetworkUsage*, std::vector<QvSwitchTable*>& tables) override {
        // Task ids follow from the node's index, four to a node: index 0 fills 0 to 3 and index 2
        // fills 8 to 11. The ranges do not overlap, so merging the tables of 3 nodes gives 12
        // different entries.
        for (QvSwitchTable* t : tables)
            for (int i = 0; i < kTasksPerNode * kEndpoints; ++i) {
                QvSwitchTableEntry e;
                e.task_id = index * kTasksPerNode * kEndpoints + i;
                e.adapter_window = i;
                t->addEntry(e);
            }
        return true;
    }
    // The text holds the number of entries at the moment of loading, so a table loaded before it
    // was complete shows a smaller number than the test expects. The table and the local list are
    // both told of the load.
    int loadSwitchTable(QvSwitchTable* t, string&) override {
        string tid;
        ++loads;
        rec("load" + std::string(t->id(tid).data()) + " " + std::to_string(t->tasksUpdated()));
        t->isLoaded(true);
        localNetworkTables().markLoaded(t);
        return 0;
    }
    void queueNTBLTx(NetworkTableOutboundTransaction* cmd, StartdMachine* mach) override {
        // Holds the command until the table has been copied. The release at the end may be the
        // last one, so nothing may use cmd after it.
        cmd->get_ref("test");
        // A fresh copy is told by its counters, 0 of 9 retries. The flag comes into it because a
        // further event would upset tests that compare whole event lists.
        if (cmd->retry_count == 0 && cmd->retry_max == 9 && record_copies)
            rec("copy " + std::to_string(cmd->seqno) + " to " + mach->name().data() + ": ack " +
                std::to_string(cmd->ack) + " retry " + std::to_string(cmd->retry_count) + "/" +
                std::to_string(cmd->retry_max) + " notified " + std::to_string(cmd->_target_notification_received) +
                " read error " + std::to_string(cmd->_readError) + " route " + std::to_string(cmd->origin()) + "/" +
                std::to_string(cmd->destination()));
        {
            // The number is noted at the time of queueing and in the same locked section as the
            // queue entry, so sent lists the numbers of a route in the order in which they will be
            // delivered.
            std::lock_guard<std::mutex> g(net->lock);
            net->sent[{name, mach->name().data()}].push_back(cmd->seqno);
            net->queue.push_back({name, mach->name().data(), copyOf(cmd->network_table), cmd->seqno});
        }
        cmd->rel_ref("test");
    }
    void queueStartdTx(QvMachine* mach, OutboundTransAction* t) override {
        t->get_ref("test");
        // The command number is tested first because the cast to the alert type is unchecked.
        // Other transactions are taken and released without leaving an event.
        if (t->getCommand() == NTBLAlertCmd)
            rec("233 to " + std::string(mach->name().data()) + " for " +
                static_cast<AlertNTBLSourcesOutboundTransaction*>(t)->step_id.data());
        t->rel_ref("test");
    }
    // Returns a copy and leaves the events in place, so a second call gives the earlier ones
    // again. A test that wants just the newest one takes back().
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(m);
        return events;
    }
};

// What the receiving transaction does with a table, in its order.
void deliver(Transport& net, Delivery& d) {
    // at() throws for a name that has no step in the tree, so a table sent to a wrong node ends
    // the test instead of being lost.
    ExchangeStep* target = net.nodes.at(d.to);
    const bool kind = std::string(d.table->type_name()) != "QvSwitchTable";
    if (kind) {
        // The number must be marked before the table is used: a second copy then answers 1 and
        // leaves here without being passed on or merged.
        const int rc = target->checkAndMarkSequence(string(d.from.c_str()), d.seqno);
        if (rc == 1) {
            target->rec("duplicate " + std::to_string(d.seqno) + " from " + d.from);
            d.table->rel_ref("test");
            return;
        }
        // Any answer other than 0 or 1 becomes an event. The tree test allows four events per
        // step, so a refused number shows up there even if the loads came out right.
        if (rc != 0) {
            target->rec("sequence check " + std::to_string(rc));
            d.table->rel_ref("test");
            return;
        }
    }
    // The children get the table before this step takes it in. The level test keeps the root out,
    // as it has no parent, and a table from a child does not take this path.
    if (target->level() > 0 && d.from == target->parentNode().data()) target->fanoutNetworkTableToChildren(d.table);
    QvMachine* from = QvMachine::get_machine(d.from.c_str());
    target->receiveHierarchicalNTBL(from, d.table);
    d.table->rel_ref("test");
}

// Runs until the queue is empty, including what the deliveries themselves queue. On return the
// tree is at rest until another step sends.
void Transport::deliverAll() {
    for (;;) {
        Delivery d;
        {
            std::lock_guard<std::mutex> g(lock);
            if (queue.empty()) return;
            d = queue.front();
            queue.pop_front();
            // The second copy goes to the back with the same number, so it arrives after the first
            // has been marked. Plain tables are left single, since deliver() has no check that
            // would drop a repeat of them.
            if (duplicate_every_kind && !d.again && std::string(d.table->type_name()) != "QvSwitchTable")
                queue.push_back({d.from, d.to, copyOf(d.table), d.seqno, true});
        }
        // Called after the lock is given up: a delivery can lead to queueNTBLTx(), which takes the
        // same mutex, and a std::mutex must not be locked twice by one thread.
        deliver(*this, d);
    }
}

// The number of instances decides how many tables the usage brings: 2 instances of context 0 give
// the ids (0,0) and (0,1).
QvNetworkUsage* usage(uint64_t nwid, int instances, int context, QvNetworkUsage::_subsystem sub) {
    auto* u = new QvNetworkUsage;
    u->setNetworkId(nwid);
    u->setInstances(instances);
    u->setContextId(context);
    u->setSubsystem(sub);
    u->setProtocols(string("MPI"));
    return u;
}

class Exchange : public testing::Test {
protected:
    // Must run before the first machine is looked up by name, because tests cast the result of
    // get_machine() to StartdMachine.
    void SetUp() override { QvMachine::setCreateFunction(StartdMachine::createStartdMachine); }
    void TearDown() override {
        // Clearing the list makes a second call harmless, which the case loop needs: it calls this
        // by hand and the framework calls it again at the end. The pointers in order and net.nodes
        // are not cleared here.
        for (Job* j : jobs) j->rel_ref("test");
        jobs.clear();
    }

    // A tree of n steps at the fan-out, each on its own node name; the
    // child lists as the communique's subtree rule gives them.
    void buildTree(int n, int fanout, int version, Job::step_type type, const std::string& prefix) {
        std::vector<std::string> names;
        // Counting from 100 keeps the names at equal length, and the position in this list later
        // serves as the node's index. With prefix "k" the nodes are k100, k101 and k102.
        for (int i = 0; i < n; ++i) names.push_back(prefix + std::to_string(100 + i));
        Vector<string> all(0, 5);
        for (auto& s : names) all.insert(string(s.c_str()));
        place(all, 0, "", fanout, version, type, names);
    }
    void place(const Vector<string>& list, int level, const std::string& parent, int fanout, int version,
               Job::step_type type, const std::vector<std::string>& names) {
        // A job of its own for each node, as separate startds would have. The reference taken here
        // is the one TearDown() gives back.
        auto* j = new Job;
        j->get_ref("test");
        jobs.push_back(j);
        j->stepType(type);
        auto* s = new ExchangeStep;
        s->id(string(kStep));
        j->addStep(s);
        s->name = list[0].data();
        // The index comes from the full list of names. A position in list would not do, since list
        // is just this node's subtree and has the node itself at 0.
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == s->name) s->index = static_cast<int>(i);
        s->net = &net;
        const int tasks = static_cast<int>(names.size()) * kTasksPerNode;
        // A batch step counts one task more than its nodes hold: 7 instead of 6 for 3 nodes. The
        // expected networkTotalTasks() is 12 for either type, so that extra task must not enter
        // the tables.
        s->taskcount(type == Job::INTERACTIVE ? tasks : tasks + 1);
        s->oldestQVVersion(version);
        s->jobKey(77);
        s->level(level);
        s->parentNode(string(parent.c_str()));
        // The first name in list is this node and the rest are below it. With 15 names below and a
        // fan-out of 2 there are 2 children; a list of one name makes a leaf.
        const int below = list.size() - 1;
        const int children = below < fanout ? below : fanout;
        s->children(children);
        s->fanout(fanout);
        s->allChildren(list);
        // One list per child for the tables held back until that child has been heard from. They
        // are addressed from 1, as the children are.
        for (int i = 0; i < children; ++i) s->addChildSaveTables(new QvSwitchTableList);
        s->addNetworkUsage(usage(5, 2, 0, QvNetworkUsage::US));
        s->addNetworkUsage(usage(9, 1, 1, QvNetworkUsage::IP));
        net.nodes[s->name] = s;
        // A node is entered before its subtrees are placed, so order[0] is the root and a parent
        // comes ahead of its children.
        order.push_back(s);
        for (int k = 1; k <= children; ++k)
            place(HierarchicalCommunique::subtree(list, k, fanout), level + 1, s->name, fanout, version, type, names);
    }
    // Each node as the start does it: neighbours, local tables, the
    // starter's READY held, then the local tables enter the exchange.
    void run() {
        // The whole tree is prepared before any table moves. A delivery can reach a node whose own
        // turn in the second loop has not come, and that node needs its sequence marks and tables
        // by then.
        for (ExchangeStep* s : order) {
            s->initSequenceVectors();
            s->buildLocalNetworks();
            s->statusLock();
            s->processReadyStatus(1);
            s->statusUnLock();
        }
        for (ExchangeStep* s : order) {
            s->processLocalNetworkTables();
            // Emptying the queue after each node mixes the cases: nodes late in the order receive
            // tables from neighbours before their own have entered the exchange.
            net.deliverAll();
        }
    }

    Transport net;
    std::vector<ExchangeStep*> order;
    std::vector<Job*> jobs;
};

bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// rfind() with start 0 matches at the beginning of the string alone, so "ready" inside a longer
// text is not counted.
int countPrefix(const std::vector<std::string>& ev, const std::string& p) {
    int n = 0;
    for (auto& e : ev)
        if (e.rfind(p, 0) == 0) ++n;
    return n;
}

TEST_F(Exchange, EveryNodeLoadsEveryTableOnceAndReadyFollowsTheLastLoad) {
    struct Case {
        const char* name;
        int nodes, fanout, version;
        Job::step_type type;
    } cases[] = {
        {"3 nodes, batch", 3, 2, 220, Job::BATCH},
        {"16 nodes fan-out 2, batch", 16, 2, 220, Job::BATCH},
        {"16 nodes fan-out 2, interactive", 16, 2, 220, Job::INTERACTIVE},
        {"16 nodes fan-out 4, oldest 219", 16, 4, 219, Job::BATCH},
        // Full to level 4: the parent's numbers pass (level + fan-out + 1) x tables.
        {"31 nodes fan-out 2", 31, 2, 220, Job::BATCH},
    };
    // Gives the cases different prefixes, x0n, x1n and so on, so no case meets machine names used
    // by another.
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the jobs of the previous case; in the first round there are none. The three
        // containers below are emptied as well because they still refer to the old steps.
        TearDown();
        net.nodes.clear();
        net.sent.clear();
        order.clear();
        buildTree(c.nodes, c.fanout, c.version, c.type, "x" + std::to_string(round++) + "n");
        run();
        const int total = c.nodes * kTasksPerNode * kEndpoints;
        for (ExchangeStep* s : order) {
            SCOPED_TRACE(s->name);
            const std::vector<std::string> ev = s->take();
            // Two US instances of context 0 and one IP table of context 1.
            const std::vector<std::string> loads(ev.begin(), ev.begin() + std::min<size_t>(3, ev.size()));
            std::vector<std::string> want = {"load(0,0) " + std::to_string(total),
                                             "load(0,1) " + std::to_string(total),
                                             "load(1,0) " + std::to_string(total)};
            // Both lists are sorted because the three tables may become complete in any order.
            // That READY comes last is checked separately.
            std::sort(want.begin(), want.end());
            std::vector<std::string> got = loads;
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, want);
            // Exactly three loads and one READY. A duplicate, a refused number or a rejection
            // would be a fifth event, and the assertion also guards the access to ev[3].
            ASSERT_EQ(ev.size(), 4u);
            EXPECT_EQ(ev[3], "ready after 3 loads");
            EXPECT_EQ(s->networkTotalTasks(), total);
        }
        // A complete table merged again (this node's own tables once more) is
        // not loaded again.
        for (ExchangeStep* s : order) s->processLocalNetworkTables();
        net.deliverAll();
        for (ExchangeStep* s : order) EXPECT_EQ(s->loads, 3) << s->name;
        // Per neighbour the numbers run 0, 1, 2, ...; plain tables all carry 0.
        for (auto& [route, seqs] : net.sent) {
            SCOPED_TRACE(route.first + " -> " + route.second);
            // sent was not cleared before the second merge, so anything sent by it must continue
            // the same run of numbers.
            for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], c.version >= 220 ? static_cast<int>(i) : 0);
        }
    }
}

TEST_F(Exchange, ALeafSendsItsSubtreeTableOnceAndKeptTablesGoInKeepingOrder) {
    buildTree(3, 2, 220, Job::BATCH, "k");
    ExchangeStep* root = order[0];
    ExchangeStep* a = order[1];
    ExchangeStep* b = order[2];
    for (ExchangeStep* s : order) {
        s->initSequenceVectors();
        s->buildLocalNetworks();
    }
    // The root's own tables come first: nothing has come from either child,
    // so they are kept for both.
    root->processLocalNetworkTables();
    EXPECT_TRUE(net.queue.empty());
    // Asserted because the lines below use the pointer. The children are numbered from 1 here.
    ASSERT_NE(root->childSaveTables(1), nullptr);
    EXPECT_EQ(root->childSaveTables(1)->size(), 3);
    EXPECT_EQ(root->childSaveTables(2)->size(), 3);
    // Leaf a: its three subtree tables go to the root once each.
    a->processLocalNetworkTables();
    ASSERT_EQ(net.queue.size(), 3u);
    for (auto& d : net.queue) EXPECT_EQ(d.to, root->name);
    // Merging its own table again sends nothing more to the parent.
    a->processLocalNetworkTables();
    EXPECT_EQ(net.queue.size(), 3u);
    // The root takes the first: a turns ready and gets the kept tables in
    // keeping order, then the table itself is kept for b.
    Delivery first = net.queue.front();
    // Taken from the queue by hand so that the state after a single delivery can be seen;
    // deliverAll() would run on to the end.
    net.queue.pop_front();
    deliver(net, first);
    std::vector<std::string> to_a;
    for (auto& d : net.queue) {
        string tid;
        // The queue still holds the other two tables on their way to the root, so the target name
        // has to be compared.
        if (d.to == a->name) to_a.push_back(d.table->id(tid).data());
    }
    // Compared without sorting, since the order itself is what is tested.
    EXPECT_EQ(to_a, (std::vector<std::string>{"(0,0)", "(0,1)", "(1,0)"}));
    EXPECT_TRUE(root->childSaveTables(1)->isChildReady());
    EXPECT_FALSE(root->childSaveTables(2)->isChildReady());
    b->processLocalNetworkTables();
    net.deliverAll();
    for (ExchangeStep* s : order) EXPECT_EQ(s->loads, 3) << s->name;
    // Three numbers in spite of two merges: the second call used up none.
    const std::vector<int> leaf_to_root = net.sent[{a->name, root->name}];
    EXPECT_EQ(leaf_to_root, (std::vector<int>{0, 1, 2}));
}

TEST_F(Exchange, TheSameTableTwiceFromOneNeighbourIsTakenOnce) {
    // Seven nodes at fan-out 2 make three levels, so the middle nodes get repeats both from their
    // parent and from their children.
    buildTree(7, 2, 220, Job::BATCH, "d");
    net.duplicate_every_kind = true;
    run();
    for (ExchangeStep* s : order) {
        SCOPED_TRACE(s->name);
        EXPECT_EQ(s->loads, 3);
        const auto ev = s->take();
        EXPECT_EQ(countPrefix(ev, "ready"), 1);
        EXPECT_EQ(countPrefix(ev, "reject"), 0);
        // Shows that repeats really reached this node; without it the test would also pass if none
        // had been made.
        EXPECT_GT(countPrefix(ev, "duplicate"), 0);
    }
}

TEST_F(Exchange, SequenceMarksAndTheirBounds) {
    buildTree(3, 2, 220, Job::BATCH, "q");
    ExchangeStep* root = order[0];
    ExchangeStep* leaf = order[1];
    for (ExchangeStep* s : order) s->initSequenceVectors();
    // Three tables; level 0 and 1 at fan-out 2: 2 x ((level + 1) x 2 + 1) x 3 + 1.
    EXPECT_EQ(root->sequenceMarksSize(), 19);
    EXPECT_EQ(leaf->sequenceMarksSize(), 31);
    // The root's neighbours are its two children, the leaf's just its parent.
    EXPECT_EQ(root->hierarchyNeighbors().size(), 2);
    EXPECT_EQ(leaf->hierarchyNeighbors().size(), 1);
    const string a(leaf->name.c_str());
    EXPECT_EQ(root->checkAndMarkSequence(a, 4), 0);
    EXPECT_EQ(root->checkAndMarkSequence(a, 4), 1);
    EXPECT_EQ(root->checkAndMarkSequence(string("stranger"), 0), -2);
    {
        LogCapture log(D_ALWAYS);
        // A size of 19 covers the numbers 0 to 18, so 18 is the last one accepted and 19 the first
        // refused.
        EXPECT_EQ(root->checkAndMarkSequence(a, 18), 0);
        EXPECT_EQ(root->checkAndMarkSequence(a, 19), -3);
        EXPECT_EQ(root->checkAndMarkSequence(a, -1), -3);
        EXPECT_TRUE(has(log.text(), "outside 0 to 18"));
    }
    // Taking the mark away makes 4 count as new again, as the 0 from the next check shows.
    EXPECT_EQ(root->markSequence(a, 4, false), 1);
    EXPECT_EQ(root->checkAndMarkSequence(a, 4), 0);
    EXPECT_EQ(root->markSequence(a, 99, true), -3);
    EXPECT_EQ(root->markSequence(string("stranger"), 1, true), -2);
    // The counter for sending is separate from the marks for receiving: it starts at 0 although 4
    // and 18 are marked, and each call moves it on by one.
    EXPECT_EQ(root->getSequence(a), 0);
    EXPECT_EQ(root->getSequence(a), 1);
    EXPECT_EQ(root->getSequence(string("stranger")), -1);
    // A node alone has no neighbours: every check answers -1.
    ExchangeStep* alone = new ExchangeStep;
    auto* j = new Job;
    j->get_ref("test");
    jobs.push_back(j);
    j->addStep(alone);
    alone->level(0);
    alone->initSequenceVectors();
    // Differs from the -2 for a stranger, which needs a list of neighbours in which the name was
    // not found.
    EXPECT_EQ(alone->checkAndMarkSequence(a, 0), -1);
    EXPECT_EQ(alone->markSequence(a, 0, true), -1);
}

TEST_F(Exchange, AlertGoesOnlyToChildrenAbove219) {
    buildTree(4, 3, 220, Job::BATCH, "al");
    ExchangeStep* root = order[0];
    // The child's machine decides, not the step: the tree was built with 220 as its oldest
    // version, yet the child at 219 is passed over.
    Machine::get_machine(order[1]->name.c_str())->setVersion(219);
    Machine::get_machine(order[2]->name.c_str())->setVersion(220);
    Machine::get_machine(order[3]->name.c_str())->setVersion(238);
    root->alertNTBLsources();
    EXPECT_EQ(root->take(), (std::vector<std::string>{"233 to " + order[2]->name + " for " + kStep,
                                                       "233 to " + order[3]->name + " for " + kStep}));
}

// The held copies for a target that does not know the step yet.
TEST_F(Exchange, HeldCopiesGoOutWhenTheTargetTurnsReady) {
    buildTree(3, 2, 220, Job::BATCH, "h");
    ExchangeStep* root = order[0];
    root->record_copies = true;
    root->initSequenceVectors();
    root->buildLocalNetworks();
    auto* late = static_cast<StartdMachine*>(Machine::get_machine(order[1]->name.c_str()));
    auto* early = static_cast<StartdMachine*>(Machine::get_machine(order[2]->name.c_str()));
    QvSwitchTable* t0 = root->localNetworkTables().getSwitchTable(0);
    QvSwitchTable* t1 = root->localNetworkTables().getSwitchTable(1);
    // Counted before any transaction exists, so that the end of the test can show that nothing
    // kept a reference.
    const int t0_refs = t0->display_ref();
    const int job_refs = root->job()->display_ref();

    auto* f0 = new NetworkTableOutboundTransaction(t0, root, 4);
    auto* f1 = new NetworkTableOutboundTransaction(t1, root, 5);
    f0->get_ref("test");
    f1->get_ref("test");
    // Values left over from a failed send. The copies must not inherit them: the expected text has
    // ack 0, retry 0/9 and read error 0.
    f0->ack = -1;
    f0->retry_count = 3;
    f0->_readError = true;
    f0->_target_notification_received = true;
    // Two failures before the alert: both copies are held, none sent.
    root->reTryNTBLtx(f0, late);
    root->reTryNTBLtx(f1, late);
    EXPECT_TRUE(net.queue.empty());
    PendingStartdTxs* p = root->pendingTarget(late);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->txCount(), 2);
    EXPECT_FALSE(p->targetReady());
    // Each copy holds the table and the step of its own.
    EXPECT_EQ(t0->display_ref(), t0_refs + 2);
    // Four transactions are alive here, f0, f1 and a copy of each, and each holds the step's job
    // once. t0 gains two, from f0 and its copy.
    EXPECT_EQ(root->job()->display_ref(), job_refs + 4);
    // The originals go before the target turns ready, so the copies have to last on references of
    // their own.
    f0->rel_ref("test");
    f1->rel_ref("test");

    root->markTargetReady(late);
    ASSERT_EQ(net.queue.size(), 2u);
    EXPECT_EQ(net.queue[0].seqno, 4);
    EXPECT_EQ(net.queue[1].seqno, 5);
    EXPECT_EQ(root->take(), (std::vector<std::string>{"copy 4 to " + order[1]->name + ": ack 0 retry 0/9 notified 1 "
                                                                                      "read error 0 route 4/4",
                                                       "copy 5 to " + order[1]->name + ": ack 0 retry 0/9 notified 1 "
                                                                                      "read error 0 route 4/4"}));
    EXPECT_EQ(p->txCount(), 0);
    // Marked again: nothing more.
    root->markTargetReady(late);
    EXPECT_EQ(net.queue.size(), 2u);

    // The alert first: a ready entry with an empty list, and a later
    // failure's copy goes at once, marked as after the notification.
    root->markTargetReady(early);
    PendingStartdTxs* q = root->pendingTarget(early);
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(q->targetReady());
    EXPECT_EQ(q->txCount(), 0);
    auto* f2 = new NetworkTableOutboundTransaction(t0, root, 7);
    f2->get_ref("test");
    root->reTryNTBLtx(f2, early);
    f2->rel_ref("test");
    EXPECT_EQ(net.queue.size(), 3u);
    EXPECT_EQ(net.queue.back().seqno, 7);
    // The two earlier copies are still among the events, so the last one is compared.
    EXPECT_EQ(root->take().back(), "copy 7 to " + order[2]->name + ": ack 0 retry 0/9 notified 1 read error 0 route 4/4");
    // This test never delivers, so the references that came with the queued tables have to be
    // given back here.
    for (auto& d : net.queue) d.table->rel_ref("test");
    net.queue.clear();
    EXPECT_EQ(t0->display_ref(), t0_refs);
    EXPECT_EQ(root->job()->display_ref(), job_refs);
}

TEST_F(Exchange, QueuesObjectsAreMadeOnceUnderRacesAndReleasedWhole) {
    buildTree(3, 2, 220, Job::BATCH, "r");
    ExchangeStep* root = order[0];
    root->initSequenceVectors();
    root->buildLocalNetworks();
    QvSwitchTable* t0 = root->localNetworkTables().getSwitchTable(0);
    QvSwitchTable* t1 = root->localNetworkTables().getSwitchTable(1);
    auto* target = static_cast<StartdMachine*>(Machine::get_machine(order[1]->name.c_str()));
    const int machine_refs = target->display_ref();
    // Each thread writes to its own index, so the results need no lock, and they are read after
    // the joins.
    std::vector<NetworkTableTxQueues*> got(8, nullptr);
    std::vector<MachineStreamQueue*> queues(8, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            got[i] = root->getNTBLQueueList(t0);
            queues[i] = got[i]->getQueue(target);
        });
    for (auto& t : threads) t.join();
    for (int i = 1; i < 8; ++i) {
        EXPECT_EQ(got[i], got[0]);
        EXPECT_EQ(queues[i], queues[0]);
    }
    EXPECT_EQ(root->ntblQueueListCount(), 1);
    // One for the step's list and one per caller.
    EXPECT_EQ(got[0]->display_ref(), 9);
    EXPECT_EQ(got[0]->queueCount(), 1);
    // Eight calls for one target add a single reference to the machine, that of the one queue
    // made.
    EXPECT_EQ(target->display_ref(), machine_refs + 1);
    // Another table has queues of its own.
    NetworkTableTxQueues* other = root->getNTBLQueueList(t1);
    EXPECT_NE(other, got[0]);
    EXPECT_EQ(root->ntblQueueListCount(), 2);
    // The step's list keeps the object: the count of 2 does not depend on this reference.
    other->rel_ref("test");
    for (int i = 0; i < 8; ++i) {
        reinterpret_cast<MachineQueue*>(queues[i])->rel_ref("test");
        got[i]->rel_ref("test");
    }
    {
        LogCapture log(D_REFCOUNT);
        // After the eight callers have let go, the list holds the last reference, so clearing it
        // takes the count from 1 to 0. The log line names t0 by its ids 5, 0 and 0.
        root->clearNTBLQueueLists();
        EXPECT_TRUE(has(log.text(), "-REF(NetworkTableTxQueues): count decremented to 0 for (Network Id = 5, Context Id "
                                 "= 0, Table Id = 0), in void StartdStep::clearNTBLQueueLists()."));
    }
    EXPECT_EQ(root->ntblQueueListCount(), 0);
    EXPECT_EQ(target->display_ref(), machine_refs);
}

TEST(ExchangeDeath, AQueuesCountBelowZeroAborts) {
    // This style runs the test program anew for the child process instead of continuing from a
    // plain fork, which matters in a program that starts threads.
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    // The block runs in a child process, so the abort does not end the test run. The empty pattern
    // accepts whatever the child writes to its error output.
    EXPECT_DEATH(
        {
            auto* q = new NetworkTableTxQueues(1, 2, 3);
            q->get_ref("t");
            q->rel_ref("t");
            // Deleted at 0; a fresh one released without a reference.
            auto* r = new NetworkTableTxQueues(1, 2, 3);
            r->rel_ref("t");
        },
        "");
}

}  // namespace
