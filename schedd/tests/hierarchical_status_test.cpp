// The status lists and accounting lists that come up a step's tree of
// startds, over a socket pair into an in-process daemon.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "FiledStep.h"
#include "RecordingDaemon.h"
#include "TransactionExchange.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "job/DispatchUsage.h"
#include "job/HierarchicalCommunique.h"
#include "job/Job.h"
#include "schedd/AcctUpdateInboundTransaction.h"
#include "schedd/HierarchicalAcctUpdateInboundTransaction.h"
#include "schedd/HierarchicalStatusUpdateInboundTransaction.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "thread/tests/LogCapture.h"

using namespace scheddtest;

namespace {

// Filed steps are dispatched at this time and lists carry it by default, so a list matches its
// step unless a test changes the list's dispatch.
constexpr time_t Dispatched = 1700000100;

// A daemon that records the remove orders and the deferred orders.
struct HDaemon : RecordingDaemon {
    struct Sent {
        int cmd;
        std::vector<std::string> dest;
    };
    std::vector<Sent> sent;
    // Keeps the command and a copy of the destination names, in order, and sends nothing, so a
    // test can compare whole orders.
    void sendHierJobCmd(HierarchicalCommunique* hc, string&, int cmd, Vector<string>*, time_t, bool, int*,
                        Vector<string>*, Vector<string>*, int, int64_t, string*) override {
        Sent s{cmd, {}};
        for (int i = 0; i < hc->destinations().size(); ++i) s.dest.push_back(hc->destinations()[i].c_str());
        sent.push_back(s);
    }
    void sendRejectOrders(ScheddStep*) override { calls.add("rejectOrders"); }
    // Answers 0 without looking at the step; the call's name in the record is what a test can see
    // of it.
    int sendVacateOrders(ScheddStep*, int*) override {
        calls.add("vacateOrders");
        return 0;
    }
    void sendRemoveOrders(ScheddStep*, Step::state_code, int*) override { calls.add("removeOrders"); }
};

struct Entry {
    std::string machine;
    Status::state_code state;
    long utime = 0;  // dispatch usage (160)
    const char* event = nullptr;  // an accounting event in it
    int smt = 0;                  // the host's SMT state
};

// What one peer sends. The defaults describe a complete record from a peer at 238 without usages,
// and a test changes just the fields it is about.
struct List {
    std::string id;
    int dispatch = static_cast<int>(Dispatched);
    // Goes out as its own field and also picks the list's encoding: from 220 on the fast path,
    // below that the tagged form.
    int oldest = 238;
    int acct = 0;
    std::vector<Entry> entries;
    bool usages = false;
    long rollup = 0;
    int items = -1;  // fields written before the record is cut; -1 all
    // The default of -100 means that no second record with a network count follows.
    int networks = -100;
};

// 158 (withDispatch) or 160 from peer.
template <class T>
int sendList(const List& l, const char* peer, bool withDispatch, int version = 238) {
    // The lambda plays the peer's side while exchange runs transaction T on the daemon's side. The
    // result is the acknowledgement, with -99 when none came.
    return exchange<T>(peer, version, [&](QvStream& c) {
        // A record has at most seven fields, so 1000 amounts to no limit.
        int left = l.items < 0 ? 1000 : l.items;
        // Once left has run out, later fields are skipped too, so a cut record is a prefix of the
        // full one. With items = 2, a 158 ends after the id and the dispatch time.
        auto item = [&](const std::function<void()>& f) {
            if (left-- > 0) f();
        };
        string id(l.id.c_str());
        int dispatch = l.dispatch, oldest = l.oldest, acct = l.acct;
        // The order of the items is the wire order: id, dispatch, oldest, acct, list, two usages.
        // A 160 leaves out dispatch and acct, which makes three fields when no usages are asked
        // for.
        item([&] { c.route(id); });
        if (withDispatch) item([&] { c.route(dispatch); });
        // Peers at 232 or below send neither of these two fields, and a receiver that expected
        // them would read the list out of step.
        if (version > 232) {
            item([&] { c.route(oldest); });
            if (withDispatch) item([&] { c.route(acct); });
        }
        Step::MachineStatusSet set;
        // insert_first puts a status at the head, so walking the entries backwards leaves the set
        // in the order the test wrote them.
        for (auto it = l.entries.rbegin(); it != l.entries.rend(); ++it) {
            Status* s = new Status();
            s->state(it->state);
            s->setHostSmtState(it->smt);
            DispatchUsage* du = new DispatchUsage();
            du->stepRusage().usage().ru_utime.tv_sec = it->utime;
            if (it->event != nullptr) du->addEvent(2, string(it->event), 1700000100);
            s->dispatchUsage(du);
            Step::MachineStatusSet::cursor_t cur = nullptr;
            set.insert_first(*QvMachine::get_machine(it->machine.c_str()), s, cur);
        }
        // Both conditions must hold for the fast path: a peer above 232 whose oldest is below 220
        // still sends the tagged list, like an older peer.
        item([&] {
            if (version > 232 && oldest >= 220) set.encodeFastPath(c);
            else c.route(static_cast<Element*>(&set));
        });
        if (l.usages) {
            // The second usage is twice the first, for example 14 against 7, so a total shows
            // which of the two was added.
            Rusage a, b;
            a.usage().ru_utime.tv_sec = l.rollup;
            b.usage().ru_utime.tv_sec = 2 * l.rollup;
            item([&] { a.routeFastPath(c); });
            item([&] { b.routeFastPath(c); });
        }
        // The record is closed even when fields were left out, so the receiver finds a short
        // record rather than waiting for more data.
        c.endofrecord(TRUE);
        // The network count travels in a record of its own, after the list.
        if (l.networks != -100) {
            int n = l.networks;
            c.route(n);
            c.endofrecord(TRUE);
        }
    });
}

// The id is that of a step, the filed job's id with the step number behind it: step 0 of hs.1 is
// hs.1.0.
List listOf(const char* id) {
    List l;
    l.id = id;
    return l;
}

int send158(const List& l, const char* peer, int version = 238) {
    return sendList<HierarchicalStatusUpdateInboundTransaction>(l, peer, true, version);
}
// Passes false for withDispatch, so this message carries no dispatch time and finds its step by
// the id alone.
int send160(const List& l, const char* peer, int version = 238) {
    return sendList<HierarchicalAcctUpdateInboundTransaction>(l, peer, false, version);
}

// A filed job of one step over the named machines.
// The step's level-1 machine count is fanout.
struct Filed : FiledStep {
    Filed(RkDaemon& d, const char* id, std::vector<std::string> machines, Status::state_code st,
          Step::state_code state, int fanout = 0)
        : FiledStep(d, id, machines, st, state, Dispatched) {
        // With the default of 0 no machine counts as level 1. With 1 it is the machine after the
        // first one.
        step->fanout(fanout);
        ss->createMachineList();
    }
};

}  // namespace

