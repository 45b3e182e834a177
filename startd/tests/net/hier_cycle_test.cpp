// The status and accounting cycles of a step's part of a tree of startds,
// with peers playing the schedd and the parent startd: when a set goes up,
// where it goes, what it holds, the answers of each end, and the lists that
// children send (158 and 160) taken in over a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

#include "fwork/AllCommands.h"
#include "fwork/ConnectionStream.h"
#include "fwork/HostResolver.h"
#include "fwork/MachineQueue.h"
#include "job/DispatchUsage.h"
#include "job/StatusFile.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "startd/HierarchicalAcctUpdateInboundTransaction.h"
#include "startd/HierarchicalStatusOutboundTransaction.h"
#include "startd/HierarchicalStatusUpdateInboundTransaction.h"
#include "startd/PendingTxTimer.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Builds one node of a tree of startds inside the test process and drives a step's status and
// accounting cycles. HeldHierStep makes the job and the step, tree() places it, and local() or a
// child's list written into a Pair moves a cycle on. A complete set leaves through the machines'
// queues to Peers at the schedd's and the parent's address, where read158 decodes it. Cycle
// updates made by the tests take the step's HStatusLock, and settled() waits for the job's
// references to drain before the step is let go.
bool has(const std::string& text, const std::string& bit) { return text.find(bit) != std::string::npos; }

// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of zero. It runs in the caller's thread about every 2 ms, and must take whatever lock its data
// needs.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

constexpr const char* Local = "node60";
constexpr const char* Schedd = "schedd61";
constexpr const char* ScheddAddress = "127.0.0.61";
constexpr const char* Parent = "parent62";
constexpr const char* ParentAddress = "127.0.0.62";
constexpr const char* Kid1 = "kid63";
constexpr const char* Kid2 = "kid64";
constexpr const char* Kid3 = "kid65";
// The dispatch time HeldHierStep gives its step. A child's list with another time is refused
// unless the step is migrating; the list with time 0 is accepted below.
constexpr time_t Dispatch = 1700000500;

// A step with the real tree bodies; the barrier notice is only recorded.
class HierStep : public StartdStep {
public:
    std::atomic<int> barriers{0};
    std::atomic<int> cleanups{0};
    void queueBarrier(QvMachine*) override { ++barriers; }
    // Clean-ups are counted and not carried out, so a test can see that a sender's end asked for
    // one without a directory being touched.
    void cleanup_dir(unsigned) override { ++cleanups; }
};

// Keeps a job with one step alive through the reference named "test". That reference is the 1 that
// settled() waits for; open cycles, senders and the Starters table add their own on top.
struct HeldHierStep {
    explicit HeldHierStep(const char* id) {
        job = new Job;
        job->get_ref("test");
        step = new HierStep;
        step->id(string(id));
        step->dispatched(Dispatch);
        step->oldestQVVersion(238);
        // As the step's initialization does.
        step->pendingTxTimer()->stepToBeMonitored(step->id());
        job->addStep(step);
        job->scheddHost(string(Schedd));
        QvMachine* m = QvMachine::get_machine(Local);
        UiLink<QvMachine>* cursor = nullptr;
        step->machineStatus().insert_last(*m, cursor);
        // The entry for this node has to be inserted first, since the step's own status is then
        // looked up in that same list by machine.
        step->status(step->machineStatus(*m));
    }
    // An open cycle can hold a job reference, so both cycles are closed under the lock before the
    // test gives back its own. The release comes last because the step belongs to the job: neither
    // pointer may be used after it.
    ~HeldHierStep() {
        step->HStatusLock();
        step->cleanHierarchicalStatus();
        step->clearHierarchicalAcct();
        step->HStatusUnLock();
        job->rel_ref("test");
    }
    // Places the step in the tree: this node, then its direct children.
    void tree(int level, const char* parent, std::vector<const char*> kids) {
        step->level(level);
        // A null parent becomes an empty name, which is how a case says that no parent was
        // assigned.
        step->parentNode(string(parent != nullptr ? parent : ""));
        Vector<string> all(0, 5);
        // Index 0 is this node and its children follow from 1, while the child count leaves this
        // node out: with kid63 and kid64 the list has three names and children is 2.
        all.insert(string(Local));
        for (const char* k : kids) all.insert(string(k));
        step->allChildren(all);
        step->children(static_cast<int>(kids.size()));
    }
    // This machine's status in state s, run through the cycle.
    void local(Status::state_code s) {
        step->status()->state(s);
        step->HStatusLock();
        // When this status completes the set, the send has been started and its line logged by the
        // time the call returns. The peer gets the list later, on its own thread, so callers check
        // the log at once but wait for the record.
        step->updateHierarchicalStatus(*step->status());
        step->HStatusUnLock();
    }
    Job* job;
    HierStep* step;
};

struct Sent158 {
    std::string step;
    // Stays -1 when the item was not read, as in a list to the schedd. A parent's list gives 0 for
    // a status and 1 for a finished termination.
    int terminating = -1;
    std::vector<std::pair<std::string, int>> list;
};

// A 158 as a peer at version 238 reads it (terminating: item 5 is there).
std::optional<Sent158> read158(const Received& r, bool terminating) {
    Sent158 s;
    BodyReader b = r.reader();
    s.step = b.readString();
    b.readInt();  // dispatch time
    const int version = b.readInt();
    EXPECT_EQ(version, 238);
    b.readInt();  // accounting flag
    // Only a startd's record has this item, so the caller must pass the flag that fits the
    // receiver. A wrong one would shift the start of the list by one item, and the list would not
    // decode properly.
    if (terminating) s.terminating = b.readInt();
    AttributedSetX<QvMachine, Status> list;
    // Catches what the decoder logs, so that a failure can show its reason beside the number of
    // bytes left over.
    LogCapture why(D_ALWAYS);
    if (!b.read([&](QvStream& st) { return list.routeFastPath(st) != 0; })) {
        ADD_FAILURE() << "list does not decode; " << b.left() << " bytes left of " << r.body.size() << ": "
                      << why.text();
        return std::nullopt;
    }
    UiLink<QvMachine>* c = nullptr;
    // A null cursor starts at the first entry, so the pairs come out in the order they were sent,
    // which the tests compare as well. A machine without a status is listed with state -1.
    for (QvMachine* m = list.next(c); m != nullptr; m = list.next(c)) {
        Status* st = list.attribute(c);
        s.list.emplace_back(m->name().data(), st != nullptr ? static_cast<int>(st->state()) : -1);
    }
    return s;
}

// Sends a request to a receiver over a socket pair, as the machine `from`.
struct Pair {
    Pair() {
        // One thread uses both ends in turn: the request is written completely, the receiver runs,
        // then answer() reads. That works because these records are small enough to wait in the
        // socket's buffer; a much larger one could block the writer before any reader runs.
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server = new ConnectionStream(new FileDesc(fds[0]), 5);
        client = new QvStream(new FileDesc(fds[1]), 5);
    }
    ~Pair() {
        delete server;
        delete client;
    }
    // -100 stands for no answer and is apart from the receivers' own 1 and -1. The read waits for
    // data, so a test that expects silence first shuts down the server's sending side, which turns
    // the wait into an end of stream.
    int answer() {
        client->decode();
        int a = -100;
        if (!client->route(a)) return -100;
        return a;
    }
    ConnectionStream* server;
    QvStream* client;
};

