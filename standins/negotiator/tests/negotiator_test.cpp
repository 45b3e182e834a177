// The central manager stand-in against peers that play a schedd (nodea), a
// startd (nodeb) and a resource manager: jobs in, start orders out, the
// answers and notices that move a step, the resync and the fair-share
// answers. Each test has its own directory, hosts file and configuration.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/Step.h"
#include "net/ChildProgram.h"
#include "sdo/IntegerElement.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"

namespace {

// A job of a schedd on nodea with serial steps numbered from 0.
Job* makeJob(const std::string& id, int steps, time_t queued, Step::state_code state = Step::STATE_IDLE) {
    Job* j = new Job;
    j->get_ref("test");
    j->id(id.c_str());
    j->number(1);
    j->scheddHost("nodea.test");
    j->queued(queued);
    for (int i = 0; i < steps; ++i) {
        Step* s = new Step;
        s->id((id + "." + std::to_string(i)).c_str());
        s->insertState(state);
        s->prio(7 + i);
        j->addStep(s);
    }
    return j;
}

// The step of a start order: its id, then the step object.
struct StartOrder {
    std::string id;
    Step* step = nullptr;
    ~StartOrder() {
        if (step) step->rel_ref("test");
    }
};

bool readOrder(const Received& r, StartOrder& out) {
    BodyReader b = r.reader();
    out.id = b.readString();
    return b.read([&](QvStream& s) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return false;
        out.step = dynamic_cast<Step*>(e);
        if (out.step == nullptr) {
            Element::discard(e);
            return false;
        }
        out.step->get_ref("test");
        return true;
    });
}