TEST(HierarchicalStatus, AnswersAndRemovesWhatTheStepDoesNotHold) {
    HDaemon d;
    // A count that is already set keeps the answer to a good list at 1. Where it is left unset, as
    // in the next test, the answer is 99 and a count is expected back.
    d.numberOfNetworks(1);
    Filed f(d, "hs.1", {"hs-a", "hs-b"}, Status::STATE_PENDING, Step::STATE_PENDING);
    // Unknown step and another dispatch: -1, every listed machine told to drop it.
    List unknown = listOf("hs.9.0");
    unknown.entries = {{"hs-a", Status::STATE_READY}, {"hs-x", Status::STATE_READY}};
    EXPECT_EQ(-1, send158(unknown, "hs-a"));
    List other = listOf("hs.1.0");
    // The id is right but the time is 7 seconds off, which is enough to treat the list as one
    // about another dispatch.
    other.dispatch += 7;
    other.entries = {{"hs-b", Status::STATE_READY}};
    EXPECT_EQ(-1, send158(other, "hs-a"));
    ASSERT_EQ(2u, d.sent.size());
    EXPECT_EQ(HierarchicalRemoveStepCmd, d.sent[0].cmd);
    EXPECT_EQ((std::vector<std::string>{"hs-a", "hs-x"}), d.sent[0].dest);
    EXPECT_EQ((std::vector<std::string>{"hs-b"}), d.sent[1].dest);
    // The step does hold hs-b, but hs-b was reported for the other dispatch only, so its status
    // must not have moved.
    EXPECT_EQ(Status::STATE_PENDING, f.status("hs-b")->state());

    // Known: the held machines applied, the stranger alone gets the order,
    // and the flags end at 1.
    d.sent.clear();
    List known = listOf("hs.1.0");
    // A dispatch time of 0 is accepted for a step dispatched at another time, so this list goes
    // through on its id.
    known.dispatch = 0;
    known.entries = {{"hs-a", Status::STATE_READY}, {"hs-q", Status::STATE_READY}, {"hs-b", Status::STATE_READY}};
    EXPECT_EQ(1, send158(known, "hs-a"));
    EXPECT_EQ(Status::STATE_READY, f.status("hs-a")->state());
    EXPECT_EQ(Status::STATE_READY, f.status("hs-b")->state());
    ASSERT_EQ(1u, d.sent.size());
    // The stranger stands between the two held machines, so this also shows that it does not end
    // the walk: hs-b after it was applied.
    EXPECT_EQ((std::vector<std::string>{"hs-q"}), d.sent[0].dest);
    EXPECT_EQ(NONE_STATE, f.ss->hierarchicalPendingFlags());
}