// A child's 158 at version v: its list of (machine, state).
void write158(QvStream& s, const std::string& id, time_t when, int terminating,
              const std::vector<std::pair<const char*, Status::state_code>>& list, int v = 238) {
    s.encode();
    string sid(id.c_str());
    int acct = 0;
    s.route(sid);
    s.route32(when);
    // The version decides the layout: at 238 the record has version, accounting flag and
    // terminating item between the dispatch time and the list, at 232 the list follows the
    // dispatch time directly.
    if (v > 232) {
        s.route(v);
        s.route(acct);
        s.route(terminating);
    }
    AttributedSetX<QvMachine, Status> set;
    for (auto& [name, state] : list) {
        UiLink<QvMachine>* c = nullptr;
        QvMachine* m = QvMachine::get_machine(name);
        set.insert_last(*m, c);
        // The machine must be in the set before its status can be reached: the insert creates the
        // entry, and the look-up by machine then finds the status to fill.
        set.attribute(*m, c)->state(state);
    }
    set.routeFastPath(s);
    s.endofrecord(TRUE);
}

class HierCycleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The machines' queues keep the ports they were made with.
        Peer a, b;
        // Without a port argument the system picks a free one. Both peers end with this function,
        // but their numbers are kept, and each test listens on them again, so that queues made
        // earlier still reach the right place.
        schedd_port = a.listenTcp(ScheddAddress);
        parent_port = b.listenTcp(ParentAddress);
    }
    void SetUp() override {
        Thread::init_origin_thread();
        char tmpl[] = "/tmp/qv-hier-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        std::ofstream(root + "/hosts") << "127.0.0.60 node60\n127.0.0.61 schedd61\n127.0.0.62 parent62\n"
                                          "127.0.0.63 kid63\n127.0.0.64 kid64\n127.0.0.65 kid65\n";
        // The hosts file has to be named before the first machine is looked up below, so that the
        // invented names resolve to loopback addresses.
        setenv("QV_HOSTS_FILE", (root + "/hosts").c_str(), 1);
        HostResolver::setLocalName(Local);
        saved_base = MachineQueue::retry_base_ms.load();
        saved_max = MachineQueue::retry_max_ms.load();
        // Retries after 5 to 20 ms let the cases with an unreachable peer fail within the tests'
        // waits. The old limits are kept for TearDown, because they are shared by the whole
        // process.
        MachineQueue::retry_base_ms = 5;
        MachineQueue::retry_max_ms = 20;
        // The machine objects outlive a test, and some tests change a version, so each test starts
        // by putting all of them at 238.
        for (const char* m : {Local, Schedd, Parent, Kid1, Kid2, Kid3}) QvMachine::get_machine(m)->setVersion(238);
        QvMachine::schedd_stream_port = schedd_port;
        QvMachine::startd_stream_port = parent_port;
        // An hour, in seconds, keeps the pending timer from firing in the middle of a test. The
        // test of the timer itself lowers it to 1.
        d.pending_tx_wait = 3600;
    }
    void TearDown() override {
        // These settings are static or part of the environment and would reach the next test. The
        // ports go back to -1, the resolver forgets the local name, and the directory with the
        // hosts file goes last.
        QvMachine::schedd_stream_port = -1;
        QvMachine::startd_stream_port = -1;
        MachineQueue::retry_base_ms = saved_base;
        MachineQueue::retry_max_ms = saved_max;
        HostResolver::setLocalName(nullptr);
        unsetenv("QV_HOSTS_FILE");
        fs::remove_all(root);
    }
    // Senders release their job reference when they end, on other threads, so the count is polled.
    // A step in the Starters table holds one as well: with the entry and an open cycle the count
    // is 3. A test therefore takes its step off the table, or waits for it to leave, before it
    // expects this to succeed.
    static bool settled(HeldHierStep& h) {
        return waitFor([&] { return h.job->display_ref() == 1; });
    }

    static int schedd_port, parent_port;
    Startd d{1};
    std::string root;
    int saved_base = 0, saved_max = 0;
};
int HierCycleTest::schedd_port = -1;
int HierCycleTest::parent_port = -1;

using S = Status;
using List = std::vector<std::pair<std::string, int>>;