// The journal's lines as key=value maps.
std::vector<std::map<std::string, std::string>> journal(const std::string& path) {
    std::vector<std::map<std::string, std::string>> out;
    std::ifstream in(path);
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

class Negotiator : public testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/negotiator-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        std::ofstream(dir_ + "/hosts") << "127.0.0.2 nodea.test nodea\n"
                                          "127.0.0.3 nodeb.test nodeb\n"
                                          "127.0.0.4 cm.test cm\n"
                                          "127.0.0.5 resd.test resd\n";
        setenv("QV_HOSTS_FILE", (dir_ + "/hosts").c_str(), 1);
        schedd_port_ = schedd_.listenTcp("127.0.0.2");
        ASSERT_GT(schedd_port_, 0);
        // The schedd side of a resync: no jobs, then the queues unblocked.
        schedd_.on(SendAllJobsCmd, [](Exchange& x) { x.reply(Outgoing::record().putInt(QV_IntegerType).putInt(0)); });
        schedd_.on(EnableNegotiatorQueue, [](Exchange& x) { x.answer(1); });
    }
    void TearDown() override {
        if (cm_) stop();
        schedd_.stop();
        unsetenv("QV_HOSTS_FILE");
        std::system(("rm -rf " + dir_).c_str());
    }

    // Starts the stand-in; fairShare < 0 leaves FAIR_SHARE_INTERVAL out.
    void start(int fairShare = 300, const std::string& machines = "nodeb.test: type = machine\n", int slots = 1,
               std::vector<std::string> extra = {}) {
        std::ofstream(dir_ + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << dir_ << "/Quarv_config\n";
        std::ofstream cfg(dir_ + "/Quarv_config");
        cfg << "ADMIN_FILE = " << dir_ << "/Quarv_admin\n"
            << "CENTRAL_MANAGER_HOST = cm\nCENTRAL_MANAGER_STREAM_PORT = 0\n"
            << "SCHEDD_STREAM_PORT = " << schedd_port_ << "\n";
        if (fairShare >= 0) cfg << "FAIR_SHARE_INTERVAL = " << fairShare << "\n";
        cfg.close();
        std::ofstream(dir_ + "/Quarv_admin") << "nodea.test: type = machine\n  schedd_runs_here = true\n"
                                                "  startd_runs_here = false\n"
                                             << machines << "  max_starters = " << slots << "\n";
        setenv("QV_MASTER_CFG", (dir_ + "/Quarv.cfg").c_str(), 1);
        setenv("QV_NODE_NAME", "cm", 1);
        std::vector<std::string> args{QV_NEGOTIATOR_PROGRAM, "-f", "-c", dir_, "-j", journalPath(), "-i", "1", "-b", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        cm_.reset(new ChildProgram(args));
        unsetenv("QV_NODE_NAME");
        std::string line;
        ASSERT_TRUE(cm_->readLine(line)) << cm_->errorOutput();
        ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
        port_ = std::stoi(line.substr(5));
        // The start-up resync with the configured schedd.
        ASSERT_TRUE(schedd_.next(SendAllJobsCmd)) << cm_->errorOutput();
        ASSERT_TRUE(schedd_.next(EnableNegotiatorQueue)) << cm_->errorOutput();
    }
    void stop() {
        cm_->signal(SIGTERM);
        EXPECT_TRUE(exitedWith(cm_->wait(), 0)) << cm_->errorOutput();
        cm_.reset();
    }

    std::string journalPath() const { return dir_ + "/journal"; }

    // A connection from the schedd's node.
    std::unique_ptr<PeerConnection> fromSchedd() { return PeerConnection::tcp("cm", port_, "127.0.0.2"); }

    int sendJob(Job* j) {
        auto c = fromSchedd();
        if (!c) return -100;
        Outgoing t = Outgoing(JobNewCmd).from(QV_XactSchedd).to(QV_XactCM).put([j](QvStream& s) {
            Element* e = j;
            Element* nine = Element::allocate_int(9);
            bool ok = s.route(e) && s.route(nine);
            nine->deallocate();
            return ok;
        });
        if (!c->send(t)) return -101;
        std::optional<int> ack = c->readAck();
        c->endOfTransmission();
        return ack ? *ack : -102;
    }

    // A step notice from the schedd: id, dispatch time, then what follows.
    std::optional<int> notice(int command, const std::string& id, int dispatched,
                              std::function<void(Outgoing&)> more = nullptr, const char* from = "127.0.0.2") {
        auto c = PeerConnection::tcp("cm", port_, from);
        if (!c) return std::nullopt;
        Outgoing t = Outgoing(command).from(QV_XactSchedd).to(QV_XactCM).putString(id).putInt(dispatched);
        if (more) more(t);
        if (!c->send(t)) return std::nullopt;
        std::optional<int> ack = c->readAck();
        c->endOfTransmission();
        return ack;
    }

    std::string dir_;
    Peer schedd_;
    int schedd_port_ = 0;
    int port_ = 0;
    std::unique_ptr<ChildProgram> cm_;
};

TEST_F(Negotiator, TwoSerialStepsOnOneSlotGoOneAfterTheOther) {
    std::vector<StartOrder> orders;
    schedd_.on(JobStartCmd, [](Exchange& x) { x.answer(1); });
    start();
    Job* job = makeJob("nodea.1", 2, 1000);
    EXPECT_EQ(sendJob(job), 1);

    std::optional<Received> first = schedd_.next(JobStartCmd);
    ASSERT_TRUE(first) << cm_->errorOutput();
    EXPECT_EQ(first->route, 0x32000003u);
    EXPECT_EQ(first->version, 238);
    EXPECT_EQ(first->from, "cm.test");
    StartOrder o;
    ASSERT_TRUE(readOrder(*first, o));
    EXPECT_EQ(o.id, "nodea.1.0");
    // The submitted step with the dispatch data added.
    ASSERT_EQ(o.step->machineCount(), 1);
    UiLink<QvMachine>* ml = nullptr;
    EXPECT_STREQ(o.step->getFirstMachine(ml)->name().data(), "nodeb.test");
    ASSERT_EQ(o.step->nodes().size(), 1);
    UiLink<Node>* nl = nullptr;
    Node* node = o.step->getFirstNode(nl);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->machineCount(), 1);
    UiLink<QvMachine>* nml = nullptr;
    EXPECT_STREQ(node->getFirstMachine(nml)->name().data(), "nodeb.test");
    EXPECT_EQ(node->machineUsage(nml)->count(), 1);
    EXPECT_EQ(o.step->prio(), 7);
    EXPECT_EQ(o.step->state(), Step::STATE_IDLE);
    EXPECT_GT(o.step->dispatched(), 0);

    // One slot: nothing more until the first step completes.
    EXPECT_FALSE(schedd_.next(JobStartCmd, 2500));
    EXPECT_EQ(notice(JobStartedCmd, "nodea.1.0", static_cast<int>(o.step->dispatched())), 1) << cm_->errorOutput();
    EXPECT_EQ(notice(JobCompletedCmd, "nodea.1.0", static_cast<int>(o.step->dispatched()),
                     [](Outgoing& t) { t.putInt(0); }),
              1);
    std::optional<Received> second = schedd_.next(JobStartCmd);
    ASSERT_TRUE(second) << cm_->errorOutput();
    StartOrder o2;
    ASSERT_TRUE(readOrder(*second, o2));
    EXPECT_EQ(o2.id, "nodea.1.1");
    stop();

    // The journal names the order's dispatch time and its answer.
    bool found = false;
    for (auto& l : journal(journalPath()))
        if (l["dir"] == "out" && l["cmd"] == "3" && l["id"] == "nodea.1.0") {
            EXPECT_EQ(l["dispatched"], std::to_string(o.step->dispatched()));
            EXPECT_EQ(l["answer"], "1");
            EXPECT_EQ(l["machine"], "nodeb.test");
            found = true;
        }
    EXPECT_TRUE(found);
    job->rel_ref("test");
}

