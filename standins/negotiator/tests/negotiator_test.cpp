// The central manager stand-in against peers that play a schedd (nodea), a
// startd (nodeb) and a resource manager: jobs in, start orders out, the
// answers and notices that move a step, the resync and the fair-share
// answers. Each test has its own directory, hosts file and configuration.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FairShare/FairShareHashtable.h"
#include "api/common/QvHoldParms.h"
#include "config/QvMachine.h"
#include "config/QvMachineGroup.h"
#include "config/QvRunpolicy.h"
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
    // The caller owns the reference named "test" taken here and has to drop it with
    // rel_ref("test").
    Job* j = new Job;
    j->get_ref("test");
    j->id(id.c_str());
    j->number(1);
    j->scheddHost("nodea.test");
    j->queued(queued);
    for (int i = 0; i < steps; ++i) {
        Step* s = new Step;
        // The index makes the step's id and priority: makeJob("nodea.1", 2, 1000) gives nodea.1.0
        // with priority 7 and nodea.1.1 with priority 8.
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
    // Null until readOrder has decoded a step. From then on this struct holds one reference, which
    // its destructor drops.
    Step* step = nullptr;
    ~StartOrder() {
        if (step) step->rel_ref("test");
    }
};

// Returns false if the body does not decode or holds something other than a Step. out.id is set
// even then, so a caller must check the result before it uses out.step.
bool readOrder(const Received& r, StartOrder& out) {
    BodyReader b = r.reader();
    out.id = b.readString();
    return b.read([&](QvStream& s) {
        // The received command's route flag has to be set before the decode starts.
        s.routeFlag(r.route);
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return false;
        out.step = dynamic_cast<Step*>(e);
        if (out.step == nullptr) {
            // No reference was taken on an element of the wrong type, so it is discarded here or
            // it would leak.
            Element::discard(e);
            return false;
        }
        out.step->get_ref("test");
        return true;
    });
}