// Without children a set is complete as soon as the local status is in, so one local() call opens,
// fills and closes the cycle. What is left to vary is the destination. At level 1 a batch step's
// COMPLETED goes past the parent to the schedd, while READY, or COMPLETED of an interactive step,
// goes to the parent.
TEST_F(HierCycleTest, TheLocalStatusOpensTheCycleAndACompleteSetGoesUpOnce) {
    struct Case {
        const char* what;
        int level;
        bool parent;
        Job::step_type type;
        S::state_code state;
        unsigned barrier;
        const char* where;  // "schedd", "parent" or nullptr (nothing sent)
        const char* logged;
    } cases[] = {
        {"a leaf sends at once", 1, true, Job::BATCH, S::STATE_READY, 0, "parent",
         "Status update received from local node and from all children"},
        {"the top of the tree sends to the schedd", 0, false, Job::BATCH, S::STATE_RUNNING, 0, "schedd",
         "H_STATUS_SEND: Status update to schedd (schedd61).\n"},
        {"a level-1 batch COMPLETED goes to the schedd", 1, true, Job::BATCH, S::STATE_COMPLETED, 0, "schedd",
         "H_STATUS_SEND: Status update to schedd (schedd61).\n"},
        {"a level-1 interactive COMPLETED goes to the parent", 1, true, Job::INTERACTIVE, S::STATE_COMPLETED, 0,
         "parent", "H_STATUS_SEND: Status update to parent Startd at (parent62).\n"},
        {"a barrier leaf waits", 1, true, Job::BATCH, S::STATE_READY, Startd::ENV_READY_BARRIER, nullptr,
         "BARRIER: This leaf node is waiting for all nodes to become ready to send READY status for Step"},
        {"no parent assigned: the schedd gets the set", 1, false, Job::BATCH, S::STATE_READY, 0, "schedd",
         "H_STATUS_SEND: The parent node is NOT assigned.\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer schedd, parent;
        // Both peers listen and answer in each case, so a set sent to the wrong one is recorded
        // too and shows up in the sum at the end of the loop.
        ASSERT_EQ(schedd.listenTcp(ScheddAddress, schedd_port), schedd_port);
        ASSERT_EQ(parent.listenTcp(ParentAddress, parent_port), parent_port);
        schedd.on(HierarchicalStatusCmd, [](Exchange& x) { x.answer(1); });
        parent.on(HierarchicalStatusCmd, [](Exchange& x) { x.answer(1); });
        d.startd_environment_flags = c.barrier;
        const std::string id = "cyc." + std::to_string(n++) + ".0";
        {
            HeldHierStep h(id.c_str());
            h.job->stepType(c.type);
            h.tree(c.level, c.parent ? Parent : nullptr, {});
            LogCapture log(D_ALWAYS);
            h.local(c.state);
            EXPECT_TRUE(has(log.take(), c.logged));
            EXPECT_EQ(h.step->barriers.load(), c.barrier != 0 ? 1 : 0);
            if (c.where != nullptr) {
                Peer& to = std::string(c.where) == "schedd" ? schedd : parent;
                auto got = to.next(HierarchicalStatusCmd);
                ASSERT_TRUE(got);
                // The flag follows the receiver: the record to the parent has the terminating
                // item, the one to the schedd has not.
                auto s = read158(*got, &to == &parent);
                ASSERT_TRUE(s);
                EXPECT_EQ(s->step, id);
                EXPECT_EQ(s->list, (List{{Local, c.state}}));
                // A closed cycle is recognized by the uninitialized state together with a count of
                // -1; both are back as soon as the set has been handed on.
                EXPECT_EQ(h.step->hstate(), S::STATE_UNINITIALIZED);
                EXPECT_EQ(h.step->reportedChildren(), -1);
            } else {
                // The barrier keeps the READY back: the cycle stays open with its state, and the
                // count of 0 means that the local status is in and no child has been counted.
                EXPECT_EQ(h.step->hstate(), c.state);
                EXPECT_EQ(h.step->reportedChildren(), 0);
            }
            // In the barrier case the cycle is still open and would keep its job reference, so the
            // wait below would run out. In the other cases the cycle is closed already and this
            // changes nothing.
            h.step->HStatusLock();
            h.step->cleanHierarchicalStatus();
            h.step->HStatusUnLock();
            EXPECT_TRUE(settled(h));
        }
        // One record at most over both peers, compared only after the senders have ended, so
        // neither a second copy nor a resend goes unnoticed.
        EXPECT_EQ(schedd.received().size() + parent.received().size(), c.where != nullptr ? 1u : 0u);
        d.startd_environment_flags = 0;
    }
}

TEST_F(HierCycleTest, ChildrenListsCompleteTheCycleAndStrangersAreRefused) {
    Peer parent;
    ASSERT_EQ(parent.listenTcp(ParentAddress, parent_port), parent_port);
    parent.on(HierarchicalStatusCmd, [](Exchange& x) { x.answer(1); });
    HeldHierStep h("kids.1.0");
    h.tree(1, Parent, {Kid1, Kid2, Kid3});
    // The receiving transactions find the step by its id in this table. Without the entry each
    // list below would be answered as one for an unknown step.
    ASSERT_EQ(d.Starters.addEntry(h.step), 1);
    std::vector<string> failed{string(Kid3)};
    Vector<string> f(0, 5);
    f.insert(string(Kid3));
    h.step->HStatusLock();
    h.step->anyChildrenFailed(&f);
    h.step->HStatusUnLock();
    {
        LogCapture log(D_ALWAYS);
        h.local(S::STATE_READY);
        // The failed child counts from the start.
        EXPECT_EQ(h.step->reportedChildren(), 1);
        EXPECT_TRUE(has(log.take(), "H_STATUS_UPDATE: 1 out of 3 children reported."));
        EXPECT_TRUE(h.step->pendingTxTimer()->running());
    }
    {
        // A redundant local status replaces the record only.
        LogCapture log(D_ALWAYS);
        h.local(S::STATE_READY);
        EXPECT_TRUE(has(log.take(), "H_STATUS_UPDATE: Received redundant status update from local.\n"));
        EXPECT_EQ(h.step->reportedChildren(), 1);
    }
    // The rows run in order on one open cycle that already counts the failed kid65. The first two
    // are refused and leave the count at 1; kid63 makes it 2 of 3; its second list, with dispatch
    // time 0, is accepted but not counted again; kid64 makes it 3 of 3 and sends the set up.
    struct Send {
        const char* from;
        time_t when;
        S::state_code state;
        int want;
        const char* logged;
    } sends[] = {
        {Parent, Dispatch, S::STATE_READY, -1, "which is not a child of this node, ignored"},
        {Kid1, Dispatch + 1, S::STATE_READY, -1, "does not match the step dispatch time"},
        {Kid1, Dispatch, S::STATE_READY, 1, "Status updates received from 2 of 3 children for step kids.1.0.\n"},
        {Kid1, 0, S::STATE_READY, 1, "Status update is received from a child (kid63) again.\n"},
        {Kid2, Dispatch, S::STATE_READY, 1, "Received status updates from all children."},
    };
    for (const Send& s : sends) {
        SCOPED_TRACE(std::string(s.from) + " " + s.logged);
        Pair p;
        write158(*p.client, "kids.1.0", s.when, 0, {{s.from, s.state}});
        LogCapture log(D_ALWAYS);
        HierarchicalStatusUpdateInboundTransaction t(*p.server, QvMachine::get_machine(s.from));
        t.do_command();
        EXPECT_EQ(p.answer(), s.want);
        EXPECT_TRUE(has(log.take(), s.logged));
    }
    auto got = parent.next(HierarchicalStatusCmd);
    ASSERT_TRUE(got);
    auto s = read158(*got, true);
    ASSERT_TRUE(s);
    // The local status stands first and the children follow as they came. kid63 appears once
    // although it sent twice, and kid65 has no entry: a failed child is counted but contributes no
    // status.
    EXPECT_EQ(s->list, (List{{Local, S::STATE_READY}, {Kid1, S::STATE_READY}, {Kid2, S::STATE_READY}}));
    EXPECT_EQ(s->terminating, 0);
    EXPECT_EQ(h.step->hstate(), S::STATE_UNINITIALIZED);
    // The timer that guarded the incomplete set has to stop with the cycle; otherwise it would
    // later fire for a set that has already gone up.
    EXPECT_FALSE(h.step->pendingTxTimer()->running());
    // The table's reference must go first, or the count could not come down to 1.
    d.Starters.removeEntry(h.step);
    EXPECT_TRUE(settled(h));
    EXPECT_EQ(parent.received().size(), 1u);
}

TEST_F(HierCycleTest, AParentThatDoesNotKnowTheStepOrCannotBeReachedMakesTheListGoToTheSchedd) {
    struct Case {
        const char* what;
        std::function<void(Exchange&)> parent;
        bool listen;
        const char* logged;
    } cases[] = {
        {"-1 from the parent", [](Exchange& x) { x.answer(-1); }, true,
         "does not recognize step(fail.0.0) Status will be sent to schedd(schedd61) instead\n"},
        {"a parent that hangs up", [](Exchange& x) { x.hangUp(); }, true, "Could not connect to startd(parent62)"},
        {"no parent listening", nullptr, false, "Could not connect to startd(parent62)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer schedd, parent;
        ASSERT_EQ(schedd.listenTcp(ScheddAddress, schedd_port), schedd_port);
        schedd.on(HierarchicalStatusCmd, [](Exchange& x) { x.answer(1); });
        // In the last case nothing listens on the parent's port, so the connection is refused.
        // That and a parent that hangs up end alike, with the line about the failed connection and
        // the list going to the schedd.
        if (c.listen) {
            ASSERT_EQ(parent.listenTcp(ParentAddress, parent_port), parent_port);
            parent.on(HierarchicalStatusCmd, c.parent);
        }
        HeldHierStep h("fail.0.0");
        // At level 2 with a parent and no children, the local status is sent at once and goes to
        // the parent first, so the copy at the schedd can only come from the fallback.
        h.tree(2, Parent, {});
        LogCapture log(D_ALWAYS);
        h.local(S::STATE_RUNNING);
        auto got = schedd.next(HierarchicalStatusCmd);
        ASSERT_TRUE(got);
        auto s = read158(*got, false);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->list, (List{{Local, S::STATE_RUNNING}}));
        // The sender logs from its own thread, so the text is polled and not taken once.
        ASSERT_TRUE(waitFor([&] { return has(log.text(), c.logged); })) << log.text();
        EXPECT_TRUE(settled(h));
    }
}

TEST_F(HierCycleTest, AccountingGoesUpOnceTheLocalNodeAndTheRemainingChildHaveReported) {
    // The two reports may come in either order, and the cycle must close on the second one in
    // both.
    for (bool local_first : {true, false}) {
        SCOPED_TRACE(local_first ? "local first" : "child first");
        Peer parent;
        ASSERT_EQ(parent.listenTcp(ParentAddress, parent_port), parent_port);
        parent.on(HierarchicalAcctCmd, [](Exchange& x) { x.answer(1); });
        HeldHierStep h("acct.1.0");
        h.tree(1, Parent, {Kid1, Kid2, Kid3});
        ASSERT_EQ(d.Starters.addEntry(h.step), 1);
        Vector<string> f(0, 5);
        f.insert(string(Kid2));
        f.insert(string(Kid3));
        h.step->HStatusLock();
        h.step->anyChildrenFailed(&f);
        h.step->HStatusUnLock();
        // Naming the failed children does not open a cycle: the count stays at -1 until the first
        // report comes.
        EXPECT_EQ(h.step->acctReportedChildren(), -1);
        auto du = new DispatchUsage;
        du->dispatchTime(Dispatch);
        h.step->status()->dispatchUsage(du);
        auto local = [&] {
            h.step->HStatusLock();
            h.step->updateHierarchicalAcct(*h.step->status());
            h.step->HStatusUnLock();
        };
        auto child = [&] {
            Pair p;
            // A 160 holds only the step's id, the version and the list. It has none of the
            // dispatch time, accounting flag and terminating item that a 158 carries.
            p.client->encode();
            string sid("acct.1.0");
            int v = 238;
            p.client->route(sid);
            p.client->route(v);
            AttributedSetX<QvMachine, Status> set;
            UiLink<QvMachine>* c = nullptr;
            QvMachine* m = QvMachine::get_machine(Kid1);
            set.insert_last(*m, c);
            set.attribute(*m, c)->state(S::STATE_RUNNING);
            auto* kd = new DispatchUsage;
            kd->dispatchTime(Dispatch + 7);
            set.attribute(*m, c)->dispatchUsage(kd);
            set.routeFastPath(*p.client);
            p.client->endofrecord(TRUE);
            HierarchicalAcctUpdateInboundTransaction t(*p.server, m);
            t.do_command();
            EXPECT_EQ(p.answer(), 1);
        };
        if (local_first) {
            local();
            // The count starts at -1, a report adds one whether it is local or a child's, and the
            // two failed children are added on opening: -1 + 1 + 2 = 2. The second report makes it
            // 3, the number of children, and the set goes up. The other order gives the same 2.
            EXPECT_EQ(h.step->acctReportedChildren(), 2);
            child();
        } else {
            child();
            EXPECT_EQ(h.step->acctReportedChildren(), 2);
            local();
        }
        auto got = parent.next(HierarchicalAcctCmd);
        ASSERT_TRUE(got);
        EXPECT_EQ(h.step->acctReportedChildren(), -1);
        d.Starters.removeEntry(h.step);
        EXPECT_TRUE(settled(h));
    }
}

TEST_F(HierCycleTest, ClosedCyclesAndRenamedNodes) {
    HeldHierStep h("closed.1.0");
    h.tree(1, Parent, {Kid1, Kid2});
    {
        LogCapture log(D_ALWAYS);
        h.step->HStatusLock();
        // With no cycle open both calls return 0 and take no job reference, which the unchanged
        // count of 1 confirms. A null list of failures is treated as an empty one and only logged.
        EXPECT_EQ(h.step->sendHierarchicalStatus(0), 0);
        EXPECT_EQ(h.step->reCollectHierStatus(), 0);
        h.step->anyChildrenFailed(nullptr);
        h.step->HStatusUnLock();
        const std::string text = log.take();
        EXPECT_TRUE(has(text, "H_STATUS_SEND: Step closed.1.0 has no hierarchical status to update.\n"));
        EXPECT_TRUE(has(text, "closed.1.0: Failure node list is empty.\n"));
        EXPECT_EQ(h.job->display_ref(), 1);
    }
    h.step->hierarchyNeighbors().insert(string(Kid2));
    // A map that is not empty, so that its reset to size 0 at the end can be seen after the
    // neighbours have been renamed.
    h.step->receivedPackages()[0] = BitArray(8);
    // The two lists are matched by position: parent62 becomes new70 and kid64 becomes new71. Each
    // place that holds a departed name is rewritten, in the parent, the children and the
    // neighbours, while kid63, which is in neither list, keeps its slot.
    Vector<string> dep(0, 5), arr(0, 5);
    dep.insert(string(Parent));
    dep.insert(string(Kid2));
    arr.insert(string("new70"));
    arr.insert(string("new71"));
    h.step->update_hierarchical_information(&dep, &arr);
    EXPECT_EQ(std::string(h.step->parentNode().data()), "new70");
    EXPECT_EQ(std::string(h.step->allChildren()[1].data()), Kid1);
    EXPECT_EQ(std::string(h.step->allChildren()[2].data()), "new71");
    EXPECT_EQ(std::string(h.step->hierarchyNeighbors()[0].data()), "new71");
    EXPECT_EQ(h.step->receivedPackages()[0].size(), 0);
}

TEST_F(HierCycleTest, TheTimerSendsWhatWasCollectedOrLetsATerminatedStepGo) {
    Peer schedd;
    ASSERT_EQ(schedd.listenTcp(ScheddAddress, schedd_port), schedd_port);
    schedd.on(HierarchicalStatusCmd, [](Exchange& x) { x.answer(1); });
    HeldHierStep h("timer.1.0");
    h.tree(1, Parent, {Kid1});
    ASSERT_EQ(d.Starters.addEntry(h.step), 1);
    // Has to be set before local(), because the timer takes its interval from it when the
    // incomplete set starts it.
    d.pending_tx_wait = 1;
    LogCapture log(D_ALWAYS);
    h.local(S::STATE_RUNNING);
    EXPECT_TRUE(has(log.text(), "Wakeup in 1 seconds to check hierarchical status for step (timer.1.0)\n"));
    EXPECT_EQ(h.step->pendingTxTimer()->waitingOn(), PendingTxTimer::HIER_STATUS);
    // The silent child: the tick sends the partial set to the schedd.
    auto got = schedd.next(HierarchicalStatusCmd);
    ASSERT_TRUE(got) << log.text();
    // The partial set goes to the schedd although a parent is assigned, so the record has no
    // terminating item.
    auto s = read158(*got, false);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->list, (List{{Local, S::STATE_RUNNING}}));
    // The timer closes the cycle on its own thread, possibly after the schedd has the list, so the
    // state is polled, and read under the lock.
    ASSERT_TRUE(waitFor([&] {
        h.step->HStatusLock();
        bool closed = h.step->hstate() == S::STATE_UNINITIALIZED;
        h.step->HStatusUnLock();
        return closed;
    }));
    // Terminating with no cycle open: the tick takes the step off the table.
    h.step->pendingTxTimer()->update_interval(1000, PendingTxTimer::TERMINATING);
    ASSERT_TRUE(waitFor([&] {
        StartdStep* e = d.Starters.getEntry(string("timer.1.0"));
        // getEntry hands the step out with a reference, which has to be given back on each poll,
        // or the count would never settle.
        if (e != nullptr) StartdStep::relRef(e, "test", __LINE__);
        return e == nullptr;
    }));
    // The timer must be at rest before the held step goes away, since it belongs to that step.
    ASSERT_TRUE(waitFor([&] { return !h.step->pendingTxTimer()->running(); }));
    EXPECT_TRUE(settled(h));
}