TEST_F(Negotiator, RefusedAndLostOrdersAreDispatchedAgainLater) {
    // -4, then a dropped connection, then 1: three orders, later each time.
    std::atomic<int> n{0};
    schedd_.on(JobStartCmd, [&n](Exchange& x) {
        int i = n++;
        if (i == 0) x.answer(-4);
        else if (i == 1) x.hangUp();
        else x.answer(1);
    });
    start();
    Job* job = makeJob("nodea.2", 1, 1000);
    EXPECT_EQ(sendJob(job), 1);
    time_t last = 0;
    for (int i = 0; i < 3; ++i) {
        std::optional<Received> r = schedd_.next(JobStartCmd);
        ASSERT_TRUE(r) << "order " << i << "\n" << cm_->errorOutput();
        StartOrder o;
        ASSERT_TRUE(readOrder(*r, o));
        EXPECT_EQ(o.id, "nodea.2.0");
        EXPECT_GT(o.step->dispatched(), last) << "order " << i;
        last = o.step->dispatched();
    }
    EXPECT_FALSE(schedd_.next(JobStartCmd, 2500)) << "one order outstanding at most";
    job->rel_ref("test");
}

TEST_F(Negotiator, ARejectionBacksTheMachineOffAndTheStepGoesAgainLater) {
    schedd_.on(JobStartCmd, [](Exchange& x) { x.answer(1); });
    start(300, "nodeb.test: type = machine\n", 1, {"-w"});
    Job* job = makeJob("nodea.9", 1, 1000);
    EXPECT_EQ(sendJob(job), 1);
    std::optional<Received> r = schedd_.next(JobStartCmd);
    ASSERT_TRUE(r);
    StartOrder o;
    ASSERT_TRUE(readOrder(*r, o));
    EXPECT_EQ(o.step->startdEnforceWallClock(), 1) << "-w asks the startd to enforce the limit";
    EXPECT_EQ(notice(JobRejectedCmd, "nodea.9.0", static_cast<int>(o.step->dispatched()),
                     [](Outgoing& t) { t.putString("nodeb.test"); }),
              1);
    std::optional<Received> again = schedd_.next(JobStartCmd);
    ASSERT_TRUE(again) << cm_->errorOutput();
    StartOrder o2;
    ASSERT_TRUE(readOrder(*again, o2));
    EXPECT_EQ(o2.id, "nodea.9.0");
    EXPECT_GT(o2.step->dispatched(), o.step->dispatched());
    job->rel_ref("test");
}

TEST_F(Negotiator, AnswerMinusOneFreesTheSlotAndEightForgetsTheStep) {
    schedd_.on(JobStartCmd, [](Exchange& x) { x.answer(-1); });
    start();
    Job* a = makeJob("nodea.3", 1, 1000);
    Job* b = makeJob("nodea.4", 1, 1001);
    EXPECT_EQ(sendJob(a), 1);
    EXPECT_EQ(sendJob(b), 1);
    std::optional<Received> r = schedd_.next(JobStartCmd);
    ASSERT_TRUE(r);
    StartOrder o;
    ASSERT_TRUE(readOrder(*r, o));
    EXPECT_EQ(o.id, "nodea.3.0");
    // The schedd does not know the step: 8 forgets it and the other job goes.
    EXPECT_EQ(notice(JobRemovedCmd, "nodea.3.0", 0), 1);
    bool other = false;
    for (int i = 0; i < 5 && !other; ++i) {
        std::optional<Received> next = schedd_.next(JobStartCmd);
        ASSERT_TRUE(next);
        StartOrder o2;
        ASSERT_TRUE(readOrder(*next, o2));
        other = o2.id == "nodea.4.0";
    }
    EXPECT_TRUE(other);
    a->rel_ref("test");
    b->rel_ref("test");
}