TEST(HierarchicalStatus, SkipsFinalAndRefusedStatusesAndAsksForNetworks) {
    // Declared ahead of the daemon so that the messages of the whole exchange are caught.
    LogCapture log(D_ALWAYS);
    HDaemon d;
    Filed f(d, "hs.2", {"hs-a", "hs-b"}, Status::STATE_PREEMPTED, Step::STATE_PREEMPT_PENDING);
    // The two machines are turned down for different reasons: hs-b is already final, while hs-a is
    // preempted within a step that is being preempted.
    f.status("hs-b")->state(Status::STATE_COMPLETED);
    List l = listOf("hs.2.0");
    l.entries = {{"hs-a", Status::STATE_RUNNING}, {"hs-b", Status::STATE_RUNNING}};
    l.networks = 3;
    // 99 acknowledges the list and asks for the network count. The peer's second record carries 3,
    // which the daemon then stores.
    EXPECT_EQ(99, send158(l, "hs-a"));
    EXPECT_EQ(3, d.numberOfNetworks());
    EXPECT_EQ(Status::STATE_COMPLETED, f.status("hs-b")->state());
    EXPECT_NE(std::string::npos, log.text().find("H_STATUS_UPDATE: hs.2.0 Status for machine hs-b is already terminated."))
        << log.text();
    // A preempted machine does not run again while its step is being preempted.
    EXPECT_EQ(Status::STATE_PREEMPTED, f.status("hs-a")->state());
    EXPECT_NE(std::string::npos, log.text().find("H_STATUS_UPDATE: The received step status will be ignored.\n"));
}