TEST(PendingTxTimer, IntervalWaitAndAStepInNeitherTable) {
    Thread::init_origin_thread();
    Startd d{1};
    auto* t = new PendingTxTimer;
    t->stepToBeMonitored(string("gone.1.0"));
    {
        LogCapture log(D_HIERARCHY | D_ALWAYS);
        // An interval of 0 starts nothing and logs nothing, but what the timer waits for is
        // recorded all the same.
        t->update_interval(0, PendingTxTimer::HIER_STATUS);
        EXPECT_EQ(log.take(), "");
        EXPECT_EQ(t->waitingOn(), PendingTxTimer::HIER_STATUS);
    }
    {
        LogCapture log(D_HIERARCHY | D_ALWAYS);
        t->update_interval(3600000, PendingTxTimer::HIER_STATUS);
        EXPECT_TRUE(has(log.take(), "Wake up pending tx timer for gone.1.0, with interval = 3600000.\n"));
        // The same interval again only changes what is waited for: the wake-up line is not
        // repeated and the interval stays at 3600000.
        t->update_interval(3600000, PendingTxTimer::TERMINATING);
        EXPECT_EQ(log.take(), "");
        EXPECT_EQ(t->waitingOn(), PendingTxTimer::TERMINATING);
        EXPECT_EQ(t->get_interval(), 3600000);
    }
    {
        LogCapture log(D_HIERARCHY | D_ALWAYS);
        // Called directly instead of waiting an hour for the tick. The id is in neither the normal
        // nor the reconstructed table, so both look-ups log their miss and the action ends without
        // a step.
        t->IntervalAction();
        const std::string text = log.take();
        EXPECT_TRUE(has(text, "Could not find corresponding StartdStep for gone.1.0.\n"));
        EXPECT_TRUE(has(text, "Could not find StartdStep for gone.1.0 in reconstructed table.\n"));
        EXPECT_TRUE(has(text, "Step(gone.1.0) does not exist\n"));
    }
    // The timer was made with new and is given up through destroy(), not deleted by the test.
    t->destroy();
}

}  // namespace