TEST_F(Negotiator, StaleAndForeignNoticesChangeNothing) {
    schedd_.on(JobStartCmd, [](Exchange& x) { x.answer(1); });
    start();
    Job* job = makeJob("nodea.5", 2, 1000);
    EXPECT_EQ(sendJob(job), 1);
    std::optional<Received> r = schedd_.next(JobStartCmd);
    ASSERT_TRUE(r);
    StartOrder o;
    ASSERT_TRUE(readOrder(*r, o));
    const int when = static_cast<int>(o.step->dispatched());
    // A stale 11, a 10 from another node, and an unknown step: answered, no effect.
    EXPECT_EQ(notice(JobRejectedCmd, "nodea.5.0", when - 5, [](Outgoing& t) { t.putString("nodeb.test"); }), 1);
    EXPECT_EQ(notice(JobCompletedCmd, "nodea.5.0", when, [](Outgoing& t) { t.putInt(0); }, "127.0.0.5"), 1);
    EXPECT_EQ(notice(JobStartedCmd, "nodea.99.0", when), 1);
    EXPECT_FALSE(schedd_.next(JobStartCmd, 2500));
    // A current 12 with hold_and_vacate frees the slot and holds the step.
    EXPECT_EQ(notice(JobVacatedCmd, "nodea.5.0", when, [](Outgoing& t) { t.putInt(1); }), 1);
    std::optional<Received> next = schedd_.next(JobStartCmd);
    ASSERT_TRUE(next);
    StartOrder o2;
    ASSERT_TRUE(readOrder(*next, o2));
    EXPECT_EQ(o2.id, "nodea.5.1");
    stop();
    std::map<std::string, std::string> applied;
    for (auto& l : journal(journalPath()))
        if (l["dir"] == "in" && l.count("applied")) applied[l["cmd"] + "/" + l["peer"]] = l["applied"];
    EXPECT_EQ(applied["11/nodea.test"], "0");
    EXPECT_EQ(applied["10/resd.test"], "0");
    EXPECT_EQ(applied["12/nodea.test"], "1");
    job->rel_ref("test");
}

TEST_F(Negotiator, MinusOneForgetsTheStepAndOtherNumbersOutsideTheTableEndTheConnection) {
    schedd_.on(JobStartCmd, [](Exchange& x) { x.answer(1); });
    start();
    Job* job = makeJob("nodea.6", 2, 1000);
    EXPECT_EQ(sendJob(job), 1);
    std::optional<Received> r = schedd_.next(JobStartCmd);
    ASSERT_TRUE(r);
    StartOrder o;
    ASSERT_TRUE(readOrder(*r, o));
    // -1 is answered and the same connection serves the next command.
    auto c = fromSchedd();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(Outgoing(-1).from(QV_XactSchedd).to(QV_XactCM).putString("nodea.6.0").putInt(0)));
    EXPECT_EQ(c->readAck(), 1);
    ASSERT_TRUE(c->send(Outgoing(ScheddInfoTransaction).from(QV_XactSchedd).to(QV_XactCM).put([](QvStream& s) {
        datum d;
        return s.route(&d) != 0;
    })));
    EXPECT_EQ(c->readAck(), 300);
    c->endOfTransmission();
    // The slot came free: step 1 goes.
    std::optional<Received> next = schedd_.next(JobStartCmd);
    ASSERT_TRUE(next);
    StartOrder o2;
    ASSERT_TRUE(readOrder(*next, o2));
    EXPECT_EQ(o2.id, "nodea.6.1");
    for (int bad : {-2, 272}) {
        auto b = fromSchedd();
        ASSERT_TRUE(b);
        ASSERT_TRUE(b->send(Outgoing(bad).from(QV_XactSchedd).to(QV_XactCM).putString("nodea.6.1").putInt(0)));
        EXPECT_FALSE(b->readAck()) << bad;
        EXPECT_TRUE(b->waitClosed(20000)) << bad;
    }
    job->rel_ref("test");
}