// The journal's lines as key=value maps.
std::vector<std::map<std::string, std::string>> journal(const std::string& path) {
    // A missing file gives an empty list, so a test can poll before the daemon has written
    // anything. Words are split at white space and only the first '=' separates, so "a=b=c"
    // becomes key a with value "b=c". Words without '=' are dropped.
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

// The lines of the journal for one command.
std::vector<std::map<std::string, std::string>> journalOf(const std::string& path, int command) {
    std::vector<std::map<std::string, std::string>> out;
    // The lookup adds an empty cmd to a line that has none, which then matches no command number.
    // That is why the lines are not const here.
    for (auto& l : journal(path))
        if (l["cmd"] == std::to_string(command)) out.push_back(l);
    return out;
}

// A machine the resource manager forwards: its group, state, version and
// slot count (0: no run policy, so no count).
struct Forward {
    const char* group;
    const char* machine;
    const char* state;
    int version;
    int slots;
};

// The 228 buffer: group name and group pairs in order, closed by "END"
// when closed is set. The machines are this process's records.
datum forwardBuffer(const std::vector<Forward>& machines, bool closed) {
    // Keeps the groups in the order of their first machine. The map alone would write them sorted
    // by name.
    std::vector<std::string> order;
    std::map<std::string, QvMachineGroup*> groups;
    for (const Forward& f : machines) {
        // The record is shared by the whole test process and remembers what an earlier buffer set.
        // State, version and run policy are therefore set anew each time, and the policy is
        // cleared when there is no slot count.
        QvMachine* m = QvMachine::get_machine(f.machine);
        m->set_startd_state(f.state);
        m->setVersion(f.version);
        if (f.slots != 0) {
            auto* p = new QvRunpolicy;
            p->set_max_starters(f.slots);
            m->setCurrentRunpolicy(p);
        } else {
            m->setCurrentRunpolicy(nullptr);
        }
        if (!groups.count(f.group)) {
            order.push_back(f.group);
            groups[f.group] = new QvMachineGroup(f.group);
            // This reference keeps the group alive until the buffer is written, and the loop
            // before the return drops it.
            groups[f.group]->get_ref("test");
        }
        groups[f.group]->addMember(m);
    }
    datum d{nullptr, 0};
    {
        QvStream w(&d, XDR_ENCODE);
        w.routeFlag(0xc30000e4);
        bool ok = true;
        for (const std::string& name : order) {
            // route needs a string it may modify, hence the copy of the const name.
            std::string n = name;
            Element* e = groups[name];
            // After the first failure the short circuit writes nothing more, and the EXPECT below
            // reports it.
            ok = ok && w.route(n) && w.route(e);
        }
        std::string end = "END";
        if (closed) ok = ok && w.route(end);
        ok = ok && w.endofrecord(TRUE);
        EXPECT_TRUE(ok);
    }
    for (auto& g : groups) g.second->rel_ref("test");
    // The encoded bytes now belong to the caller, which releases d.dptr with std::free.
    return d;
}

// Fixture that runs the real daemon as a child process while a Peer in this process plays the
// schedd. SetUp opens the schedd's port first, because start writes that number into the
// configuration. Tests call start themselves, after installing the handlers that the first
// messages need. The anonymous namespace keeps this class apart from the daemon's class of the
// same name.
class Negotiator : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char dir[] = "/tmp/negotiator-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        // Each node has its own loopback address. One machine can then play all of them, and the
        // address a connection comes from tells the daemon which node is speaking.
        std::ofstream(dir_ + "/hosts") << "127.0.0.2 nodea.test nodea\n"
                                          "127.0.0.3 nodeb.test nodeb\n"
                                          "127.0.0.4 cm.test cm\n"
                                          "127.0.0.5 resd.test resd\n";
        // Set in the environment so that the child process inherits it.
        setenv("QV_HOSTS_FILE", (dir_ + "/hosts").c_str(), 1);
        schedd_port_ = schedd_.listenTcp("127.0.0.2");
        ASSERT_GT(schedd_port_, 0);
        // The schedd side of a resync: no jobs, then the queues unblocked.
        schedd_.on(SendAllJobsCmd, [](Exchange& x) { x.reply(Outgoing::record().putInt(QV_IntegerType).putInt(0)); });
        // A test that needs another answer installs its own handler for the same command, as the
        // reset test does for SendAllJobsCmd.
        schedd_.on(EnableNegotiatorQueue, [](Exchange& x) { x.answer(1); });
    }
    void TearDown() override {
        // Null if the test has stopped the daemon itself or never started it. The daemon goes down
        // first, while its schedd is still there.
        if (cm_) stop();
        schedd_.stop();
        unsetenv("QV_HOSTS_FILE");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Starts the stand-in; fairShare < 0 leaves FAIR_SHARE_INTERVAL out.
    void start(int fairShare = 300, const std::string& machines = "nodeb.test: type = machine\n", int slots = 1,
               std::vector<std::string> extra = {}) {
        // The configuration comes in three files: this one names Quarv_config, and that one names
        // the admin file with the machine stanzas.
        std::ofstream(dir_ + "/Quarv.cfg") << "QuarvUserid = root\nQuarvConfig = " << dir_ << "/Quarv_config\n";
        std::ofstream cfg(dir_ + "/Quarv_config");
        // Stream port 0 lets the system choose a free port, so test runs do not collide. The
        // daemon reports the number on its standard output.
        cfg << "ADMIN_FILE = " << dir_ << "/Quarv_admin\n"
            << "CENTRAL_MANAGER_HOST = cm\nCENTRAL_MANAGER_STREAM_PORT = 0\n"
            << "SCHEDD_STREAM_PORT = " << schedd_port_ << "\n";
        if (fairShare >= 0) cfg << "FAIR_SHARE_INTERVAL = " << fairShare << "\n";
        // Closed by hand so that its contents are on disk before the child reads them. The other
        // two files are temporaries and close at the end of their statements.
        cfg.close();
        // The max_starters line is added after the caller's text, so it belongs to the last stanza
        // in machines. That text has to end with a newline.
        std::ofstream(dir_ + "/Quarv_admin") << "nodea.test: type = machine\n  schedd_runs_here = true\n"
                                                "  startd_runs_here = false\n"
                                             << machines << "  max_starters = " << slots << "\n";
        setenv("QV_MASTER_CFG", (dir_ + "/Quarv.cfg").c_str(), 1);
        // Makes the child call itself cm. The variable is removed right after the launch, so that
        // it does not linger in the test process.
        setenv("QV_NODE_NAME", "cm", 1);
        // Passes and backoff of one second keep the retries quick. A wait of 2500 ms for an order
        // that must not come then spans at least two passes.
        std::vector<std::string> args{QV_NEGOTIATOR_PROGRAM, "-f", "-c", dir_, "-j", journalPath(), "-i", "1", "-b", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        cm_.reset(new ChildProgram(args));
        unsetenv("QV_NODE_NAME");
        std::string line;
        ASSERT_TRUE(cm_->readLine(line)) << cm_->errorOutput();
        ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
        // The line reads "port 40123", for example, and the number starts at index 5.
        port_ = std::stoi(line.substr(5));
        // The start-up resync with the configured schedd.
        ASSERT_TRUE(schedd_.next(SendAllJobsCmd)) << cm_->errorOutput();
        // Both start-up messages are consumed here, so a test that later waits for a resync sees
        // its own and not this one.
        ASSERT_TRUE(schedd_.next(EnableNegotiatorQueue)) << cm_->errorOutput();
    }
    void stop() {
        // Each test that starts the daemon also checks that it exits with status 0 on SIGTERM.
        // Once wait has returned, the journal is complete and can be read without polling.
        cm_->signal(SIGTERM);
        EXPECT_TRUE(exitedWith(cm_->wait(), 0)) << cm_->errorOutput();
        cm_.reset();
    }

    std::string journalPath() const { return dir_ + "/journal"; }
    // The journal as text, for failure messages.
    std::string journalText() const {
        std::ifstream in(journalPath());
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    // A connection from the schedd's node.
    std::unique_ptr<PeerConnection> fromSchedd() { return PeerConnection::tcp("cm", port_, "127.0.0.2"); }

    // Returns the daemon's acknowledgement, or -100 without a connection, -101 if the send failed
    // and -102 if no answer came, so a failed comparison shows which step broke. The caller keeps
    // its reference and may send the same job again.
    int sendJob(Job* j) {
        auto c = fromSchedd();
        if (!c) return -100;
        Outgoing t = Outgoing(JobNewCmd).from(QV_XactSchedd).to(QV_XactCM).put([j](QvStream& s) {
            Element* e = j;
            // Allocated for this one message, so it is released whether or not the writing
            // succeeded.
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
        // An empty result covers a failed connection, a failed send and a missing answer alike.
        // The fields that more appends have to be those the command expects, such as a machine
        // name for a rejection or an integer for a completion.
        auto c = PeerConnection::tcp("cm", port_, from);
        if (!c) return std::nullopt;
        Outgoing t = Outgoing(command).from(QV_XactSchedd).to(QV_XactCM).putString(id).putInt(dispatched);
        if (more) more(t);
        if (!c->send(t)) return std::nullopt;
        std::optional<int> ack = c->readAck();
        c->endOfTransmission();
        return ack;
    }

    // A 228 from the resource manager's node; no answer comes.
    void forward(const std::vector<Forward>& machines, bool closed = true) {
        // The bytes are this function's to free once the command is sent.
        datum d = forwardBuffer(machines, closed);
        auto c = PeerConnection::tcp("cm", port_, "127.0.0.5");
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(Outgoing(ForwardStartdInfoTransaction).from(QV_XactResd).to(QV_XactCM).put(
            [&d](QvStream& s) { return s.route(&d) != 0; })));
        c->endOfTransmission();
        // The close is the only sign that the daemon is done with the buffer, as no answer comes.
        // Waiting for it lets the next statement count on the effect.
        EXPECT_TRUE(c->waitClosed(20000));
        std::free(d.dptr);
    }

    // A hold request from the schedd's node: its answer.
    std::optional<int> hold(QvHoldType type, std::vector<std::string> steps, std::vector<std::string> jobs,
                            const char* from = "127.0.0.2") {
        // The steps and the jobs go in separate lists. A job's id stands for its steps, so a hold
        // on "nodea.40" reaches nodea.40.2.
        auto* p = new QvHoldParms(CMD_FROM_SCHEDD);
        p->get_ref("test");
        p->setCmd(58);
        p->setName("quarvel");
        p->holdType = type;
        p->encryptionData().insert(0x5ec2e7u);
        for (const std::string& id : steps) p->stepList.insert(string(id.c_str()));
        for (const std::string& id : jobs) p->jobList.insert(string(id.c_str()));
        std::optional<int> ack;
        if (auto c = PeerConnection::tcp("cm", port_, from)) {
            if (c->send(Outgoing(HoldCmd).from(QV_XactSchedd).to(QV_XactCM).put([p](QvStream& s) {
                    Element* e = p;
                    return s.route(e) != 0;
                })))
                ack = c->readAck();
            c->endOfTransmission();
        }
        // Reached on every path: a failed connection or send only leaves ack empty.
        p->rel_ref("test");
        return ack;
    }

    std::string dir_;
    Peer schedd_;
    int schedd_port_ = 0;
    int port_ = 0;
    std::unique_ptr<ChildProgram> cm_;
};

// Follows a step all the way: submission, the contents of the order, the started and completed
// notices, and the next step taking over the slot.
TEST_F(Negotiator, TwoSerialStepsOnOneSlotGoOneAfterTheOther) {
    std::vector<StartOrder> orders;
    // Installed before start, so that no order can arrive without a handler to accept it.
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
    // The link is the list's cursor. Null begins at the front, and afterwards it marks the element
    // that was returned.
    UiLink<QvMachine>* ml = nullptr;
    EXPECT_STREQ(o.step->getFirstMachine(ml)->name().data(), "nodeb.test");
    ASSERT_EQ(o.step->nodes().size(), 1);
    UiLink<Node>* nl = nullptr;
    Node* node = o.step->getFirstNode(nl);
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->machineCount(), 1);
    UiLink<QvMachine>* nml = nullptr;
    EXPECT_STREQ(node->getFirstMachine(nml)->name().data(), "nodeb.test");
    // nml still marks nodeb from the call above, so this is the usage that belongs to that
    // machine. One serial step takes one.
    EXPECT_EQ(node->machineUsage(nml)->count(), 1);
    // The value makeJob gave to step 0, so the step came back as it was submitted.
    EXPECT_EQ(o.step->prio(), 7);
    EXPECT_EQ(o.step->state(), Step::STATE_IDLE);
    EXPECT_GT(o.step->dispatched(), 0);
    // The machine's version, so the schedd need not ask for it.
    EXPECT_EQ(o.step->oldestQVVersion(), 238);

    // One slot: nothing more until the first step completes.
    EXPECT_FALSE(schedd_.next(JobStartCmd, 2500));
    // Notices quote the dispatch time from the order. With another time they would be taken as
    // being about an earlier dispatch and change nothing.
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
    // The journal may hold several lines for command 3, so the direction and the step's id pick
    // out the right one.
    for (auto& l : journal(journalPath()))
        if (l["dir"] == "out" && l["cmd"] == "3" && l["id"] == "nodea.1.0") {
            EXPECT_EQ(l["dispatched"], std::to_string(o.step->dispatched()));
            EXPECT_EQ(l["answer"], "1");
            EXPECT_EQ(l["machine"], "nodeb.test");
            found = true;
        }
    // Without this check a journal that lacks the line would pass, because the loop would compare
    // nothing.
    EXPECT_TRUE(found);
    job->rel_ref("test");
}

// The resource manager's 259s leave each machine's last power state: a
// start order for a machine in S3 (2 by policy, 4 by the power command)
// names it among the step's suspended machines, and one for a machine back
// at work names none.
TEST_F(Negotiator, AnOrderForAMachineInS3NamesItAsSuspended) {
    // The power states have to be recorded before the orders they should affect, so each call of
    // states waits until the daemon has journalled the message.
    schedd_.on(JobStartCmd, [](Exchange& x) { x.answer(1); });
    start();
    // Reports one state for nodeb and returns when the journal holds the given number of such
    // messages. The count includes earlier calls, so it goes 1, 2, 3 through this test.
    auto states = [&](int code, size_t lines) {
        auto rm = PeerConnection::tcp("cm", port_, "127.0.0.5");
        ASSERT_TRUE(rm);
        ASSERT_TRUE(rm->send(Outgoing(SendChgPowerStateRetCodeCmd)
                                 .from(QV_XactResd)
                                 .to(QV_XactCM)
                                 .putInt(1)
                                 .putString("nodeb.test")
                                 .putInt(code)));
        rm->endOfTransmission();
        // Looks every 10 ms for up to 60 seconds. If the time runs out, the ASSERT after the loop
        // fails.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (journalOf(journalPath(), SendChgPowerStateRetCodeCmd).size() < lines &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(journalOf(journalPath(), SendChgPowerStateRetCodeCmd).size(), lines);
    };
    // Gathers all the names, so the comparison also fails on a machine that should not be there.
    auto suspended = [](const StartOrder& o) {
        std::vector<std::string> v;
        for (int i = 0; i < o.step->suspendedMachines().size(); ++i)
            v.emplace_back(o.step->suspendedMachines()[i].data());
        return v;
    };
    states(4, 1);
    // Replaces the 4, so the first order is made under the 2.
    states(2, 2);
    Job* job = makeJob("nodea.5", 2, 1000);
    EXPECT_EQ(sendJob(job), 1);
    std::optional<Received> first = schedd_.next(JobStartCmd);
    ASSERT_TRUE(first) << cm_->errorOutput();
    StartOrder o;
    ASSERT_TRUE(readOrder(*first, o));
    EXPECT_EQ(o.id, "nodea.5.0");
    EXPECT_EQ(suspended(o), std::vector<std::string>{"nodeb.test"});

    // Woken: the next order names no suspended machine.
    states(1, 3);
    // Sent only after the new state is in the journal. If the slot came free earlier, the second
    // order could still go out under the old state.
    EXPECT_EQ(notice(JobStartedCmd, "nodea.5.0", static_cast<int>(o.step->dispatched())), 1) << cm_->errorOutput();
    EXPECT_EQ(notice(JobCompletedCmd, "nodea.5.0", static_cast<int>(o.step->dispatched()),
                     [](Outgoing& t) { t.putInt(0); }),
              1);
    std::optional<Received> second = schedd_.next(JobStartCmd);
    ASSERT_TRUE(second) << cm_->errorOutput();
    StartOrder o2;
    ASSERT_TRUE(readOrder(*second, o2));
    EXPECT_EQ(o2.id, "nodea.5.1");
    EXPECT_TRUE(suspended(o2).empty());
    stop();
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
    // Starting at 0, the first comparison only asks for a dispatch time that is set. The later
    // ones ask for a strictly later one, which tells a new dispatch from a repeated message.
    time_t last = 0;
    for (int i = 0; i < 3; ++i) {
        std::optional<Received> r = schedd_.next(JobStartCmd);
        // The second order gets no answer at all, so a third one shows that a dropped connection
        // does not leave the step stuck as dispatched.
        ASSERT_TRUE(r) << "order " << i << "\n" << cm_->errorOutput();
        StartOrder o;
        ASSERT_TRUE(readOrder(*r, o));
        EXPECT_EQ(o.id, "nodea.2.0");
        EXPECT_GT(o.step->dispatched(), last) << "order " << i;
        last = o.step->dispatched();
    }
    // The third order was accepted, so the passes during these 2.5 seconds must leave the step
    // alone.
    EXPECT_FALSE(schedd_.next(JobStartCmd, 2500)) << "one order outstanding at most";
    job->rel_ref("test");
}

TEST_F(Negotiator, ARejectionBacksTheMachineOffAndTheStepGoesAgainLater) {
    schedd_.on(JobStartCmd, [](Exchange& x) { x.answer(1); });
    // The only machine has one slot, so the step can go again only when that machine's backoff of
    // one second is over.
    start(300, "nodeb.test: type = machine\n", 1, {"-w"});
    Job* job = makeJob("nodea.9", 1, 1000);
    EXPECT_EQ(sendJob(job), 1);
    std::optional<Received> r = schedd_.next(JobStartCmd);
    ASSERT_TRUE(r);
    StartOrder o;
    ASSERT_TRUE(readOrder(*r, o));
    EXPECT_EQ(o.step->startdEnforceWallClock(), 1) << "-w asks the startd to enforce the limit";
    // A rejection carries the name of the machine that refused after the usual id and dispatch
    // time.
    EXPECT_EQ(notice(JobRejectedCmd, "nodea.9.0", static_cast<int>(o.step->dispatched()),
                     [](Outgoing& t) { t.putString("nodeb.test"); }),
              1);
    std::optional<Received> again = schedd_.next(JobStartCmd);
    ASSERT_TRUE(again) << cm_->errorOutput();
    StartOrder o2;
    ASSERT_TRUE(readOrder(*again, o2));
    EXPECT_EQ(o2.id, "nodea.9.0");
    // The same step with a later time is a new dispatch, not the first order sent again.
    EXPECT_GT(o2.step->dispatched(), o.step->dispatched());
    job->rel_ref("test");
}

// The schedd clears a vacated step's dispatch time before it tells: a 12
// without one is about the current dispatch, and the step goes again.
TEST_F(Negotiator, AVacateWithoutADispatchTimeIdlesTheStepAndItGoesAgain) {
    schedd_.on(JobStartCmd, [](Exchange& x) { x.answer(1); });
    start();
    Job* job = makeJob("nodea.8", 1, 1000);
    EXPECT_EQ(sendJob(job), 1);
    std::optional<Received> r = schedd_.next(JobStartCmd);
    ASSERT_TRUE(r);
    StartOrder o;
    ASSERT_TRUE(readOrder(*r, o));
    const int when = static_cast<int>(o.step->dispatched());
    // The step is reported as started first, so the vacate meets a running step.
    EXPECT_EQ(notice(JobStartedCmd, "nodea.8.0", when), 1);
    // The 0 in place of the dispatch time matches the current dispatch. The 0 added at the end
    // asks for no hold, so the step may go again. The test of stale notices sends a 1 there and
    // its step stays held.
    EXPECT_EQ(notice(JobVacatedCmd, "nodea.8.0", 0, [](Outgoing& t) { t.putInt(0); }), 1);
    std::optional<Received> again = schedd_.next(JobStartCmd);
    ASSERT_TRUE(again) << cm_->errorOutput();
    StartOrder o2;
    ASSERT_TRUE(readOrder(*again, o2));
    EXPECT_EQ(o2.id, "nodea.8.0");
    EXPECT_GT(o2.step->dispatched(), o.step->dispatched());
    stop();
    std::vector<std::string> applied;
    for (auto& l : journal(journalPath()))
        if (l["dir"] == "in" && l["cmd"] == "12") applied.push_back(l["dispatched"] + ":" + l["applied"]);
    // Reads as dispatch time 0 and applied 1: the daemon journals the time as it came and still
    // applies the notice. Exactly one such line is expected.
    EXPECT_EQ(applied, std::vector<std::string>{"0:1"});
    job->rel_ref("test");
}

TEST_F(Negotiator, AnswerMinusOneFreesTheSlotAndEightForgetsTheStep) {
    // Every order is refused with -1, so the slot is never kept and the daemon goes on sending
    // until it forgets the step.
    schedd_.on(JobStartCmd, [](Exchange& x) { x.answer(-1); });
    start();
    Job* a = makeJob("nodea.3", 1, 1000);
    // Queued one second after the first job, so nodea.3.0 has to go first.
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
    // Each -1 frees the slot at once, so orders for the forgotten step may
    // have gone out, any number of them, until the 8 took effect: they are
    // passed over until the other job's order comes (or none comes).
    bool other = false;
    // The limit only keeps the loop finite. If the orders stop coming, the ASSERT inside ends the
    // test sooner.
    for (int i = 0; i < 10000 && !other; ++i) {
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
    // Kept to build one notice that is five seconds too old and others that are current.
    const int when = static_cast<int>(o.step->dispatched());
    // A stale 11, a 10 from another node, and an unknown step: answered, no effect.
    EXPECT_EQ(notice(JobRejectedCmd, "nodea.5.0", when - 5, [](Outgoing& t) { t.putString("nodeb.test"); }), 1);
    // The step and the time are right, but the address is resd.test's and not that of the job's
    // schedd, so it is acknowledged without effect.
    EXPECT_EQ(notice(JobCompletedCmd, "nodea.5.0", when, [](Outgoing& t) { t.putInt(0); }, "127.0.0.5"), 1);
    EXPECT_EQ(notice(JobStartedCmd, "nodea.99.0", when), 1);
    // Step 1 is waiting for the only slot. An order here would mean that one of the three notices
    // had freed it.
    EXPECT_FALSE(schedd_.next(JobStartCmd, 2500));
    // A current 12 with hold_and_vacate frees the slot and holds the step.
    EXPECT_EQ(notice(JobVacatedCmd, "nodea.5.0", when, [](Outgoing& t) { t.putInt(1); }), 1);
    std::optional<Received> next = schedd_.next(JobStartCmd);
    ASSERT_TRUE(next);
    StartOrder o2;
    ASSERT_TRUE(readOrder(*next, o2));
    // Step 1 and not step 0 again: the vacated step is held, though its slot is free.
    EXPECT_EQ(o2.id, "nodea.5.1");
    stop();
    std::map<std::string, std::string> applied;
    for (auto& l : journal(journalPath()))
        if (l["dir"] == "in" && l.count("applied")) applied[l["cmd"] + "/" + l["peer"]] = l["applied"];
    // The keys join command and peer, so "10/resd.test" is the completion from the wrong node. A
    // missing key would give an empty string and fail the comparison.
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
    // Has the form of a step notice: the id, then a dispatch time of 0.
    ASSERT_TRUE(c->send(Outgoing(-1).from(QV_XactSchedd).to(QV_XactCM).putString("nodea.6.0").putInt(0)));
    EXPECT_EQ(c->readAck(), 1);
    ASSERT_TRUE(c->send(Outgoing(ScheddInfoTransaction).from(QV_XactSchedd).to(QV_XactCM).put([](QvStream& s) {
        datum d;
        return s.route(&d) != 0;
    })));
    // 300 is the default fair-share interval of start. Getting it here shows that the connection
    // outlived the -1.
    EXPECT_EQ(c->readAck(), 300);
    c->endOfTransmission();
    // The slot came free: step 1 goes.
    std::optional<Received> next = schedd_.next(JobStartCmd);
    ASSERT_TRUE(next);
    StartOrder o2;
    ASSERT_TRUE(readOrder(*next, o2));
    // Step 0 was never reported as completed, so only the -1 can have freed its slot.
    EXPECT_EQ(o2.id, "nodea.6.1");
    for (int bad : {-2, 272}) {
        // Each number needs a new connection, because the daemon closes the one on which it came.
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
    // The same job object arrives twice. The second round shows that a removed recurring job is
    // accepted as new.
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
        // The binding has to be read first, because the acknowledgement follows it in the same
        // record.
        bindings.push_back(r->readInt());
        EXPECT_EQ(1, r->readInt());
        // Also fails if the daemon adds anything after the acknowledgement.
        EXPECT_TRUE(r->ok() && r->atEnd());
        c->endOfTransmission();
        std::optional<Received> order = schedd_.next(JobStartCmd);
        ASSERT_TRUE(order) << cm_->errorOutput();
        StartOrder o;
        ASSERT_TRUE(readOrder(*order, o));
        EXPECT_EQ(o.id, "nodea.9.0");
        // Removing the step frees the only slot. Without this the second round would get no order.
        EXPECT_EQ(notice(JobRemovedCmd, "nodea.9.0", static_cast<int>(o.step->dispatched())), 1);
    }
    ASSERT_EQ(2u, bindings.size());
    EXPECT_GT(bindings[0], 0);
    // The two rounds send the same job, so the difference comes from the daemon and not from the
    // input.
    EXPECT_NE(bindings[0], bindings[1]);
    job->rel_ref("test");
}

TEST_F(Negotiator, ANewJobThatDoesNotDecodeIsNotAnsweredAndAddsNothing) {
    schedd_.on(JobStartCmd, [](Exchange& x) { x.answer(1); });
    start();
    auto c = fromSchedd();
    ASSERT_TRUE(c);
    // An integer stands where the job object belongs, so the decoding fails at its first element.
    ASSERT_TRUE(c->send(Outgoing(JobNewCmd).from(QV_XactSchedd).to(QV_XactCM).putInt(QV_IntegerType).putInt(9)));
    EXPECT_FALSE(c->readAck());
    EXPECT_TRUE(c->waitClosed(20000));
    // An idle machine is there, so a job added in part would show up as an order within this time.
    EXPECT_FALSE(schedd_.next(JobStartCmd, 2500));
}

TEST_F(Negotiator, ScheddReportsAreAnsweredWithTheFairShareInterval) {
    struct Case {
        int configured;
        std::vector<std::string> options;
        int expected;
    };
    // The cases are the configured value, no value at all, which means 0, and an option that wins
    // over the file: with 300 configured and "-s 42" the answer is 42.
    for (const Case& c : {Case{300, {}, 300}, Case{-1, {}, 0}, Case{300, {"-s", "42"}, 42}}) {
        SCOPED_TRACE(c.expected);
        // Writes the configuration anew and starts a fresh daemon for each case, which the stop at
        // the end of the loop body makes possible.
        start(c.configured, "nodeb.test: type = machine\n", 1, c.options);
        auto conn = fromSchedd();
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->send(Outgoing(ScheddInfoTransaction).from(QV_XactSchedd).to(QV_XactCM).put([](QvStream& s) {
            datum d;
            std::string bytes = "machine";
            // d only points into the local string, so the bytes have to be routed before the
            // lambda returns.
            d.dptr = bytes.data();
            d.dsize = static_cast<int>(bytes.size());
            return s.route(&d) != 0;
        })));
        EXPECT_EQ(conn->readAck(), c.expected);
        ASSERT_TRUE(conn->send(Outgoing(SendFairShareDataCmd).from(QV_XactSchedd).to(QV_XactCM).put([](QvStream& s) {
            std::string name = "step";
            FairShareHashtable table("step");
            return s.route(name) && table.route(s);
        })));
        EXPECT_EQ(conn->readAck(), c.expected) << "the same connection serves the next command";
        conn->endOfTransmission();
        // The cm_ pointer has to be empty again before the next case starts its own daemon.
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
        // Makes the job look as if nodeb had received it at time 500. This daemon never sent that
        // order, so it can learn of it only through the resync.
        UiLink<Step>* sl = nullptr;
        Step* s = running->getFirstJobStep(sl);
        UiLink<QvMachine>* ml = nullptr;
        s->machineStatus().insert_last(*QvMachine::get_machine("nodeb.test"), ml);
        s->dispatched(500);
    }
    // Replaces the empty reply from SetUp. start has already consumed the first resync, so these
    // jobs can reach the daemon only after the reset.
    schedd_.on(SendAllJobsCmd, [running, idle](Exchange& x) {
        x.reply(Outgoing::record().put([running, idle](QvStream& s) {
            Element* a = running;
            Element* b = idle;
            // An integer element follows the jobs, 2 here, where the empty reply in SetUp has a 0.
            Element* end = Element::allocate_int(2);
            bool ok = s.route(a) && s.route(b) && s.route(end);
            end->deallocate();
            return ok;
        }));
    });
    auto c = fromSchedd();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(Outgoing(ScheddResetCmd).from(QV_XactSchedd).to(QV_XactCM)));
    // A reset is not acknowledged. The resync that comes back shows that it arrived.
    c->endOfTransmission();
    ASSERT_TRUE(schedd_.next(SendAllJobsCmd)) << cm_->errorOutput();
    ASSERT_TRUE(schedd_.next(EnableNegotiatorQueue)) << cm_->errorOutput();
    // The running step keeps nodeb's only slot: the idle one waits.
    EXPECT_FALSE(schedd_.next(JobStartCmd, 2500));
    // Quotes the 500 from the resync. It frees the slot only if the daemon kept both the time and
    // the machine of the running step.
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
    // Installed before start, so it is the start-up resync that gets cut. The check in the test's
    // name sits in start, which fails unless EnableNegotiatorQueue still arrives.
    schedd_.on(SendAllJobsCmd, [](Exchange& x) { x.hangUp(); });
    start();
    stop();
    bool cut = false;
    // The journal has to name the problem too, so that a cut resync can be told from a schedd
    // without jobs.
    for (auto& l : journal(journalPath()))
        if (l["cmd"] == "25" && l["problem"] == "cut_short") cut = true;
    EXPECT_TRUE(cut);
}

TEST_F(Negotiator, AStartdLimitOrderIsAnsweredAndSentBack) {
    // Plays nodeb's startd on its own address, beside the schedd of the fixture.
    Peer startd;
    int sport = startd.listenTcp("127.0.0.3");
    ASSERT_GT(sport, 0);
    startd.on(StepLimitCmd, [](Exchange& x) { x.answer(1); });
    // The stanza's own startd_stream_port leads the daemon to this peer. start adds the
    // max_starters line to the same stanza.
    start(300, "nodeb.test: type = machine\n  startd_stream_port = " + std::to_string(sport) + "\n");
    auto c = PeerConnection::tcp("cm", port_, "127.0.0.3");
    ASSERT_TRUE(c);
    // Comes from nodeb's address, and that is the machine to which the order has to return.
    ASSERT_TRUE(c->send(Outgoing(StepLimitCmd).from(QV_XactStartd).to(QV_XactCM).putString("nodea.1.0").putInt(2)));
    EXPECT_EQ(c->readAck(), 1);
    c->endOfTransmission();
    // The order comes back as a new message on a connection that the daemon opens, not as part of
    // the answer above.
    std::optional<Received> back = startd.next(StepLimitCmd);
    ASSERT_TRUE(back) << cm_->errorOutput();
    BodyReader b = back->reader();
    EXPECT_EQ(b.readString(), "nodea.1.0");
    EXPECT_EQ(b.readInt(), 2);
    EXPECT_TRUE(b.ok() && b.atEnd());
}

TEST_F(Negotiator, ForwardedMachineGroupsApplyOnlyWhenTheBufferIsWhole) {
    start();
    // The whole buffer goes first and the cut one second. The journal is compared in that order.
    for (bool closed : {true, false}) {
        // Two groups in the resource manager's buffer, closed by "END" or not.
        datum d;
        {
            // Built by hand with groups that have no members, so the result depends only on
            // whether the closing word is there.
            QvStream w(&d, XDR_ENCODE);
            w.routeFlag(0xc30000e4);
            for (const char* name : {"frame1", "frame2"}) {
                std::string n = name;
                QvMachineGroup* g = new QvMachineGroup(name);
                g->get_ref("test");
                Element* e = g;
                ASSERT_TRUE(w.route(n) && w.route(e));
                // The group is encoded by now, so the test's reference can go.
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
        // Waiting here keeps the two buffers from overlapping, so that their journal lines come in
        // a fixed order.
        EXPECT_TRUE(c->waitClosed(20000));
        std::free(d.dptr);
    }
    stop();
    std::vector<std::string> applied;
    for (auto& l : journal(journalPath()))
        if (l["cmd"] == "228") applied.push_back(l["groups"] + "/" + l["applied"]);
    // Each entry is groups/applied. The cut buffer reads "2/0": both groups were decoded and
    // counted, but nothing was taken over.
    EXPECT_EQ(applied, (std::vector<std::string>{"2/1", "2/0"}));
}

TEST_F(Negotiator, ForwardedMachinesDecideAvailabilityAndTheVersionOfTheOrder) {
    schedd_.on(JobStartCmd, [](Exchange& x) { x.answer(1); });
    start();
    // nodeb (configured) is busy, nodec idle at 231, noded draining.
    forward({{"frame1", "nodeb.test", "Busy", 230, 0},
             {"frame2", "nodec.test", "Idle", 231, 1},
             {"frame2", "noded.test", "Drain", 234, 1}});
    // Two steps for one usable machine: step 0 goes to nodec, and step 1 waits as a probe for any
    // machine that becomes free.
    Job* job = makeJob("nodea.30", 2, 1000);
    EXPECT_EQ(sendJob(job), 1);
    std::optional<Received> r = schedd_.next(JobStartCmd);
    ASSERT_TRUE(r) << cm_->errorOutput() << journalText();
    StartOrder o;
    ASSERT_TRUE(readOrder(*r, o));
    EXPECT_EQ(o.id, "nodea.30.0");
    UiLink<QvMachine>* ml = nullptr;
    EXPECT_STREQ(o.step->getFirstMachine(ml)->name().data(), "nodec.test");
    // This is nodec's forwarded version, so the order takes it from the machine chosen and not
    // from a fixed default.
    EXPECT_EQ(o.step->oldestQVVersion(), 231);
    // Busy and Drain machines get nothing, and neither do buffers that are
    // not whole: no "END", a negative version, a negative slot count.
    EXPECT_FALSE(schedd_.next(JobStartCmd, 2500));
    forward({{"frame1", "nodeb.test", "Idle", 232, 0}}, false);
    forward({{"frame1", "nodeb.test", "Idle", 232, 0}, {"frame3", "nodee.test", "Idle", -5, 0}});
    forward({{"frame1", "nodeb.test", "Idle", 232, 0}, {"frame3", "nodef.test", "Idle", 238, -1}});
    // Each of the three refused buffers starts with nodeb as idle. If the daemon applied even the
    // part before the fault, step 1 would go to nodeb here.
    EXPECT_FALSE(schedd_.next(JobStartCmd, 2500));
    // A whole buffer: noded is idle now, at a new version.
    forward({{"frame2", "noded.test", "Idle", 236, 1}});
    std::optional<Received> r2 = schedd_.next(JobStartCmd);
    ASSERT_TRUE(r2) << cm_->errorOutput() << journalText();
    StartOrder o2;
    ASSERT_TRUE(readOrder(*r2, o2));
    EXPECT_EQ(o2.id, "nodea.30.1");
    // The cursor still points into the first step's list, so it is cleared before the second list
    // is read.
    ml = nullptr;
    EXPECT_STREQ(o2.step->getFirstMachine(ml)->name().data(), "noded.test");
    EXPECT_EQ(o2.step->oldestQVVersion(), 236);
    stop();
    std::vector<std::string> applied;
    for (auto& l : journalOf(journalPath(), ForwardStartdInfoTransaction)) applied.push_back(l["applied"]);
    // One entry for each buffer in the order sent: the first whole one, the three refused ones,
    // and the last whole one.
    EXPECT_EQ(applied, (std::vector<std::string>{"1", "0", "0", "0", "1"}));
    auto lines = journalOf(journalPath(), ForwardStartdInfoTransaction);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0]["groups"], "2");
    // Members come in the group's own order: compared as a set.
    std::set<std::string> list;
    std::istringstream items(lines[0]["list"]);
    for (std::string item; std::getline(items, item, ',');) list.insert(item);
    // An item holds name, version, availability and slots. "noded.test:234:0:1" is a draining
    // machine: its one slot is known, but it is not available.
    EXPECT_EQ(list, (std::set<std::string>{"nodeb.test:230:0:0", "nodec.test:231:1:1", "noded.test:234:0:1"}));
    job->rel_ref("test");
}

TEST_F(Negotiator, HeldStepsWaitUntilTheirReleaseAndForeignHoldsChangeNothing) {
    schedd_.on(JobStartCmd, [](Exchange& x) { x.answer(1); });
    start();
    // Three steps and one slot: step 0 runs while the holds are placed on the other two.
    Job* job = makeJob("nodea.40", 3, 1000);
    EXPECT_EQ(sendJob(job), 1);
    std::optional<Received> r = schedd_.next(JobStartCmd);
    ASSERT_TRUE(r);
    StartOrder o;
    ASSERT_TRUE(readOrder(*r, o));
    EXPECT_EQ(o.id, "nodea.40.0");
    // Step 1 held by its id, step 2 through its job; a release from another
    // node is answered and changes nothing.
    EXPECT_EQ(hold(QV_HOLD_USER, {"nodea.40.1"}, {}), 1);
    EXPECT_EQ(hold(QV_HOLD_SYSTEM, {}, {"nodea.40"}), 1);
    EXPECT_EQ(hold(QV_HOLD_RELEASE, {}, {"nodea.40"}, "127.0.0.5"), 1);
    // The job sent again (its flags show no hold) keeps the holds.
    EXPECT_EQ(sendJob(job), 1);
    // Frees the slot, so from here on only the holds can keep steps 1 and 2 back.
    EXPECT_EQ(notice(JobCompletedCmd, "nodea.40.0", static_cast<int>(o.step->dispatched()),
                     [](Outgoing& t) { t.putInt(0); }),
              1);
    EXPECT_FALSE(schedd_.next(JobStartCmd, 2500));
    // Releasing step 2 alone lets it go before step 1.
    EXPECT_EQ(hold(QV_HOLD_RELEASE, {"nodea.40.2"}, {}), 1);
    std::optional<Received> r2 = schedd_.next(JobStartCmd);
    ASSERT_TRUE(r2) << cm_->errorOutput();
    StartOrder o2;
    ASSERT_TRUE(readOrder(*r2, o2));
    // Step 1 comes before step 2 in the job, so getting step 2 shows that the hold on step 1 still
    // stands.
    EXPECT_EQ(o2.id, "nodea.40.2");
    EXPECT_EQ(notice(JobCompletedCmd, "nodea.40.2", static_cast<int>(o2.step->dispatched()),
                     [](Outgoing& t) { t.putInt(0); }),
              1);
    // Another kind of release, given for the job this time. Step 1 is the only one left to go.
    EXPECT_EQ(hold(QV_HOLD_REL_MOVE_JOB, {}, {"nodea.40"}), 1);
    std::optional<Received> r3 = schedd_.next(JobStartCmd);
    ASSERT_TRUE(r3) << cm_->errorOutput();
    StartOrder o3;
    ASSERT_TRUE(readOrder(*r3, o3));
    EXPECT_EQ(o3.id, "nodea.40.1");
    stop();
    std::vector<std::string> seen;
    for (auto& l : journalOf(journalPath(), HoldCmd)) {
        // An entry reads type/peer/changed/answer. "2/resd.test/0/1" is the release from the other
        // node: answered with 1, yet no step changed.
        seen.push_back(l["type"] + "/" + l["peer"] + "/" + l["changed"] + "/" + l["answer"]);
        EXPECT_EQ(l["user"], "quarvel");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"0/nodea.test/1/1", "1/nodea.test/2/1", "2/resd.test/0/1",
                                              "2/nodea.test/1/1", "3/nodea.test/1/1"}));
    job->rel_ref("test");
}