namespace {

TEST_F(HierCycleTest, ReceiversAnswerAnUnknownStepByTheSendersVersion) {
    struct Case {
        const char* what;
        int version;
        int command;
        int want;  // -100: no answer
    } cases[] = {
        {"158 above 232", 238, HierarchicalStatusCmd, -1},
        {"158 at 232", 232, HierarchicalStatusCmd, -100},
        {"160 above 232", 238, HierarchicalAcctCmd, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QvMachine* kid = QvMachine::get_machine(Kid1);
        // The receiver goes by the version known for the sending machine. At 232 an unknown step
        // gets no answer at all, above 232 it gets -1. The version is put back at the end of the
        // loop because the machine object is shared by the tests.
        kid->setVersion(c.version);
        Pair p;
        if (c.command == HierarchicalStatusCmd) {
            if (c.version > 232) {
                write158(*p.client, "nobody.1.0", Dispatch, 0, {{Kid1, S::STATE_READY}});
            } else {
                p.client->encode();
                string sid("nobody.1.0");
                time_t when = Dispatch;
                p.client->route(sid);
                p.client->route32(when);
                p.client->endofrecord(TRUE);
            }
            HierarchicalStatusUpdateInboundTransaction t(*p.server, kid);
            t.do_command();
        } else {
            p.client->encode();
            string sid("nobody.1.0");
            int v = 238;
            p.client->route(sid);
            p.client->route(v);
            AttributedSetX<QvMachine, Status> set;
            UiLink<QvMachine>* at = nullptr;
            set.insert_last(*kid, at);
            set.attribute(*kid, at)->state(S::STATE_RUNNING);
            set.routeFastPath(*p.client);
            p.client->endofrecord(TRUE);
            HierarchicalAcctUpdateInboundTransaction t(*p.server, kid);
            t.do_command();
        }
        // The answer, or the end of the connection when there is none.
        ::shutdown(p.server->get_fd(), SHUT_WR);
        EXPECT_EQ(p.answer(), c.want);
        kid->setVersion(238);
    }
}

TEST_F(HierCycleTest, TheFirstChildListOpensAClosedCycleAndIsSaved) {
    Peer parent;
    ASSERT_EQ(parent.listenTcp(ParentAddress, parent_port), parent_port);
    parent.on(HierarchicalStatusCmd, [](Exchange& x) { x.answer(1); });
    HeldHierStep h("first.1.0");
    // Two children and no local status yet, so one child's list can open the cycle but not
    // complete it.
    h.tree(1, Parent, {Kid1, Kid2});
    auto* f = new StatusFile(string("first.1.0"), string(root.c_str()));
    ASSERT_EQ(f->create(), StatusFile::STATUS_FILE_OK);
    h.step->statusFile(f);
    ASSERT_EQ(d.Starters.addEntry(h.step), 1);
    Pair p;
    write158(*p.client, "first.1.0", Dispatch, 0, {{Kid1, S::STATE_READY}});
    HierarchicalStatusUpdateInboundTransaction t(*p.server, QvMachine::get_machine(Kid1));
    t.do_command();
    EXPECT_EQ(p.answer(), 1);
    EXPECT_EQ(h.step->hstate(), S::STATE_READY);
    // The child's list is the first report, which takes the count from -1 to 0; the opened cycle
    // has the child's state, although the local node has not reported.
    EXPECT_EQ(h.step->reportedChildren(), 0);
    int saved = -1;
    // Read back from the file and not from the step, so it shows that the receiver saved the state
    // when the cycle opened.
    EXPECT_EQ(f->restore(StatusFile::HIERARCHICAL_STATUS, saved), 0);
    EXPECT_EQ(saved, S::STATE_READY);
    // The cycle holds one job reference until it closes.
    EXPECT_EQ(h.job->display_ref(), 3);
    h.step->HStatusLock();
    h.step->cleanHierarchicalStatus();
    h.step->HStatusUnLock();
    // Closing the cycle saves the uninitialized state as well, so a later restore does not find a
    // cycle that has already ended.
    EXPECT_EQ(f->restore(StatusFile::HIERARCHICAL_STATUS, saved), 0);
    EXPECT_EQ(saved, S::STATE_UNINITIALIZED);
    d.Starters.removeEntry(h.step);
    EXPECT_TRUE(settled(h));
    // The cycle was closed by hand before it was complete, so the parent must not have been sent
    // anything.
    EXPECT_EQ(parent.received().size(), 0u);
}

TEST_F(HierCycleTest, ATerminatedParentWaitsForItsChildrensTermination) {
    for (int version : {238, 232}) {
        SCOPED_TRACE(version);
        Peer schedd, parent;
        ASSERT_EQ(schedd.listenTcp(ScheddAddress, schedd_port), schedd_port);
        ASSERT_EQ(parent.listenTcp(ParentAddress, parent_port), parent_port);
        parent.on(HierarchicalStatusCmd, [](Exchange& x) { x.answer(1); });
        schedd.on(HierarchicalStatusCmd, [](Exchange& x) { x.answer(1); });
        const std::string id = "term." + std::to_string(version) + ".0";
        HeldHierStep h(id.c_str());
        // An interactive step sends its COMPLETED to the parent even from level 1; a batch step
        // would send it to the schedd, and the waits on the parent would fail.
        h.job->stepType(Job::INTERACTIVE);
        h.tree(1, Parent, {Kid1});
        // Set before the lists are exchanged, because the version decides both the layout of the
        // child's record and whether the step waits for the child's termination.
        for (const char* m : {Local, Kid1}) QvMachine::get_machine(m)->setVersion(version);
        ASSERT_EQ(d.Starters.addEntry(h.step), 1);
        auto inTable = [&] {
            // The look-up adds a reference to a step it finds; it is returned at once so that
            // asking does not change the count.
            StartdStep* e = d.Starters.getEntry(string(id.c_str()));
            if (e != nullptr) StartdStep::relRef(e, "test", __LINE__);
            return e != nullptr;
        };
        // The child's own COMPLETED first: the set goes up.
        {
            Pair p;
            write158(*p.client, id, Dispatch, 0, {{Kid1, S::STATE_COMPLETED}}, version);
            HierarchicalStatusUpdateInboundTransaction t(*p.server, QvMachine::get_machine(Kid1));
            t.do_command();
            EXPECT_EQ(p.answer(), 1);
        }
        LogCapture log(D_ALWAYS | D_DAEMON);
        h.local(S::STATE_COMPLETED);
        ASSERT_TRUE(parent.next(HierarchicalStatusCmd));
        // A record at 232 has no terminating item, so there is no later word from the child to
        // wait for, and the step leaves the table once its set is up. At 238 it stays, with the
        // timer set to TERMINATING, until the child reports.
        if (version == 232) {
            EXPECT_FALSE(inTable());
        } else {
            EXPECT_TRUE(inTable());
            EXPECT_EQ(h.step->pendingTxTimer()->waitingOn(), PendingTxTimer::TERMINATING);
            EXPECT_TRUE(has(log.text(), "but only 0 of 1 children have completed terminating the step."));
            // The child's termination arrives: it is reported up, and the
            // step leaves.
            Pair p;
            // The same child and state as before, but now with terminating set to 1. That makes it
            // 1 of 1 terminated, and the step reports its own termination upwards before it leaves
            // the table.
            write158(*p.client, id, Dispatch, 1, {{Kid1, S::STATE_COMPLETED}});
            HierarchicalStatusUpdateInboundTransaction t(*p.server, QvMachine::get_machine(Kid1));
            t.do_command();
            EXPECT_EQ(p.answer(), 1);
            EXPECT_TRUE(has(log.text(), "All children have terminated step " + id + ", reporting termination to parent.\n"));
            auto got = parent.next(HierarchicalStatusCmd);
            ASSERT_TRUE(got);
            auto s = read158(*got, true);
            ASSERT_TRUE(s);
            EXPECT_EQ(s->terminating, 1);
            EXPECT_FALSE(inTable());
        }
        EXPECT_TRUE(settled(h));
        for (const char* m : {Local, Kid1}) QvMachine::get_machine(m)->setVersion(238);
    }
}

}  // namespace

namespace {

TEST_F(HierCycleTest, AListCutShortIsAnsweredAsItsPlaceSaysAndMergesNothing) {
    // Items written before the record ends: id, dispatch, version, accounting
    // flag, _terminating; the list never comes.
    struct Case {
        int items;
        int want;  // -100: no answer
    } cases[] = {{0, -100}, {1, -100}, {2, -100}, {3, -100}, {4, -1}, {5, -1}};
    HeldHierStep h("cut.1.0");
    h.tree(0, nullptr, {Kid1, Kid2});
    ASSERT_EQ(d.Starters.addEntry(h.step), 1);
    // With up to three items the receiver stays silent; from the accounting flag on, the failed
    // decoding is answered with -1. In no case may anything be merged, so a single step serves all
    // cases and must look untouched after each.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.items);
        Pair p;
        p.client->encode();
        string sid("cut.1.0");
        time_t when = Dispatch;
        int v = 238, acct = 0, term = 0;
        if (c.items > 0) p.client->route(sid);
        if (c.items > 1) p.client->route32(when);
        if (c.items > 2) p.client->route(v);
        if (c.items > 3) p.client->route(acct);
        if (c.items > 4) p.client->route(term);
        p.client->endofrecord(TRUE);
        HierarchicalStatusUpdateInboundTransaction t(*p.server, QvMachine::get_machine(Kid1));
        t.do_command();
        ::shutdown(p.server->get_fd(), SHUT_WR);
        EXPECT_EQ(p.answer(), c.want);
        EXPECT_EQ(h.step->hstate(), S::STATE_UNINITIALIZED);
        EXPECT_EQ(h.step->reportedChildren(), -1);
        EXPECT_EQ(h.step->childrenStatus().count(), 0);
    }
    d.Starters.removeEntry(h.step);
    EXPECT_TRUE(settled(h));
}

TEST_F(HierCycleTest, ARestoredCycleHoldsNoJobReferenceWhenAChildClosesIt) {
    Peer schedd;
    ASSERT_EQ(schedd.listenTcp(ScheddAddress, schedd_port), schedd_port);
    schedd.on(HierarchicalStatusCmd, [](Exchange& x) { x.answer(1); });
    HeldHierStep h("restored.1.0");
    h.tree(0, nullptr, {Kid1});
    ASSERT_EQ(d.Starters.addEntry(h.step), 1);
    // As read back from the status file after a restart: open, no reference.
    h.step->HStatusLock();
    h.step->hstate(S::STATE_RUNNING);
    // A count of 0 says that the local status is already in, so the list of the only child makes
    // it 1 of 1 and closes the cycle.
    h.step->reportedChildren(0);
    h.step->HStatusUnLock();
    // Taken after the state was set by hand, so the count has no share for the cycle. If closing
    // released a reference all the same, the count would end below this and the wait would fail.
    const int refs = h.job->display_ref();
    Pair p;
    write158(*p.client, "restored.1.0", Dispatch, 0, {{Kid1, S::STATE_RUNNING}});
    HierarchicalStatusUpdateInboundTransaction t(*p.server, QvMachine::get_machine(Kid1));
    t.do_command();
    EXPECT_EQ(p.answer(), 1);
    ASSERT_TRUE(schedd.next(HierarchicalStatusCmd));
    EXPECT_EQ(h.step->hstate(), S::STATE_UNINITIALIZED);
    ASSERT_TRUE(waitFor([&] { return h.job->display_ref() == refs; }));
    d.Starters.removeEntry(h.step);
    EXPECT_TRUE(settled(h));
}

TEST_F(HierCycleTest, AReSendOfAFinalListWaitsForTheScheddAndAnyOtherGivesUp) {
    for (S::state_code state : {S::STATE_COMPLETED, S::STATE_RUNNING}) {
        SCOPED_TRACE(Status::stateName(state));
        Peer parent;
        ASSERT_EQ(parent.listenTcp(ParentAddress, parent_port), parent_port);
        // The parent refuses the list, which turns it over to the schedd; there the two states are
        // treated differently.
        parent.on(HierarchicalStatusCmd, [](Exchange& x) { x.answer(-1); });
        const std::string id = std::string("resend.") + std::to_string(static_cast<int>(state)) + ".0";
        HeldHierStep h(id.c_str());
        h.job->stepType(Job::INTERACTIVE);
        h.tree(2, Parent, {});
        LogCapture log(D_ALWAYS);
        // No schedd listening yet.
        h.local(state);
        ASSERT_TRUE(parent.next(HierarchicalStatusCmd));
        // A RUNNING that cannot be delivered is given up, since no schedd appears in this case. A
        // COMPLETED is final and is tried again until the schedd takes it.
        if (state == S::STATE_RUNNING) {
            ASSERT_TRUE(waitFor([&] { return has(log.text(), "H_STATUS_FAIL: Giving up sending status RUNNING"); }))
                << log.text();
        } else {
            ASSERT_TRUE(waitFor([&] { return has(log.text(), "HierarchicalStatusFailOutboundTransaction failed.\n"); }));
            // The schedd is opened only after an attempt has been logged as failed, so the list it
            // gets comes from a later one. Its handler is in place before it listens, because a
            // retry may arrive at once.
            Peer schedd;
            schedd.on(HierarchicalStatusCmd, [](Exchange& x) { x.answer(1); });
            ASSERT_EQ(schedd.listenTcp(ScheddAddress, schedd_port), schedd_port);
            auto got = schedd.next(HierarchicalStatusCmd);
            ASSERT_TRUE(got);
            auto s = read158(*got, false);
            ASSERT_TRUE(s);
            EXPECT_EQ(s->list, (List{{Local, state}}));
        }
        EXPECT_TRUE(settled(h));
    }
}

}  // namespace