TEST_F(Negotiator, ARecurringJobGetsANewBindingEachTimeAndRunsAgain) {
    schedd_.on(JobStartCmd, [](Exchange& x) { x.answer(1); });
    start();
    Job* job = makeJob("nodea.9", 1, 1000);
    std::vector<int> bindings;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto c = fromSchedd();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(RecurringJobArrivedCmd).from(QV_XactSchedd).to(QV_XactCM).put([job](QvStream& s) {
            Element* e = job;
            Element* nine = Element::allocate_int(9);
            bool ok = s.route(e) && s.route(nine);
            nine->deallocate();
            return ok;
        })));
        // One record: the binding, then the acknowledgement.
        std::optional<BodyReader> r = c->readRecord();
        ASSERT_TRUE(r);
        bindings.push_back(r->readInt());
        EXPECT_EQ(1, r->readInt());
        EXPECT_TRUE(r->ok() && r->atEnd());
        c->endOfTransmission();
        std::optional<Received> order = schedd_.next(JobStartCmd);
        ASSERT_TRUE(order) << cm_->errorOutput();
        StartOrder o;
        ASSERT_TRUE(readOrder(*order, o));
        EXPECT_EQ(o.id, "nodea.9.0");
        EXPECT_EQ(notice(JobRemovedCmd, "nodea.9.0", static_cast<int>(o.step->dispatched())), 1);
    }
    ASSERT_EQ(2u, bindings.size());
    EXPECT_GT(bindings[0], 0);
    EXPECT_NE(bindings[0], bindings[1]);
    job->rel_ref("test");
}

TEST_F(Negotiator, ANewJobThatDoesNotDecodeIsNotAnsweredAndAddsNothing) {
    schedd_.on(JobStartCmd, [](Exchange& x) { x.answer(1); });
    start();
    auto c = fromSchedd();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(Outgoing(JobNewCmd).from(QV_XactSchedd).to(QV_XactCM).putInt(QV_IntegerType).putInt(9)));
    EXPECT_FALSE(c->readAck());
    EXPECT_TRUE(c->waitClosed(20000));
    EXPECT_FALSE(schedd_.next(JobStartCmd, 2500));
}

TEST_F(Negotiator, ScheddReportsAreAnsweredWithTheFairShareInterval) {
    struct Case {
        int configured;
        std::vector<std::string> options;
        int expected;
    };
    for (const Case& c : {Case{300, {}, 300}, Case{-1, {}, 0}, Case{300, {"-s", "42"}, 42}}) {
        SCOPED_TRACE(c.expected);
        start(c.configured, "nodeb.test: type = machine\n", 1, c.options);
        auto conn = fromSchedd();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->send(Outgoing(ScheddInfoTransaction).from(QV_XactSchedd).to(QV_XactCM).put([](QvStream& s) {
            datum d;
            std::string bytes = "machine";
            d.dptr = bytes.data();
            d.dsize = static_cast<int>(bytes.size());
            return s.route(&d) != 0;
        })));
        EXPECT_EQ(conn->readAck(), c.expected);
        ASSERT_TRUE(conn->send(Outgoing(SendFairShareDataCmd).from(QV_XactSchedd).to(QV_XactCM).putString("step").putInt(0)));
        EXPECT_EQ(conn->readAck(), c.expected) << "the same connection serves the next command";
        conn->endOfTransmission();
        stop();
    }
}