TEST_F(Negotiator, TheScheddsCountsFairShareTableAndPowerStatesAreRecorded) {
    start();
    auto c = fromSchedd();
    ASSERT_TRUE(c);
    // 19: the schedd's machine object with its counts.
    QvMachine* m = QvMachine::get_machine("nodea.test");
    // The running, idle and held counts 1, 2 and 1 add up to the total of 4, which the journal
    // shows as steps.
    QvMachine::ScheddCounts counts;
    counts.running = 1;
    counts.idle = 2;
    counts.held = 1;
    counts.total_jobs = 4;
    m->setScheddCounts(counts);
    // The machine object is encoded into a buffer of its own, which then travels as one block
    // inside the command. The memory is freed by hand after the send.
    datum d{nullptr, 0};
    {
        QvStream w(&d, XDR_ENCODE);
        w.routeFlag(0x23000013);
        Element* e = m;
        ASSERT_TRUE(w.route(e) && w.endofrecord(TRUE));
    }
    ASSERT_TRUE(c->send(Outgoing(ScheddInfoTransaction).from(QV_XactSchedd).to(QV_XactCM).put([&d](QvStream& s) {
        return s.route(&d) != 0;
    })));
    EXPECT_EQ(c->readAck(), 300);
    std::free(d.dptr);
    // 153: the table's name, then the table with its entries.
    ASSERT_TRUE(c->send(Outgoing(SendFairShareDataCmd).from(QV_XactSchedd).to(QV_XactCM).put([](QvStream& s) {
        std::string name = "nodea.40.0";
        FairShareHashtable table("nodea.40.0");
        table.insert(FairShareData("alice", FairShareData::FAIRSHARE_USER, 12, 0, 1000));
        table.insert(FairShareData("staff", FairShareData::FAIRSHARE_GROUP, 12, 0, 1000));
        return s.route(name) && table.route(s);
    })));
    // The second command on the same connection, again answered with the fair-share interval.
    EXPECT_EQ(c->readAck(), 300);
    c->endOfTransmission();
    // 259 from the resource manager: the nodes' power states, no answer.
    auto rm = PeerConnection::tcp("cm", port_, "127.0.0.5");
    ASSERT_TRUE(rm);
    // The message holds the count, then all the names, then all the states, and not pairs. The
    // first state therefore belongs to nodeb and the second to nodec.
    ASSERT_TRUE(rm->send(Outgoing(SendChgPowerStateRetCodeCmd)
                             .from(QV_XactResd)
                             .to(QV_XactCM)
                             .putInt(2)
                             .putString("nodeb.test")
                             .putString("nodec.test")
                             .putInt(1)
                             .putInt(0)));
    rm->endOfTransmission();
    // Nothing is answered, so the close has to show that the message was handled before the daemon
    // is stopped.
    EXPECT_TRUE(rm->waitClosed(20000));
    stop();
    auto info = journalOf(journalPath(), ScheddInfoTransaction);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0]["running"], "1");
    EXPECT_EQ(info[0]["idle"], "2");
    EXPECT_EQ(info[0]["held"], "1");
    EXPECT_EQ(info[0]["steps"], "4");
    auto fair = journalOf(journalPath(), SendFairShareDataCmd);
    ASSERT_EQ(fair.size(), 1u);
    EXPECT_EQ(fair[0]["table"], "nodea.40.0");
    EXPECT_EQ(fair[0]["entries"], "2");
    // An entry reads name:kind:usage. The user alice has kind 0 and the group staff has kind 1,
    // each with a usage of 12.
    EXPECT_EQ(fair[0]["usage"], "alice:0:12,staff:1:12");
    auto power = journalOf(journalPath(), SendChgPowerStateRetCodeCmd);
    ASSERT_EQ(power.size(), 1u);
    EXPECT_EQ(power[0]["nodes"], "2");
    EXPECT_EQ(power[0]["states"], "nodeb.test:1,nodec.test:0");
    // count looks for the key without adding it, as the [] lookup would. An unanswered command
    // must have no answer field at all.
    EXPECT_EQ(power[0].count("answer"), 0u);
}

}  // namespace