namespace {

TEST_F(HierCycleTest, TheStatusSendersEndActsOnItsFirstMachinesStatus) {
    struct Case {
        S::state_code first;
        bool posts;
        int cleanups;
    } cases[] = {{S::STATE_RUNNING, true, 0}, {S::STATE_READY, false, 0}, {S::STATE_COMPLETED, false, 1}};
    d.Starters.slots().prestarted_starters = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(Status::stateName(c.first));
        HeldHierStep h("end.1.0");
        h.step->status()->state(c.first);
        // Cleared for each case, so that a posted event can only come from this case's sender.
        d.Starters.prestartersEvent().reset(0);
        // The transaction is never queued. Its last reference is the test's, so rel_ref ends it on
        // this thread, and what is checked here happens at that end: RUNNING posts the event,
        // READY does nothing and COMPLETED asks for one clean-up.
        auto* t = new HierarchicalStatusOutboundTransaction(h.step);
        t->get_ref("test");
        Status first;
        first.state(c.first);
        t->appendStatus(*QvMachine::get_machine(Local), first);
        t->rel_ref("test");
        EXPECT_EQ(d.Starters.prestartersEvent().is_posted() != 0, c.posts);
        ASSERT_TRUE(settled(h));
        EXPECT_EQ(h.step->cleanups.load(), c.cleanups);
    }
    d.Starters.slots().prestarted_starters = 0;
    // The shutdown count goes down once, through the step's own hold.
    HeldHierStep h("count.1.0");
    d.Starters.incrShutdownActiveCount();
    h.step->holdShutdownCount();
    const int before = d.Starters.shutdownActiveCount();
    // Both senders are told to lower the count, but the step holds it only once, so the first
    // takes it down and the second finds nothing left to give back: before - 1, not before - 2.
    for (int i = 0; i < 2; ++i) {
        auto* t = new HierarchicalStatusOutboundTransaction(h.step);
        t->get_ref("test");
        t->decrement_count_needed = 1;
        t->rel_ref("test");
    }
    EXPECT_EQ(d.Starters.shutdownActiveCount(), before - 1);
    EXPECT_TRUE(settled(h));
}

}  // namespace