TEST_F(Negotiator, AResetBringsAResyncThatRebuildsTheTable) {
    schedd_.on(JobStartCmd, [](Exchange& x) { x.answer(1); });
    start();
    // The schedd holds two jobs: one running on nodeb, one idle.
    Job* running = makeJob("nodea.7", 1, 1000, Step::STATE_RUNNING);
    Job* idle = makeJob("nodea.8", 1, 1001);
    {
        UiLink<Step>* sl = nullptr;
        Step* s = running->getFirstJobStep(sl);
        UiLink<QvMachine>* ml = nullptr;
        s->machineStatus().insert_last(*QvMachine::get_machine("nodeb.test"), ml);
        s->dispatched(500);
    }
    schedd_.on(SendAllJobsCmd, [running, idle](Exchange& x) {
        x.reply(Outgoing::record().put([running, idle](QvStream& s) {
            Element* a = running;
            Element* b = idle;
            Element* end = Element::allocate_int(2);
            bool ok = s.route(a) && s.route(b) && s.route(end);
            end->deallocate();
            return ok;
        }));
    });
    auto c = fromSchedd();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(Outgoing(ScheddResetCmd).from(QV_XactSchedd).to(QV_XactCM)));
    c->endOfTransmission();
    ASSERT_TRUE(schedd_.next(SendAllJobsCmd)) << cm_->errorOutput();
    ASSERT_TRUE(schedd_.next(EnableNegotiatorQueue)) << cm_->errorOutput();
    // The running step keeps nodeb's only slot: the idle one waits.
    EXPECT_FALSE(schedd_.next(JobStartCmd, 2500));
    EXPECT_EQ(notice(JobCompletedCmd, "nodea.7.0", 500, [](Outgoing& t) { t.putInt(0); }), 1);
    std::optional<Received> r = schedd_.next(JobStartCmd);
    ASSERT_TRUE(r);
    StartOrder o;
    ASSERT_TRUE(readOrder(*r, o));
    EXPECT_EQ(o.id, "nodea.8.0");
    running->rel_ref("test");
    idle->rel_ref("test");
}

TEST_F(Negotiator, AResyncCutShortStillUnblocksTheQueues) {
    schedd_.on(SendAllJobsCmd, [](Exchange& x) { x.hangUp(); });
    start();
    stop();
    bool cut = false;
    for (auto& l : journal(journalPath()))
        if (l["cmd"] == "25" && l["problem"] == "cut_short") cut = true;
    EXPECT_TRUE(cut);
}

TEST_F(Negotiator, AStartdLimitOrderIsAnsweredAndSentBack) {
    Peer startd;
    int sport = startd.listenTcp("127.0.0.3");
    ASSERT_GT(sport, 0);
    startd.on(StepLimitCmd, [](Exchange& x) { x.answer(1); });
    start(300, "nodeb.test: type = machine\n  startd_stream_port = " + std::to_string(sport) + "\n");
    auto c = PeerConnection::tcp("cm", port_, "127.0.0.3");
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(Outgoing(StepLimitCmd).from(QV_XactStartd).to(QV_XactCM).putString("nodea.1.0").putInt(2)));
    EXPECT_EQ(c->readAck(), 1);
    c->endOfTransmission();
    std::optional<Received> back = startd.next(StepLimitCmd);
    ASSERT_TRUE(back) << cm_->errorOutput();
    BodyReader b = back->reader();
    EXPECT_EQ(b.readString(), "nodea.1.0");
    EXPECT_EQ(b.readInt(), 2);
    EXPECT_TRUE(b.ok() && b.atEnd());
}

TEST_F(Negotiator, ForwardedMachineGroupsApplyOnlyWhenTheBufferIsWhole) {
    start();
    for (bool closed : {true, false}) {
        // Two groups in the resource manager's buffer, closed by "END" or not.
        datum d;
        {
            QvStream w(&d, XDR_ENCODE);
            w.routeFlag(0xc30000e4);
            for (const char* name : {"frame1", "frame2"}) {
                std::string n = name;
                QvMachineGroup* g = new QvMachineGroup(name);
                g->get_ref("test");
                Element* e = g;
                ASSERT_TRUE(w.route(n) && w.route(e));
                g->rel_ref("test");
            }
            std::string end = "END";
            if (closed) {
                ASSERT_TRUE(w.route(end));
            }
            ASSERT_TRUE(w.endofrecord(TRUE));
        }
        auto c = PeerConnection::tcp("cm", port_, "127.0.0.5");
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(ForwardStartdInfoTransaction).from(QV_XactResd).to(QV_XactCM).put([&d](QvStream& s) {
            return s.route(&d) != 0;
        })));
        c->endOfTransmission();
        EXPECT_TRUE(c->waitClosed(20000));
        std::free(d.dptr);
    }
    stop();
    std::vector<std::string> applied;
    for (auto& l : journal(journalPath()))
        if (l["cmd"] == "228") applied.push_back(l["groups"] + "/" + l["applied"]);
    EXPECT_EQ(applied, (std::vector<std::string>{"2/1", "2/0"}));
}

}  // namespace