namespace {

// The master's control entries reach the stand-in, which journals each with
// what it carried and answers only the two that the master reads back.
TEST_F(Negotiator, TheMastersControlEntriesAreJournalledOnly) {
    start();
    // Each row gives the command, a function that writes its body (null for none), whether the
    // master reads an acknowledgement, and the fields its journal line must show.
    const struct {
        int command;
        std::function<void(Outgoing&)> body;
        bool answered;
        std::map<std::string, std::string> fields;
    } cases[] = {
        {FlushCmd, nullptr, false, {}},
        {SendCMDaemonsRunsHereCmd, [](Outgoing& o) { o.putInt(1).putInt(0); }, false, {{"startd", "1"}, {"schedd", "0"}}},
        {ControlLogCmd,
         [](Outgoing& o) {
             o.put([](QvStream& s) {
                 Element* e = Element::allocate_int(0);
                 bool ok = s.route(e) != 0;
                 e->deallocate();
                 return ok;
             });
         },
         true,
         {{"value", "0"}, {"answer", "1"}}},
        {ControlSavelogCmd,
         [](Outgoing& o) {
             o.put([](QvStream& s) {
                 // A string element where the handler looks for an integer. It is still answered
                 // with 1, and the journal records the value as not_an_integer.
                 Element* e = Element::allocate_string("1");
                 bool ok = s.route(e) != 0;
                 e->deallocate();
                 return ok;
             });
         },
         true,
         {{"value", "not_an_integer"}, {"answer", "1"}}},
        {DumplogsCmd, nullptr, false, {}},
        {DumplocksCmd, nullptr, false, {}},
        {ProtocolResetCmd, [](Outgoing& o) { o.putString("nodeb.test").putInt(230).putInt(0).putInt(3); }, false,
         {{"host", "nodeb.test"}, {"version", "230"}, {"words", "0,3"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The address of cm.test, so the commands come from the daemon's own node, as they would
        // from its master.
        auto conn = PeerConnection::tcp("cm", port_, "127.0.0.4");
        ASSERT_TRUE(conn);
        Outgoing t = Outgoing(c.command).from(QV_XactMaster).to(QV_XactCM);
        if (c.body) c.body(t);
        ASSERT_TRUE(conn->send(t));
        // Only these rows wait for an answer. For the others the close below has to do.
        if (c.answered) {
            EXPECT_EQ(conn->readAck(), 1);
        }
        conn->endOfTransmission();
        // The next command is sent only after this one is finished.
        EXPECT_TRUE(conn->waitClosed(20000));
    }
    stop();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto lines = journalOf(journalPath(), c.command);
        // Exactly one line for each command, so a command handled twice fails as well.
        ASSERT_EQ(lines.size(), 1u) << journalText();
        EXPECT_EQ(lines[0]["dir"], "in");
        EXPECT_EQ(lines[0].count("error"), 0u);
        // The answer field has to be missing from the commands that the master does not read back.
        EXPECT_EQ(lines[0].count("answer"), c.answered ? 1u : 0u);
        for (const auto& [k, v] : c.fields) EXPECT_EQ(lines[0][k], v) << k;
    }
}

}  // namespace

TEST_F(Negotiator, OrdersOfTheDirectoryGoToTheStepsScheddAndBlockFreeIsAnswered) {
    schedd_.on(JobStartCmd, [](Exchange& x) { x.answer(1); });
    schedd_.on(JobPrioCmd, [](Exchange& x) { x.answer(1); });
    std::filesystem::create_directories(dir_ + "/orders");
    start(300, "nodeb.test: type = machine\n", 1, {"-O", dir_ + "/orders"});
    Job* job = makeJob("nodea.12", 1, 1000);
    // The job has to be known before the file appears. The daemon looks up the step's schedd in
    // its table, and for an unknown step it would journal an error and delete the file.
    EXPECT_EQ(sendJob(job), 1);
    // The line gives the command number, the step's id and the new value. The schedd must then
    // receive the id and 42.
    std::ofstream(dir_ + "/orders/1") << "5 nodea.12.0 42\n";
    std::optional<Received> r = schedd_.next(JobPrioCmd);
    ASSERT_TRUE(r) << cm_->errorOutput() << journalText();
    BodyReader body = r->reader();
    EXPECT_EQ(body.readString(), "nodea.12.0");
    EXPECT_EQ(body.readInt(), 42);
    bool journalled = false;
    // The peer has the order before the daemon has journalled the answer, so the test looks every
    // 10 ms for up to about 20 seconds.
    for (int i = 0; i < 2000 && !journalled; ++i) {
        for (auto& l : journalOf(journalPath(), JobPrioCmd))
            journalled = journalled || (l["dir"] == "out" && l["id"] == "nodea.12.0" && l["answer"] == "1");
        if (!journalled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(journalled) << journalText();
    // The daemon removes a file before it sends the order, so by now the file must be gone.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/orders/1"));

    auto c = fromSchedd();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(Outgoing(WzBlockFreeCmd).from(QV_XactSchedd).to(QV_XactCM).putString("nodea.12.0").putString(
        "blk3")));
    EXPECT_EQ(c->readAck(), 1);
    c->endOfTransmission();
    // Read while the daemon is still running, so this relies on the line being written before the
    // acknowledgement goes out.
    auto lines = journalOf(journalPath(), WzBlockFreeCmd);
    ASSERT_EQ(lines.size(), 1u) << journalText();
    EXPECT_EQ(lines[0]["block"], "blk3");
    job->rel_ref("test");
}

// A master starts the stand-in with its own arguments: the directory comes
// through the environment then.
TEST_F(Negotiator, TheOrderDirectoryComesThroughTheEnvironmentWithoutTheOption) {
    schedd_.on(JobStartCmd, [](Exchange& x) { x.answer(1); });
    schedd_.on(JobPrioCmd, [](Exchange& x) { x.answer(1); });
    std::filesystem::create_directories(dir_ + "/env-orders");
    // Has to be set before start, because the child gets its environment at launch. It is removed
    // right after, so that later tests run without an order directory.
    setenv("QV_NEGOTIATOR_ORDERS", (dir_ + "/env-orders").c_str(), 1);
    start(300, "nodeb.test: type = machine\n", 1);
    unsetenv("QV_NEGOTIATOR_ORDERS");
    Job* job = makeJob("nodea.13", 1, 1000);
    EXPECT_EQ(sendJob(job), 1);
    // Written only after the job is acknowledged, for the same reason as in the test with the
    // option: the step must be in the table when the file is read.
    std::ofstream(dir_ + "/env-orders/1") << "5 nodea.13.0 7\n";
    std::optional<Received> r = schedd_.next(JobPrioCmd);
    ASSERT_TRUE(r) << cm_->errorOutput() << journalText();
    BodyReader body = r->reader();
    EXPECT_EQ(body.readString(), "nodea.13.0");
    EXPECT_EQ(body.readInt(), 7);
    job->rel_ref("test");
}