namespace {

// A child's 158 at version 238 with the accounting flag, and the two usages
// (step 5 s, starter 7 s user time) when usages is set.
void write158With(QvStream& s, const std::string& id, time_t when, int acct,
                  const std::vector<std::pair<const char*, Status::state_code>>& list, bool usages) {
    s.encode();
    string sid(id.c_str());
    int v = 238, terminating = 0;
    s.route(sid);
    s.route32(when);
    s.route(v);
    s.route(acct);
    s.route(terminating);
    AttributedSetX<QvMachine, Status> set;
    for (auto& [name, state] : list) {
        UiLink<QvMachine>* c = nullptr;
        QvMachine* m = QvMachine::get_machine(name);
        set.insert_last(*m, c);
        set.attribute(*m, c)->state(state);
    }
    set.routeFastPath(s);
    // Whether usages are written does not depend on the accounting flag or the states, so a case
    // can send fewer or more than the receiver expects. They go into the same record, after the
    // list.
    if (usages) {
        Rusage a, b;
        a.usage().ru_utime.tv_sec = 5;
        b.usage().ru_utime.tv_sec = 7;
        a.routeFastPath(s);
        b.routeFastPath(s);
    }
    s.endofrecord(TRUE);
}

TEST_F(HierCycleTest, ReceiversTakeOrRefuseAListByItsContent) {
    struct Case {
        const char* what;
        std::function<void(HierStep&)> setup;
        time_t when;
        bool acct;
        std::vector<std::pair<const char*, S::state_code>> list;
        bool usages;  // sent after the list
        int want;
        int merged;       // entries in the step's children's set
        long added_step;  // the step's cumulative user seconds afterwards
        const char* logged;
    } cases[] = {
        {"a step under task migration skips the dispatch check", [](HierStep& s) { s.migrating(1); }, Dispatch + 5,
         false, {{Kid1, S::STATE_RUNNING}}, false, 1, 1, 0, "Status updates received from 0 of 3 children"},
        {"a state the parent does not expect", [](HierStep& s) { s.expectedState(S::STATE_RUNNING); }, Dispatch, false,
         {{Kid1, S::STATE_READY}}, false, -1, 0, 0, "Received invalid status for step rx.1.0 from machine kid63.\n"},
        {"the expected state", [](HierStep& s) { s.expectedState(S::STATE_RUNNING); }, Dispatch, false,
         {{Kid1, S::STATE_RUNNING}}, false, 1, 1, 0, "Status updates received from 0 of 3 children"},
        {"a terminated state is always valid", [](HierStep& s) { s.expectedState(S::STATE_RUNNING); }, Dispatch,
         false, {{Kid1, S::STATE_COMPLETED}}, false, 1, 1, 0, "Status updates received from 0 of 3 children"},
        {"any state while the switch is on",
         [](HierStep& s) {
             s.expectedState(S::STATE_RUNNING);
             s.sendStatusHier(1);
         },
         Dispatch, false, {{Kid1, S::STATE_READY}}, false, 1, 1, 0, "Status updates received from 0 of 3 children"},
        // The first status says whether usages come; the last merged whether
        // they are added.
        {"first and last terminated: read and added", nullptr, Dispatch, true,
         {{Kid1, S::STATE_COMPLETED}, {Kid2, S::STATE_COMPLETED}}, true, 1, 2, 5, "Status updates received"},
        {"first terminated, last running: read, not added", nullptr, Dispatch, true,
         {{Kid1, S::STATE_COMPLETED}, {Kid2, S::STATE_RUNNING}}, true, 1, 2, 0, "Status updates received"},
        {"first running, last terminated: nothing to read", nullptr, Dispatch, true,
         {{Kid1, S::STATE_RUNNING}, {Kid2, S::STATE_COMPLETED}}, false, 1, 2, 0, "Status updates received"},
        {"first terminated but no usages sent", nullptr, Dispatch, true, {{Kid1, S::STATE_COMPLETED}}, false, -1, 0, 0,
         "Error(0) receiving cumulative step usage from kid63"},
        {"accounting off: usages are not read", nullptr, Dispatch, false, {{Kid1, S::STATE_COMPLETED}}, true, 1, 1, 0,
         "Status updates received from 0 of 3 children"},
    };
    // Each case gets a fresh step under the same id, so counts and usages start from nothing. An
    // open cycle left by a case is closed when its step is destroyed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldHierStep h("rx.1.0");
        h.tree(1, Parent, {Kid1, Kid2, Kid3});
        // The step's own accounting switch and the flag in the record are set alike, so no case
        // mixes the two.
        h.step->setAcctingBits(c.acct ? Step::ACCTING_ON : 0);
        if (c.setup) c.setup(*h.step);
        ASSERT_EQ(d.Starters.addEntry(h.step), 1);
        const int refs = h.job->display_ref();
        Pair p;
        write158With(*p.client, "rx.1.0", c.when, c.acct ? 1 : 0, c.list, c.usages);
        LogCapture log(D_ALWAYS);
        {
            // The inner block ends the transaction before the counts are compared, so that nothing
            // it may still hold is included.
            HierarchicalStatusUpdateInboundTransaction t(*p.server, QvMachine::get_machine(Kid1));
            t.do_command();
        }
        EXPECT_EQ(p.answer(), c.want);
        EXPECT_TRUE(has(log.take(), c.logged));
        EXPECT_EQ(h.step->childrenStatus().count(), c.merged);
        // One accepted list counts as one report however many machines it names: two entries still
        // give 0, the first step up from -1. A refused list leaves the cycle closed.
        EXPECT_EQ(h.step->reportedChildren(), c.merged > 0 ? 0 : -1);
        EXPECT_EQ(h.step->stepUsageCumulative().usage().ru_utime.tv_sec, c.added_step);
        // The two usages are added together or not at all: 5 seconds for the step go with 7 for
        // the starter.
        EXPECT_EQ(h.step->starterUsageCumulative().usage().ru_utime.tv_sec, c.added_step != 0 ? 7 : 0);
        // The look-up's reference is given back; an open cycle holds one.
        EXPECT_EQ(h.job->display_ref(), refs + (c.merged > 0 ? 1 : 0));
        d.Starters.removeEntry(h.step);
    }
}