TEST(HierarchicalStatus, DefersOrdersToTheEndOfTheList) {
    HDaemon d;
    d.numberOfNetworks(1);
    Filed f(d, "hs.3", {"hs-a", "hs-b"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    List l = listOf("hs.3.0");
    // Both machines finish in one list, so either report could lead to a complete order by itself;
    // the orders wait until the list is through.
    l.entries = {{"hs-a", Status::STATE_COMPLETED}, {"hs-b", Status::STATE_COMPLETED}};
    EXPECT_EQ(1, send158(l, "hs-a"));
    // The flags collect what the list calls for and must be back at NONE_STATE afterwards, or the
    // next list would start with leftover orders.
    EXPECT_EQ(NONE_STATE, f.ss->hierarchicalPendingFlags());
    const std::string calls = d.calls.joined();
    // One complete order after the list, however many reports led there.
    size_t n = 0;
    // Searches on from one past the last hit, so repeated calls are counted one by one in the
    // joined text.
    for (size_t p = calls.find("complete"); p != std::string::npos; p = calls.find("complete", p + 1)) ++n;
    EXPECT_EQ(n, 1u) << calls;
}

namespace {

// The job ids and step ids of each record of a history file.
std::vector<std::string> historySteps(const std::string& file) {
    std::vector<std::string> out;
    FileDesc* fd = FileDesc::open(file.c_str(), O_RDONLY, 0);
    // A history file that does not exist yet reads as no steps, which is what the completion test
    // expects before its step has ended.
    if (fd == nullptr) return out;
    QvStream s(fd, 5);
    // Direction and route flag must be set before the first record is read, since they govern how
    // the jobs are decoded.
    s.decode();
    s.routeFlag(Step::HistoryRoute);
    for (;;) {
        // Moves to the start of the next record, ahead of the first one as well. Without it a
        // decode would begin wherever the last one stopped.
        s.skiprecord();
        Element* e = nullptr;
        // The end of the file shows up as a failed decode, so this is the loop's normal way out.
        if (!Element::route_decode(s, e) || e == nullptr) break;
        if (Job* j = dynamic_cast<Job*>(e)) {
            JobStep::cursor_t c = nullptr;
            for (Step* st = j->getFirstJobStep(c); st != nullptr; st = j->getNextJobStep(c))
                out.push_back(st->id().c_str());
        }
        // The decoded element belongs to this loop and is given back whether or not it was a job.
        Element::discard(e);
    }
    return out;
}

// The real completion path behind the 158: the complete orders, the
// orders' destinations and the history file.
struct CompletingDaemon : HDaemon {
    std::string dir;
    CompletingDaemon() {
        // mkdtemp writes the chosen name into the template, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/schedd-hcomplete-XXXXXX";
        dir = mkdtemp(tmpl);
        processFlags(RkDaemon::KeepJobHistory);
        jobHistoryFile(string((dir + "/history").c_str()));
    }
    ~CompletingDaemon() override {
        // The daemon lets go of the history file name before the directory under it is removed.
        jobHistoryFile(string());
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void sendCompleteOrders(ScheddStep* ss) override {
        calls.add("complete");
        // The name is noted first, then the daemon's real code runs, so the order goes on to its
        // destinations instead of ending here.
        RkDaemon::sendCompleteOrders(ss);
    }
    // Goes straight to RkDaemon, so that the real choice of destinations is made; the result comes
    // out in sendHierJobCmd, where it is recorded.
    void sendCommands(ScheddStep* ss, RkStep* step, int command, int* signal) override {
        RkDaemon::sendCommands(ss, step, command, signal);
    }
    // Picks out one command, since the same list can also hold remove orders.
    std::vector<Sent> ordersOf(int cmd) const {
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (s.cmd == cmd) out.push_back(s);
        return out;
    }
    std::vector<std::string> history() const { return historySteps(dir + "/history"); }
};

}  // namespace

// Completions through 158 move the step as the same completions in 63s do:
// the first machine's completion sends one complete order to the machines
// still running and leaves the step COMPLETE_PENDING; the last one completes
// it into the history.
TEST(HierarchicalStatus, CompletionsInAListCompleteTheStep) {
    struct Case {
        const char* what;
        Step::parallel_mode mode;
        std::vector<std::string> machines;
        std::vector<std::string> first;  // completed in the first list
        std::vector<std::string> ordered;  // the complete order's destinations; empty: none, done at once
    };
    const Case cases[] = {
        {"parallel, the first machine alone", Step::PARALLEL, {"hp-a", "hp-b", "hp-c"}, {"hp-a"}, {"hp-b", "hp-c"}},
        {"parallel, two in one list", Step::PARALLEL, {"hq-a", "hq-b", "hq-c"}, {"hq-b", "hq-a"}, {"hq-c"}},
        {"serial", Step::SERIAL, {"hs-s"}, {"hs-s"}, {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new daemon per case brings its own directory, so the history holds nothing from the
        // case before.
        CompletingDaemon d;
        d.numberOfNetworks(1);
        const std::string id = "hd." + std::to_string(++n);
        Filed f(d, id.c_str(), c.machines, Status::STATE_RUNNING, Step::STATE_RUNNING);
        f.step->mode(c.mode);
        f.step->setAcctingBits(1);
        f.step->started(Dispatched + 1);
        List l = listOf((id + ".0").c_str());
        for (const std::string& m : c.first) l.entries.push_back({m, Status::STATE_COMPLETED});
        // The sender is the first entry, which in the second case is hq-b, not the step's first
        // machine hq-a.
        EXPECT_EQ(1, send158(l, c.first.front().c_str()));
        EXPECT_EQ(NONE_STATE, f.ss->hierarchicalPendingFlags());
        const auto orders = d.ordersOf(CompleteJobCmd);
        if (c.ordered.empty()) {
            EXPECT_TRUE(orders.empty());
        } else {
            ASSERT_EQ(1u, orders.size()) << d.calls.joined();
            // Machines completed in the same list get no order: with hq-b and hq-a reported
            // together, hq-c alone is told.
            EXPECT_EQ(c.ordered, orders[0].dest);
            EXPECT_EQ(Step::STATE_COMPLETE_PENDING, f.step->state());
            // COMPLETE_PENDING is not an end, so no record may have been written yet.
            EXPECT_TRUE(d.history().empty());

            // The rest report: the step completes, with no second order.
            List rest = listOf((id + ".0").c_str());
            // Takes the machines missing from the first list: hp-b and hp-c in the first case,
            // hq-c in the second.
            for (const std::string& m : c.machines)
                if (std::find(c.first.begin(), c.first.end(), m) == c.first.end())
                    rest.entries.push_back({m, Status::STATE_COMPLETED});
            EXPECT_EQ(1, send158(rest, rest.entries.front().machine.c_str()));
        }
        EXPECT_EQ(Step::STATE_COMPLETED, f.step->state()) << d.calls.joined();
        // Counted over both lists: the second list must not bring a further order, and the serial
        // step needs none.
        EXPECT_EQ(c.ordered.empty() ? 0u : 1u, d.ordersOf(CompleteJobCmd).size());
        // Exactly one record with one step; a completion handled twice would show here as a second
        // id.
        EXPECT_EQ(std::vector<std::string>{id + ".0"}, d.history());
    }
}

TEST(HierarchicalStatus, RollupGoesByTheSendersPlaceInTheTree) {
    // The place is the sender's position among the step's machines. With fanout 1, ru-b at
    // position 1 is level 1 and ru-c at position 2 is not; a fanout of 5 takes in the rest of the
    // three machines.
    struct Case {
        const char* what;
        const char* sender;
        int fanout;
        bool toTotals;
        int cachedFlag;  // of the sender's stored status
    };
    const Case cases[] = {
        {"first machine (its flag untouched)", "ru-a", 0, true, 1},
        {"level-1 machine", "ru-b", 1, true, 0},
        {"second machine, no level-1", "ru-b", 0, false, 1},
        {"beyond level 1", "ru-c", 1, false, 1},
        {"fanout past the machines", "ru-c", 5, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HDaemon d;
        d.numberOfNetworks(1);
        Filed f(d, "ru.1", {"ru-a", "ru-b", "ru-c"}, Status::STATE_RUNNING, Step::STATE_RUNNING, c.fanout);
        // The flag starts at the opposite of what the list should leave there, so a missing update
        // shows. The first machine is the exception and keeps its 1.
        if (!c.toTotals) f.status(c.sender)->fromFailureTx(0);
        else f.status(c.sender)->fromFailureTx(1);
        List l = listOf("ru.1.0");
        l.acct = 1;
        l.usages = true;
        l.rollup = 7;
        l.entries = {{c.sender, Status::STATE_COMPLETED}};
        EXPECT_EQ(1, send158(l, c.sender));
        // The total is 7 and not 14, so the first of the two usages is the one added. Otherwise
        // the total stays 0 and the failure rollup is counted instead.
        EXPECT_EQ(c.toTotals ? 7 : 0, f.ss->stepUsageTotal().usage().ru_utime.tv_sec);
        EXPECT_EQ(c.toTotals ? 0 : 1, f.ss->failureRollupCount());
        EXPECT_EQ(c.cachedFlag, f.status(c.sender)->fromFailureTx());
    }
}

TEST(HierarchicalStatus, CutRecordsAreNotAnsweredNorApplied) {
    // The full record has seven fields, so 0 to 6 cuts it after each possible prefix. Five fields
    // reach through the machine list, and both usages follow.
    for (int items = 0; items < 7; ++items) {
        SCOPED_TRACE(items);
        HDaemon d;
        d.numberOfNetworks(1);
        Filed f(d, "hc.1", {"hc-a"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
        List l = listOf("hc.1.0");
        l.acct = 1;
        l.usages = true;
        // A completion would change the state and lead to orders if a part of a cut record were
        // applied.
        l.entries = {{"hc-a", Status::STATE_COMPLETED}};
        l.items = items;
        const int ack = send158(l, "hc-a");
        // Cut inside the usages: -1; before them: no answer.
        EXPECT_EQ(items >= 5 ? -1 : -99, ack);
        EXPECT_EQ(Status::STATE_RUNNING, f.status("hc-a")->state());
        EXPECT_TRUE(d.sent.empty());
    }
}

TEST(HierarchicalStatus, OlderPeersSendTheTaggedListAndNoVersions) {
    HDaemon d;
    d.numberOfNetworks(1);
    Filed f(d, "ho.1", {"ho-a"}, Status::STATE_PENDING, Step::STATE_PENDING);
    // The version is set on the machine as well as on the stream, so both agree on an old peer.
    QvMachine::get_machine("ho-a")->setVersion(219);
    List l = listOf("ho.1.0");
    l.entries = {{"ho-a", Status::STATE_READY}};
    // At 219 the record has no oldest and no acct field, and the list goes out tagged although
    // oldest is 238 in the list.
    EXPECT_EQ(1, send158(l, "ho-a", 219));
    EXPECT_EQ(Status::STATE_READY, f.status("ho-a")->state());
}

TEST(HierarchicalAcct, CopiesUsagesAndRecountsAtTheMachineCount) {
    HDaemon d;
    Filed f(d, "ha.1", {"ha-a", "ha-b", "ha-c", "ha-d"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    f.ss->initStatus();
    List unknown = listOf("ha.9.0");
    unknown.entries = {{"ha-a", Status::STATE_RUNNING, 3}};
    // An unknown step is refused with -1 even though another step holds ha-a, and that step's
    // count does not move.
    EXPECT_EQ(-1, send160(unknown, "ha-a"));
    EXPECT_EQ(0, f.ss->acctUpdateCount());

    List l = listOf("ha.1.0");
    // ha-z is not one of the step's machines. It stands between held ones and must be passed over
    // without stopping the copy or being counted.
    l.entries = {{"ha-a", Status::STATE_RUNNING, 3}, {"ha-z", Status::STATE_RUNNING, 9},
                 {"ha-b", Status::STATE_RUNNING, 4}, {"ha-c", Status::STATE_RUNNING, 5}};
    EXPECT_EQ(1, send160(l, "ha-a"));
    ASSERT_NE(nullptr, f.status("ha-a")->dispatchUsage());
    EXPECT_EQ(3, f.status("ha-a")->dispatchUsage()->stepRusage().usage().ru_utime.tv_sec);
    EXPECT_EQ(5, f.status("ha-c")->dispatchUsage()->stepRusage().usage().ru_utime.tv_sec);
    // Four entries were sent and three were copied, one short of the four machines at which the
    // count restarts.
    EXPECT_EQ(3, f.ss->acctUpdateCount());
    // The fourth update reaches the machine count: totals again, count restarts.
    List one = listOf("ha.1.0");
    one.entries = {{"ha-d", Status::STATE_RUNNING, 6}};
    EXPECT_EQ(1, send160(one, "ha-d"));
    EXPECT_EQ(0, f.ss->acctUpdateCount());

    // Cut records: no answer, nothing copied.
    for (int items = 0; items < 3; ++items) {
        // Without usages a 160 has three fields, id, oldest and list, so 0 to 2 covers each cut.
        // The 42 would be seen below if one of them were copied.
        List cut = listOf("ha.1.0");
        cut.entries = {{"ha-a", Status::STATE_RUNNING, 42}};
        cut.items = items;
        EXPECT_EQ(-99, send160(cut, "ha-a"));
    }
    EXPECT_EQ(3, f.status("ha-a")->dispatchUsage()->stepRusage().usage().ru_utime.tv_sec);
}

namespace {
// The step's record of the machine, with the usage and event given.
void storeUsage(Status* st, long utime, const char* event) {
    // A new record takes the place of what the status held, so events stored earlier do not carry
    // over.
    DispatchUsage* du = new DispatchUsage();
    du->stepRusage().usage().ru_utime.tv_sec = utime;
    if (event != nullptr) du->addEvent(3, string(event), 1700000150);
    st->dispatchUsage(du);
}

// Expects a status that has a dispatch usage; it does not test for one.
long utimeOf(Status* st) { return st->dispatchUsage()->stepRusage().usage().ru_utime.tv_sec; }

// 60 from peer at 238: its dispatch usage with the one event.
int send60(const char* id, const char* peer, long utime, const char* event) {
    // A 60 holds one status and no machine name, so the peer's name is what decides whose record
    // it updates.
    return exchange<AcctUpdateInboundTransaction>(peer, 238, [&](QvStream& c) {
        string sid(id);
        int oldest = 238;
        c.route(sid);
        c.route(oldest);
        Status st;
        st.state(Status::STATE_RUNNING);
        storeUsage(&st, utime, event);
        st.routeFastPath(c);
        c.endofrecord(TRUE);
    });
}
}  // namespace

TEST(HierarchicalAcct, AStoredCompletedEventKeepsItsRecordAndIsNotCounted) {
    LogCapture log(0x100001);
    HDaemon d;
    Filed f(d, "hc.1", {"hc-a", "hc-b", "hc-c"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    f.ss->initStatus();
    // One machine already has its final record and the other does not, so a single list exercises
    // both outcomes.
    storeUsage(f.status("hc-a"), 8, "completed");
    storeUsage(f.status("hc-b"), 1, "started");

    List l = listOf("hc.1.0");
    // The events are chosen so that a merge would show: hc-a would gain preempt_start, and hc-b
    // would end up with two events.
    l.entries = {{"hc-a", Status::STATE_RUNNING, 3, "preempt_start"}, {"hc-b", Status::STATE_RUNNING, 4, "completed"}};
    EXPECT_EQ(1, send160(l, "hc-a"));
    // hc-a keeps its final record; hc-b takes the received one, events too.
    EXPECT_EQ(8, utimeOf(f.status("hc-a")));
    ASSERT_NE(nullptr, f.status("hc-a")->dispatchUsage()->findEvent("completed"));
    EXPECT_EQ(nullptr, f.status("hc-a")->dispatchUsage()->findEvent("preempt_start"));
    EXPECT_EQ(4, utimeOf(f.status("hc-b")));
    // One event, not two: the received record replaced the stored one with its started event.
    EXPECT_EQ(1, f.status("hc-b")->dispatchUsage()->eventCount());
    EXPECT_NE(nullptr, f.status("hc-b")->dispatchUsage()->findEvent("completed"));
    // hc-b alone was copied, so of two entries one counts.
    EXPECT_EQ(1, f.ss->acctUpdateCount());
    EXPECT_NE(std::string::npos, log.text().find("H_ACCT_UPDATE: hc.1.0 completed event existed for machine hc-a, skip copy.\n"))
        << log.text();
    EXPECT_NE(std::string::npos, log.text().find("step hc.1.0, machine hc-a, complete_event_existed: 1.\n"));
    EXPECT_NE(std::string::npos, log.text().find("step hc.1.0, machine hc-b, complete_event_existed: 0.\n"));

    // Now hc-b holds "completed" too: a second 160 leaves both and counts none.
    List again = listOf("hc.1.0");
    // This entry has no event and a usage of 40, so hc-b staying at 4 is due to the completed
    // event it took from the list before.
    again.entries = {{"hc-b", Status::STATE_RUNNING, 40}};
    EXPECT_EQ(1, send160(again, "hc-b"));
    EXPECT_EQ(4, utimeOf(f.status("hc-b")));
    EXPECT_EQ(1, f.ss->acctUpdateCount());

    // 60 makes no such test: hc-a's record is replaced and counted; with
    // hc-c's the count reaches the three machines and restarts.
    EXPECT_EQ(1, send60("hc.1.0", "hc-a", 9, nullptr));
    EXPECT_EQ(9, utimeOf(f.status("hc-a")));
    // The 60 brought no event, so the stored completed event went with the old record.
    EXPECT_EQ(0, f.status("hc-a")->dispatchUsage()->eventCount());
    // One from the first 160 and one from this 60; the next update makes three, the machine count.
    EXPECT_EQ(2, f.ss->acctUpdateCount());
    EXPECT_EQ(1, send60("hc.1.0", "hc-c", 5, "started"));
    EXPECT_EQ(0, f.ss->acctUpdateCount());
}

TEST(HierarchicalStatus, FinalStatusesOfTheListRecordTheirHostsSmtState) {
    HDaemon d;
    d.numberOfNetworks(2);
    Filed f(d, "hm.1", {"hm-a", "hm-b", "hm-c"}, Status::STATE_RUNNING, Step::STATE_RUNNING);
    List l = listOf("hm.1.0");
    // hm-b reports 3 but is still running, so its state must not be taken. hm-c reports 0, which
    // must stay apart from the -1 of a host without a record.
    l.entries = {{"hm-a", Status::STATE_COMPLETED, 0, nullptr, 1},
                 {"hm-b", Status::STATE_RUNNING, 0, nullptr, 3},
                 {"hm-c", Status::STATE_REMOVED, 0, nullptr, 0}};
    EXPECT_EQ(1, send158(l, "hm-a"));
    EXPECT_EQ(1, f.step->smtStatus(string("hm-a")));
    EXPECT_EQ(-1, f.step->smtStatus(string("hm-b")));
    EXPECT_EQ(0, f.step->smtStatus(string("hm-c")));
    // A machine already final is skipped: its record stays.
    l.entries = {{"hm-a", Status::STATE_COMPLETED, 0, nullptr, 3}};
    EXPECT_EQ(1, send158(l, "hm-a"));
    EXPECT_EQ(1, f.step->smtStatus(string("hm-a")));
}