TEST_F(HierCycleTest, AnAccountingListCutShortIsNotAnsweredAndMergesNothing) {
    // Items written before the record ends: id, version; the list never
    // comes, or comes with its head and a first key that is no element.
    struct Case {
        int items;
        int want;  // -100: no answer
    } cases[] = {{0, -100}, {1, -100}, {2, -100}, {3, -100}};
    HeldHierStep h("acut.1.0");
    h.tree(1, Parent, {Kid1, Kid2});
    ASSERT_EQ(d.Starters.addEntry(h.step), 1);
    const int refs = h.job->display_ref();
    // Unlike a 158, a cut 160 gets no answer at any length, not even when the version is there or
    // the list has begun. The step is reused because it has to stay as it was.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.items);
        Pair p;
        p.client->encode();
        string sid("acut.1.0"), key(Kid1);
        int v = 238, locate = 1, mode = 0;
        if (c.items > 0) p.client->route(sid);
        if (c.items > 1) p.client->route(v);
        if (c.items > 2) {
            // The list's head, then a bare string where its first key goes.
            p.client->route(locate);
            p.client->route(mode);
            p.client->route(key);
        }
        p.client->endofrecord(TRUE);
        {
            HierarchicalAcctUpdateInboundTransaction t(*p.server, QvMachine::get_machine(Kid1));
            t.do_command();
        }
        ::shutdown(p.server->get_fd(), SHUT_WR);
        EXPECT_EQ(p.answer(), c.want);
        EXPECT_EQ(h.step->acctReportedChildren(), -1);
        EXPECT_EQ(h.step->childrenAcctStatus().count(), 0);
        EXPECT_EQ(h.job->display_ref(), refs);
    }
    d.Starters.removeEntry(h.step);
    EXPECT_TRUE(settled(h));
}

}  // namespace

namespace {

TEST_F(HierCycleTest, WithNoScheddKnownARefusedListIsDroppedWithItsUsages) {
    struct Case {
        const char* what;
        int command;
        bool listen;  // the parent listens and answers -1
        const char* logged;
    } cases[] = {
        {"158 refused", HierarchicalStatusCmd, true, "H_STATUS_SEND: Failed because schedd() could not be located.\n"},
        {"158 unreachable", HierarchicalStatusCmd, false,
         "H_STATUS_SEND: Failed because schedd() could not be located.\n"},
        {"160 refused", HierarchicalAcctCmd, true, "H_ACCT_SEND: Failed because schedd() could not be located\n"},
        {"160 unreachable", HierarchicalAcctCmd, false, "H_ACCT_SEND: Failed because schedd() could not be located\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer parent;
        if (c.listen) {
            ASSERT_EQ(parent.listenTcp(ParentAddress, parent_port), parent_port);
            parent.on(c.command, [](Exchange& x) { x.answer(-1); });
        }
        HeldHierStep h("nosched.1.0");
        h.job->scheddHost(string(""));
        h.step->setAcctingBits(Step::ACCTING_ON);
        // Different values for the two usages, so that it can be seen which were cleared and which
        // were kept.
        h.step->stepUsageCumulative().usage().ru_utime.tv_sec = 5;
        h.step->starterUsageCumulative().usage().ru_utime.tv_sec = 7;
        h.tree(2, Parent, {});
        LogCapture log(D_ALWAYS);
        if (c.command == HierarchicalStatusCmd) {
            h.local(S::STATE_RUNNING);
        } else {
            h.step->status()->state(S::STATE_COMPLETED);
            h.step->HStatusLock();
            h.step->updateHierarchicalAcct(*h.step->status());
            h.step->HStatusUnLock();
        }
        ASSERT_TRUE(waitFor([&] { return has(log.text(), c.logged); })) << log.text();
        if (c.listen) {
            EXPECT_TRUE(parent.waitForCount(1, c.command));
        }
        // Only a status list's loss clears the usages (they would go twice);
        // the cleared usages follow the log line.
        auto usages = [&] {
            // The sender clears the usages on another thread, so both are read together under the
            // read lock.
            h.step->cumulativeUsageLockRead("test");
            auto u = std::make_pair(h.step->stepUsageCumulative().usage().ru_utime.tv_sec,
                                    h.step->starterUsageCumulative().usage().ru_utime.tv_sec);
            h.step->cumulativeUsageUnLock("test");
            return u;
        };
        if (c.command == HierarchicalStatusCmd) {
            // Polled, because the log line waited for above is written before the usages are
            // cleared.
            EXPECT_TRUE(waitFor([&] { return usages() == std::make_pair(0L, 0L); }));
        } else {
            // Here nothing may change, and a comparison made too early would pass before a late
            // clearing. The sender is therefore waited out first, then both values are compared.
            EXPECT_TRUE(settled(h));
            EXPECT_EQ(usages(), std::make_pair(5L, 7L));
        }
        EXPECT_TRUE(settled(h));
    }
}

}  // namespace

#ifdef QV_GOLDEN_DIR
namespace {

TEST_F(HierCycleTest, AParentTakesTheGoldenListToAStartd) {
    // The bytes of the list a child sends its parent at 233 (the wire tests
    // keep them): the parent reads _terminating, the list and the usages.
    std::ifstream in(std::string(QV_GOLDEN_DIR) + "/startd_hier_158_peer233_step233_startd.bin", std::ios::binary);
    ASSERT_TRUE(in.good());
    const std::vector<unsigned char> body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const char* child = "gold-158-startd233";
    // The sender must be a known machine with a version above 232, so that the receiver reads the
    // longer record with its terminating item.
    QvMachine::get_machine(child)->setVersion(238);
    HeldHierStep h("gold.158.startd233.0");
    h.step->dispatched(1700000200);
    h.step->setAcctingBits(Step::ACCTING_ON);
    // The sender is listed as a child, since a list from any other machine is refused. kid64 never
    // reports, so the cycle stays open and the merged status can still be examined.
    h.tree(1, Parent, {child, Kid2});
    ASSERT_EQ(d.Starters.addEntry(h.step), 1);
    Pair p;
    // One record of those bytes: its mark, then the body.
    std::vector<unsigned char> record{static_cast<unsigned char>(0x80 | (body.size() >> 24)),
                                      static_cast<unsigned char>(body.size() >> 16),
                                      static_cast<unsigned char>(body.size() >> 8),
                                      static_cast<unsigned char>(body.size())};
    // The mark is four bytes, high byte first, with the top bit set for the last fragment and the
    // length in the other bits: a body of 300 bytes would get 80 00 01 2c.
    record.insert(record.end(), body.begin(), body.end());
    // Written straight to the descriptor, because the bytes are already encoded and the stream
    // would encode them again. The stream itself is used only to read the answer.
    ASSERT_EQ(::write(p.client->get_fd(), record.data(), record.size()), static_cast<ssize_t>(record.size()));
    {
        HierarchicalStatusUpdateInboundTransaction t(*p.server, QvMachine::get_machine(child));
        t.do_command();
    }
    EXPECT_EQ(p.answer(), 1);
    h.step->HStatusLock();
    // The results are copied out while the lock is held and checked after it is released, so a
    // failed check cannot leave the step locked.
    const bool terminated = h.step->childHasTerminated(string(child));
    UiLink<QvMachine>* at = nullptr;
    Status* got = h.step->childrenStatus().find(*QvMachine::get_machine(child), at)
                      ? h.step->childrenStatus().attribute(at)
                      : nullptr;
    // -1 stands for a child that was not found, so a missing entry fails the comparison instead of
    // ending in a null pointer.
    const int state = got != nullptr ? static_cast<int>(got->state()) : -1;
    const int exit = got != nullptr ? got->exitStatus() : -1;
    h.step->HStatusUnLock();
    EXPECT_TRUE(terminated);
    EXPECT_EQ(state, S::STATE_COMPLETED);
    EXPECT_EQ(exit, 3);
    EXPECT_EQ(h.step->stepUsageCumulative().usage().ru_utime.tv_sec, 5);
    EXPECT_EQ(h.step->starterUsageCumulative().usage().ru_utime.tv_sec, 7);
    d.Starters.removeEntry(h.step);
}

}  // namespace
#endif
