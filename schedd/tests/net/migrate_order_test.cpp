// Step migration through the schedd's real handlers: the orders (238) of
// the migrate command, the central manager's migrate start (240) and the
// progress reports (239), over socket pairs whose peers are authenticated as
// users or daemons, with peers playing the startds, the master of the
// launcher host, the central manager and the waiting command.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "../RecordingDaemon.h"
#include "OrderRig.h"
#include "api/common/CmdAuthentication.h"
#include "api/common/MigrateParms.h"
#include "api/common/MigrateUpdateData.h"
#include "api/common/RmStartJobMigrationParms.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/ConnectionStream.h"
#include "fwork/MachineQueue.h"
#include "fwork/MachineStreamQueue.h"
#include "job/CpuUsage.h"
#include "job/Credential.h"
#include "job/HierarchicalCommunique.h"
#include "job/Node.h"
#include "schedd/MigrateStartInboundTransaction.h"
#include "schedd/MigrateTimer.h"
#include "schedd/RmStartJobMigrationInboundTransaction.h"
#include "schedd/ScheddMigrateOrderInboundTransaction.h"
#include "schedd/ScheddMigrateUpdateInboundTransaction.h"
#include "sdo/stream/FileDesc.h"
#include "security/ClusterSecret.h"
#include "security/PeerIdentity.h"
#include "standins/peer/Peer.h"

using namespace scheddtest;
using namespace ordertest;

namespace {

// The step runs on A (its launcher host), B and D; C and E are free.
const char* const A = "127.0.58.1";
const char* const B = "127.0.58.2";
const char* const C = "127.0.58.3";
const char* const D = "127.0.58.4";
const char* const E = "127.0.58.7";
// The position in this array is the index into MigRig::startd, so startdOf and listenAll both
// depend on this order. A new host also needs the array size and the counts of 5 in MigRig
// changed.
const char* const Hosts[] = {A, B, C, D, E};
const char* const CmHost = "127.0.58.5";
const char* const Requester = "127.0.58.6";
const char* const Owner = "daemon";
// Three roles by name: the owner of the job, a user who is neither owner nor administrator, and
// the one administrator. MigRig::parms looks the names up with getpwnam to fill in a uid.
const char* const Other = "nobody";
const char* const Admin = "bin";

// Copies into standard strings, so that gtest can compare a whole list in one expectation and
// print both sides when it fails.
std::vector<std::string> list(const Vector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i].c_str());
    return out;
}

// One recorded hierarchical job command: its number, the machines it was meant for, the departure
// and arrival lists, and the time handed over with it.
struct Hier {
    int cmd;
    std::vector<std::string> nodes, from, to;
    time_t when;
};

// A daemon that keeps hierarchical job commands instead of sending them. The tests read them back
// by command number with hiers(), and find the job checks as the word "verifyJob" among the
// recorded calls.
struct MigDaemon : RecordingDaemon {
    // The work is stopped here because the mutex and the vector of this class are destroyed before
    // the base class destructor runs. A background thread that still called sendHierJobCmd after
    // that would use members that no longer exist.
    ~MigDaemon() override { stopBackgroundWork(); }
    std::mutex m;
    std::vector<Hier> hier;
    void sendHierJobCmd(HierarchicalCommunique* hc, string&, int cmd, Vector<string>*, time_t when, bool, int*,
                        Vector<string>* from, Vector<string>* to, int, int64_t, string*) override {
        // The record is filled from copies before the lock is taken, so the mutex covers just the
        // push. A null from or to list is kept as an empty one, which a test cannot tell from a
        // list without hosts.
        Hier h{cmd, {}, {}, {}, when};
        for (int i = 0; i < hc->destinations().size(); ++i) h.nodes.push_back(hc->destinations()[i].c_str());
        if (from != nullptr) h.from = list(*from);
        if (to != nullptr) h.to = list(*to);
        std::lock_guard<std::mutex> g(m);
        hier.push_back(h);
    }
    // A fixed name, because the refusal of a user who names another quotes it: "failed user name
    // validation on host mig-schedd."
    string scheddHostName() override { return string("mig-schedd"); }
    void verifyJobStatus(ScheddStep*) override { calls.add("verifyJob"); }
    std::vector<Hier> hiers(int cmd) {
        // Returns copies made under the lock, so a test can look at the result while the daemon
        // goes on recording.
        std::lock_guard<std::mutex> g(m);
        std::vector<Hier> out;
        for (auto& h : hier)
            if (h.cmd == cmd) out.push_back(h);
        return out;
    }
};

// An update as "EVENT rc: text".
std::string updateText(const Received& r) {
    // Example: a MIGRATE_END with return code 1 and the text "no free machine" becomes
    // "MIGRATE_END 1: no free machine". An update that cannot be decoded gives a marker text, so
    // the comparison in the test fails instead of a null pointer being used.
    std::unique_ptr<MigrateUpdateData> u(decoded<MigrateUpdateData>(r));
    if (!u) return "<undecodable>";
    return std::string(u->eventName()) + " " + std::to_string(u->migrateReturnCode) + ": " + u->migrateMsg.c_str();
}

// A schedd with one running step on A, B and D, and peers for everybody it talks to. Tests push
// transactions into the schedd with order, migrateStart, update and rmStart, then read what the
// peers received and how the step changed. The helpers pending, started and running each build on
// the one before and bring the step to a known stage.
class MigRig {
public:
    // Declared first, so it is built before the peers and destroyed after them. The destructor
    // body runs earlier still and needs the daemon to delete the job.
    MigDaemon d;
    std::unique_ptr<Peer> startd[5];
    Peer cm, api, master;
    int startdPort = -1;
    int apiPort = -1;
    // The master's handler loads this for each update it gets, so a test can change the answer
    // after the rig is built. It starts at 1; with 0 the schedd takes the migration helper for
    // gone.
    std::atomic<int> verifyAnswer{1};
    RkJob* job = nullptr;
    RkStep* step = nullptr;
    ScheddStep* ss = nullptr;
    int baseline = 0;
    // This initializer runs before the constructor body replaces the static port. The destructor
    // puts the value back, so one rig's master port does not leak into the next.
    int savedMasterPort = Machine::master_stream_port;

    // The number becomes part of the step id: MigRig(2) makes the step "mg.2.0", which the
    // expected texts quote. A test that changes its number must change those texts too.
    explicit MigRig(int number, Job::step_type type = Job::BATCH) {
        installCreators();
        d.administrators({Admin});
        // The five startds listen on different loopback addresses but share one port, since the
        // daemon is given a single startd port.
        startdPort = listenAll(startd, Hosts, 5);
        for (auto& p : startd) p->on(MigrateOrderCmd, [](Exchange& x) { x.answer(1); });
        d.startdPort(startdPort);
        for (const char* n : Hosts) QvMachine::get_machine(n)->setVersion(238);
        master.on(MigrateUpdateCmd, [this](Exchange& x) { x.answer(verifyAnswer.load()); });
        // The master peer listens on A alone, the launcher host, so an order or verify that the
        // schedd sent to the master of another host would not arrive here.
        Machine::master_stream_port = master.listenTcp(A);
        // This makes CmHost the current central manager. Migrate starts and ends are sent from
        // that address, and a start sent from another host must leave the step as it was.
        d.setNegotiatorQueue(new MachineStreamQueue("cm", cm.listenTcp(CmHost), AfInet, MachineQueue::QV_TOL),
                             Machine::get_machine(CmHost));
        apiPort = api.listenTcp(Requester);

        job = ownedJob("mg", number, type, Owner, step);
        // The hosts are added as D, B, A, yet the tests expect the step's machines as A, B, D, for
        // example B at index 1 after an aborted migration.
        for (const char* n : {D, B, A}) addMachine(step, n, Status::STATE_RUNNING);
        // One node over the three, with 1, 2 and 3 tasks.
        Node* node = new Node();
        int tasks = 1;
        for (const char* n : {A, B, D}) {
            UiLink<QvMachine>* link = nullptr;
            node->addMachine(*QvMachine::get_machine(n), link)->count(tasks++);
        }
        step->addNode(node);
        step->insertState(Step::STATE_RUNNING);
        // Without this, orders are refused with 2512-840, as the "not checkpointable" row shows by
        // turning it off again.
        step->getStepVars().checkpoint = StepVars::CHECKPOINT_YES;
        // A becomes the launcher host. A migration away from it is refused with 2512-763, and the
        // master's reports take effect when they come from A but not when they come from B.
        step->zelmarNvxHostname(string(A));
        step->zelmarJobID(string("zj.58"));
        EXPECT_EQ(0, d.insertJob(job, 0));
        // findStep hands back a reference, which the destructor returns with rel_stepRef("test").
        ss = d.findStep(step->id(), "test");
        ss->createMachineList();
        // Taken after findStep, so it includes the rig's own reference, and before the machines
        // queue the step. The destructor waits until the count is back at this value or below.
        baseline = ss->display_ref();
        // Running machines hold the step in their queues.
        for (int i = 0; i < ss->machineCount(); ++i) ss->enqueueStep(i, Status::STATE_RUNNING);
    }
    // The order matters. First the timer and the machine queues let go of the step, then the wait
    // covers references still held by work in progress. After that the rig gives up its own
    // reference, and the job is deleted and released last.
    ~MigRig() {
        // The migrate timer holds the record until it is destroyed.
        step->destroyMigrateTimer();
        for (int i = 0; i < ss->machineCount(); ++i) ss->dequeueStep(i);
        // Polled, because a sender may still hold the step for a moment after its peer has got the
        // message. Deleting the job before that would pull the step away from under it.
        EXPECT_TRUE(eventually([&] { return ss->display_ref() <= baseline; }));
        ss->rel_stepRef("test");
        d.deleteJob(job);
        job->rel_ref("test");
        Machine::master_stream_port = savedMasterPort;
    }
    const char* id() const { return step->id().c_str(); }
    Peer& startdOf(const char* host) {
        for (int i = 0; i < 5; ++i)
            if (strcmp(Hosts[i], host) == 0) return *startd[i];
        // A host that is not in Hosts gives A's startd, so a mistyped name shows up as wrong
        // orders and not as a crash.
        return *startd[0];
    }

    MigrateParms* parms(MigrateParms::migrate_type type, const char* name = Admin,
                        std::vector<const char*> from = {D, B}, std::vector<const char*> to = {E, C}) {
        // The two lists pair up by position: with the defaults, D moves to E and B moves to C. The
        // caller gets a new object and normally passes it to order(), which deletes it.
        auto* p = new MigrateParms(CMD_FROM_USER);
        p->stepId = step->id();
        p->type = type;
        p->port = apiPort;
        for (const char* f : from) p->fromHosts.insert(string(f));
        for (const char* t : to) p->toHosts.insert(string(t));
        struct passwd* pw = getpwnam(name);
        // A name that the system does not know gets the uid 99999, so the order can still be built
        // and sent.
        p->setUid(pw != nullptr ? pw->pw_uid : 99999);
        p->setName(string(name));
        p->setTimeStamp(time(nullptr));
        // What the order names as its requester counts for nothing.
        p->requestingMachine = string("127.0.58.99");
        return p;
    }

    // One order from peer who, connected from host from; p is consumed.
    void order(MigrateParms* p, const PeerIdentity& who, const char* from = Requester) {
        if (who.isDaemon()) {
            p->setCmd(MigrateOrderCmd);
            enCryptData(p, p->encryptionData());
        }
        // The namespace has to be written out. Inside the class the plain name finds this member
        // function and hides the helper in ordertest.
        ordertest::order<ScheddMigrateOrderInboundTransaction>(p, who, from);
        delete p;
    }

    // The central manager's migrate start from host from: the step id and
    // its copy of the step with the arrival machines (or, with copy null, a
    // text where the step belongs); the int answered, or NoAnswer.
    int migrateStart(Step* copy, const char* from = CmHost) {
        // The body is written in the order in which the handler reads it: first the step id, then
        // the step. Both come from this callback, and the answer is read from the same connection
        // afterwards.
        auto client = request<MigrateStartInboundTransaction>(PeerIdentity::daemon(), from, [&](QvStream& c) {
            string sid = step->id();
            EXPECT_TRUE(c.route(sid));
            if (copy != nullptr) {
                Element* e = copy;
                EXPECT_TRUE(c.route(e));
            } else {
                // The step id before it is valid, so the schedd still knows which migration to end
                // when the object after it cannot be decoded. The "undecodable" row depends on
                // this.
                string junk("no step here");
                EXPECT_TRUE(c.route(junk));
            }
        });
        return answerOf(*client);
    }

    // The central manager's choice: E for D and C for B, E with 2 tasks and
    // C with CPUs 3 and 5.
    Step* managersCopy() {
        // Returns the copy with the reference "test" held, which the caller must release with
        // rel_ref("test"). The arrivals stand in the same order as in parms(), E before C, so that
        // they match the departures D and B by position.
        Step* s = new Step();
        s->get_ref("test");
        s->id(step->id());
        s->migrateToHosts().insert(string(E));
        s->migrateToHosts().insert(string(C));
        Node* n = new Node();
        UiLink<QvMachine>* link = nullptr;
        n->addMachine(*QvMachine::get_machine(E), link)->count(2);
        NodeMachineUsage* u = n->addMachine(*QvMachine::get_machine(C), link);
        u->count(1);
        auto* cpu = new CpuUsage();
        // The test's own reference covers the time until the usage has been given the object, and
        // it is dropped right after that.
        cpu->get_ref(nullptr);
        cpu->addCpu(3);
        cpu->addCpu(5);
        u->cpuUsages({cpu});
        cpu->rel_ref(nullptr);
        // The node is added as a migration node and not as one of the step's normal nodes. Tests
        // of a start that was not accepted check that the real step has no migration nodes.
        s->addMigrationNode(n);
        return s;
    }

    // One report from a daemon on host from; the int answered.
    int update(MigrateUpdateData::event_code ev, MigrateUpdateData::update_origin origin, const char* from,
               int rc = 0, std::vector<int> results = {}, const char* msg = "",
               const PeerIdentity& who = PeerIdentity::daemon()) {
        // The tests expect the answer 1 from each report, also from those that the schedd ignores.
        // Whether a report took effect must therefore be read from the step, the daemon's records
        // or the peers.
        MigrateUpdateData u;
        u.stepId = step->id();
        u.event = ev;
        u.sendingProcess = origin;
        u.migrateReturnCode = rc;
        // One result for each pair, in the order of the pairs: 0 means the pair moved, another
        // value means it failed. With D to E and B to C, {0, 1} says that D's tasks are on E and
        // that B's stayed where they were.
        for (int r : results) u.migrateStatus.insert(r);
        u.migrateMsg = string(msg);
        // What the update names as its sender counts for nothing.
        u.sendingMachine = string("127.0.58.98");
        auto client = request<ScheddMigrateUpdateInboundTransaction>(who, from, [&](QvStream& c) {
            Element* e = &u;
            EXPECT_TRUE(c.route(e));
        });
        return answerOf(*client);
    }

    // The outside scheduler's migration from peer who: the text and the
    // int answered ("<none>" when nothing came).
    std::pair<std::string, int> rmStart(std::vector<const char*> from, std::vector<const char*> to,
                                        const PeerIdentity& who = PeerIdentity::daemon()) {
        // The connection comes from CmHost, but the sender's identity decides: a daemon and an
        // administrator are accepted, the job's owner is not.
        RmStartJobMigrationParms p;
        p.StepId = step->id();
        for (const char* f : from) p.fromHosts.insert(string(f));
        for (const char* t : to) {
            qvr_machine_data m;
            m.machine_name = t;
            // Each arrival is sent with one task. The accepted rows still expect 2 tasks on C and
            // 3 on E, which shows that the counts come from the departures.
            m.task_count = 1;
            p.toMachines.push_back(m);
        }
        auto client = request<RmStartJobMigrationInboundTransaction>(who, CmHost, [&](QvStream& c) {
            Element* e = &p;
            EXPECT_TRUE(c.route(e));
        });
        string text;
        int flag = NoAnswer;
        // The text comes before the int in the answer. If the text is missing, the int is not
        // looked for; if just the int is missing, the text is kept and the flag is NoAnswer.
        if (!client->route(text)) return {"<none>", NoAnswer};
        if (!xdr_int(client->xdrs(), &flag)) flag = NoAnswer;
        return {text.c_str(), flag};
    }

    // The step as an accepted order leaves it: D to E and B to C, pending.
    void pending() {
        // The gtest ASSERT macros need a function that returns void, and a failure leaves just
        // this helper, not the test that called it. The wait makes sure the order has reached the
        // central manager before a test goes on.
        order(parms(MigrateParms::MIGRATE_START), user(Admin));
        ASSERT_TRUE(cm.waitForCount(1, MigrateOrderCmd, 120000));
    }
    // ... and after the central manager's start: C and E ordered.
    void started() {
        // The step must be pending first, because a start for a step in another state is answered
        // with 0. After the two waits each arrival has exactly its START order, so a later ABORT
        // is the order at index 1.
        pending();
        Step* copy = managersCopy();
        ASSERT_EQ(1, migrateStart(copy));
        copy->rel_ref("test");
        ASSERT_TRUE(startdOf(C).waitForCount(1, MigrateOrderCmd, 120000));
        ASSERT_TRUE(startdOf(E).waitForCount(1, MigrateOrderCmd, 120000));
    }
    // ... and both arrivals ready: the master is ordered.
    void running() {
        started();
        // One ready is not enough: E's report leaves the step pending, and C's, the last one,
        // makes the schedd order the master.
        ASSERT_EQ(1, update(MigrateUpdateData::MIGRATE_READY, MigrateUpdateData::UPDATE_FROM_STARTD, E));
        ASSERT_EQ(1, update(MigrateUpdateData::MIGRATE_READY, MigrateUpdateData::UPDATE_FROM_STARTD, C));
        ASSERT_TRUE(master.waitForCount(1, MigrateOrderCmd, 120000));
    }

    bool inState(Step::state_code st) {
        // The state is read under the step's lock because other threads may be changing it. Tests
        // poll this function through eventually().
        ss->Lock("test");
        const bool t = step->state() == st;
        ss->UnLock("test");
        return t;
    }
    std::string machineState(const char* host) {
        // A machine outside the migration set gives "-". The function takes no lock itself, so a
        // test that reads while work is still going on holds the step's lock around the call.
        Status* st = step->migrationMachineStatus(*QvMachine::get_machine(host));
        return st != nullptr ? st->stateName() : "-";
    }
    // "pending/port/machine" of the step's marks.
    std::string marks() {
        // The cleared form is "0/-1/": no migration, no port and an empty machine name. A
        // migration that the outside scheduler started shows "1/-1/", since no command is waiting
        // for its end.
        return std::to_string(step->taskMigrationInProgress()) + "/" + std::to_string(step->migrateCmdPort()) + "/" +
               step->migrateCmdMachine().c_str();
    }
    std::string requesterGot() {
        // Waits up to two minutes and gives "<nothing>" when no update comes, so the comparison
        // fails with a readable text. A message taken here still counts in api.received().
        auto got = api.next(MigrateUpdateCmd, 120000);
        return got ? updateText(*got) : "<nothing>";
    }
    std::string cmGot() {
        auto got = cm.next(MigrateUpdateCmd, 120000);
        return got ? updateText(*got) : "<nothing>";
    }
    // The orders a peer got, each as "TYPE from>to".
    std::vector<std::string> orders(Peer& p) {
        // Keeps the order of arrival, and an order that cannot be decoded still takes its place,
        // so that an index such as [1] keeps its meaning.
        std::vector<std::string> out;
        for (const Received& r : p.received()) {
            if (r.command != MigrateOrderCmd) continue;
            std::unique_ptr<MigrateParms> m(decoded<MigrateParms>(r));
            if (!m) {
                out.push_back("<undecodable>");
                continue;
            }
            // The array is indexed by the type's number, so the names must stay in the order of
            // the enum's values.
            const char* kinds[] = {"START", "ABORT", "RESUME"};
            // Just the first pair is shown, which is enough for a startd because its START order
            // is for one pair. An order without hosts gives "ABORT >" or "RESUME >".
            out.push_back(std::string(kinds[m->type]) + " " + (m->fromHosts.size() ? m->fromHosts[0].c_str() : "") +
                          ">" + (m->toHosts.size() ? m->toHosts[0].c_str() : ""));
        }
        return out;
    }
};

class MigrateOrders : public SealedOrderTest<5, 8, 1, 9> {};

}  // namespace

TEST_F(MigrateOrders, EachRefusalEndsTheMigrationAtTheRequesterWithItsText) {
    // Each row spoils one thing in an order that would otherwise be accepted. The sender is the
    // identity of the connection and the named user is what the parameters claim; they differ in a
    // single row. In the launcher host row A is second in the list, so a check of the first
    // departure alone would miss it.
    struct Row {
        const char* name;
        std::function<void(MigRig&)> setup;
        Job::step_type type;
        const char* sender;  // the authenticated user
        const char* named;   // the user the parameters name
        std::vector<const char*> from, to;
        const char* expected;
    };
    const Row rows[] = {
        {"missing step", [](MigRig&) {}, Job::BATCH, Admin, Admin, {D}, {E},
         "2512-836 Request to checkpoint or migrate job step mg.1.0 is ignored, job step not found."},
        {"not checkpointable", [](MigRig& r) { r.step->getStepVars().checkpoint = StepVars::CHECKPOINT_NO; },
         Job::BATCH, Admin, Admin, {D}, {E},
         "2512-840 Request to checkpoint or migrate job step mg.2.0 is ignored because checkpointing is not enabled"},
        {"checkpoint in progress", [](MigRig& r) { r.step->checkpointing(1); }, Job::BATCH, Admin, Admin, {D}, {E},
         "2512-837 Request to checkpoint or migrate job step mg.2.0 is ignored, a checkpoint or migration is pending"},
        {"migration in progress", [](MigRig& r) { r.step->migrateCmdPort(4000); }, Job::BATCH, Admin, Admin, {D},
         {E}, "2512-837"},
        {"user naming another", [](MigRig&) {}, Job::BATCH, Other, Admin, {D}, {E},
         "User bin failed user name validation on host mig-schedd."},
        {"owner, not an administrator", [](MigRig&) {}, Job::BATCH, Owner, Owner, {D}, {E},
         "2512-835 User daemon is not authorized to checkpoint or migrate the job."},
        {"not running", [](MigRig& r) { r.step->insertState(Step::STATE_STARTING); }, Job::BATCH, Admin, Admin, {D},
         {E},
         "2512-838 Request to checkpoint or migrate job step mg.2.0 is ignored because the job step is not running, "
         "current state = STARTING."},
        {"departure is the launcher host", [](MigRig&) {}, Job::BATCH, Admin, Admin, {D, A}, {E, C},
         "2512-763 Cannot migrate step mg.2.0 from machine 127.0.58.1 because the NVX process"},
        {"arrival is the launcher host of an interactive job", [](MigRig&) {}, Job::INTERACTIVE, Admin, Admin, {D},
         {A}, "2512-764 Cannot migrate step mg.2.0 to machine 127.0.58.1 because the NVX process"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row builds a new rig with the same number, so the step ids repeat and the rig of
        // the row before must be gone completely.
        MigRig rig(2, row.type);
        row.setup(rig);
        MigrateParms* p = rig.parms(MigrateParms::MIGRATE_START, row.named, row.from, row.to);
        // No rig here makes a job 1, so this id names a step that the schedd does not have.
        if (std::string(row.name) == "missing step") p->stepId = string("mg.1.0");
        rig.order(p, user(row.sender));
        const std::string got = rig.requesterGot();
        // A result of 0 from find means that the text starts this way. A refused order ends with
        // return code 1, while a failed start from the central manager ends with -1.
        EXPECT_EQ(0u, got.find("MIGRATE_END 1: ")) << got;
        EXPECT_NE(std::string::npos, got.find(row.expected)) << got;
        // Compared with "not pending" instead of "running", because the "not running" row leaves
        // its step in STARTING.
        EXPECT_NE(Step::STATE_MIGRATE_PENDING, rig.step->state());
        EXPECT_EQ(0, rig.step->taskMigrationInProgress());
        EXPECT_EQ(0u, rig.cm.received().size());
    }
}

// The lists are those of the last refusal row, D to A, but the rig's default job type is BATCH.
// The same order is now accepted, so the job type alone makes the difference.
TEST_F(MigrateOrders, AnInteractiveJobsArrivalListMayNameTheLauncherHostOfABatchJob) {
    MigRig rig(3);
    rig.order(rig.parms(MigrateParms::MIGRATE_START, Admin, {D}, {A}), user(Admin));
    ASSERT_TRUE(rig.cm.waitForCount(1, MigrateOrderCmd, 120000));
    EXPECT_EQ(Step::STATE_MIGRATE_PENDING, rig.step->state());
}

// That no answer comes cannot be waited for, so a second order that is sure to be refused serves
// as a marker. If the abort had been answered, its text would arrive first and the count of
// received messages would be 2.
TEST_F(MigrateOrders, AnAbortOfAStepThatIsNotMigratingIsLoggedAndAnsweredWithNothing) {
    MigRig rig(4);
    rig.order(rig.parms(MigrateParms::MIGRATE_ABORT), user(Admin));
    // The next order's refusal is the first the requester gets.
    rig.step->checkpointing(1);
    rig.order(rig.parms(MigrateParms::MIGRATE_START), user(Admin));
    const std::string got = rig.requesterGot();
    EXPECT_NE(std::string::npos, got.find("2512-837")) << got;
    EXPECT_EQ(1u, rig.api.received().size());
    EXPECT_EQ(Step::STATE_RUNNING, rig.step->state());
}

TEST_F(MigrateOrders, AnAcceptedOrderMarksTheStepAndGoesToTheCentralManager) {
    MigRig rig(5);
    rig.pending();
    EXPECT_EQ(Step::STATE_MIGRATE_PENDING, rig.step->state());
    // The requester is the host the order came from, not the one it named.
    EXPECT_EQ("1/" + std::to_string(rig.apiPort) + "/" + Requester, rig.marks());
    EXPECT_EQ((std::vector<std::string>{D, B}), list(rig.step->migrateFromHosts()));
    EXPECT_EQ((std::vector<std::string>{E, C}), list(rig.step->migrateToHosts()));
    // The daemon's recorded calls must contain a store, so the step was saved with its migration
    // marks.
    EXPECT_NE(std::string::npos, rig.d.calls.joined().find("store"));
    auto got = rig.cm.next(MigrateOrderCmd, 120000);
    ASSERT_TRUE(got);
    std::unique_ptr<MigrateParms> sent(decoded<MigrateParms>(*got));
    ASSERT_TRUE(sent);
    EXPECT_STREQ(rig.id(), sent->stepId.c_str());
    EXPECT_EQ(MigrateParms::MIGRATE_START, sent->type);
    // A second order finds the step busy.
    rig.order(rig.parms(MigrateParms::MIGRATE_START), user(Admin));
    EXPECT_NE(std::string::npos, rig.requesterGot().find("2512-837"));
}

// Position 0 pairs D with E and position 1 pairs B with C, so E must get "START D>E" and C must
// get "START B>C". Orders that swapped the pairs or carried whole lists would show here.
TEST_F(MigrateOrders, TheManagersStartOrdersEachArrivalForTheDepartureAtItsPosition) {
    MigRig rig(6);
    rig.started();
    EXPECT_EQ((std::vector<std::string>{"START 127.0.58.4>127.0.58.7"}), rig.orders(rig.startdOf(E)));
    EXPECT_EQ((std::vector<std::string>{"START 127.0.58.2>127.0.58.3"}), rig.orders(rig.startdOf(C)));
    // C's order carries C's CPUs.
    std::unique_ptr<MigrateParms> toC(decoded<MigrateParms>(rig.startdOf(C).received()[0]));
    ASSERT_TRUE(toC);
    ASSERT_EQ(1u, toC->cpuUsages().size());
    EXPECT_EQ((std::vector<int>{3, 5}), toC->cpuUsages()[0]->cpus());
    EXPECT_EQ("MIGRATE_PENDING", rig.machineState(C));
    EXPECT_EQ("MIGRATE_PENDING", rig.machineState(E));
    // The machines the step already runs on learn of the start through one hierarchical command.
    // It goes to A, B and D, names the departures and carries the step's dispatch time.
    const auto starting = rig.d.hiers(MigrateStartingJobCmd);
    ASSERT_EQ(1u, starting.size());
    EXPECT_EQ((std::vector<std::string>{A, B, D}), starting[0].nodes);
    EXPECT_EQ((std::vector<std::string>{D, B}), starting[0].from);
    EXPECT_EQ(rig.step->dispatched(), starting[0].when);
    // The launcher host and the departures get no migrate order from the schedd at their startds;
    // these go to the arrivals.
    for (const char* h : {A, B, D}) EXPECT_EQ(0u, rig.orders(rig.startdOf(h)).size());
}

TEST_F(MigrateOrders, AStartTheStepCannotTakeAnswersZeroAndEndsTheMigration) {
    // Two ways for a start to fail: the step has left the pending state, or the central manager's
    // data is unreadable. Both must undo the migration and tell the requester and the central
    // manager.
    struct Row {
        const char* name;
        bool decodable;
        Step::state_code state;
        const char* expected;
    } rows[] = {
        {"not pending", true, Step::STATE_RUNNING, "2512-838"},
        {"undecodable", false, Step::STATE_MIGRATE_PENDING,
         "2512-300 Program encountered an error while processing data received from the central manager."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MigRig rig(7);
        rig.pending();
        // This moves the step back to running but leaves the port, the machine and the host lists
        // of the order in place, so the failed start still has something to clear.
        if (row.state != Step::STATE_MIGRATE_PENDING) rig.d.requeueStep(rig.ss, row.state);
        Step* copy = row.decodable ? rig.managersCopy() : nullptr;
        EXPECT_EQ(0, rig.migrateStart(copy));
        if (copy != nullptr) copy->rel_ref("test");
        const std::string api = rig.requesterGot();
        EXPECT_EQ(0u, api.find("MIGRATE_END -1: ")) << api;
        EXPECT_NE(std::string::npos, api.find(row.expected)) << api;
        const std::string cm = rig.cmGot();
        EXPECT_EQ(0u, cm.find("MIGRATE_END -1: ")) << cm;
        EXPECT_EQ(Step::STATE_RUNNING, rig.step->state());
        // Nothing of the order may remain: marks, arrival list and migration nodes are all empty,
        // so that a new order would not be refused as pending.
        EXPECT_EQ("0/-1/", rig.marks());
        EXPECT_EQ(0, rig.step->migrateToHosts().size());
        EXPECT_EQ(0, rig.step->migrationNodes().size());
        EXPECT_EQ(0u, rig.startdOf(C).received().size());
    }
}

TEST_F(MigrateOrders, OnlyTheCurrentCentralManagerStartsAMigration) {
    MigRig rig(8);
    rig.pending();
    Step* copy = rig.managersCopy();
    // The sender is a genuine daemon with a readable copy of the step, so the host it connects
    // from is the one thing wrong. The answer is not checked, just that the step keeps waiting and
    // takes over no arrivals.
    rig.migrateStart(copy, Requester);
    copy->rel_ref("test");
    EXPECT_EQ(Step::STATE_MIGRATE_PENDING, rig.step->state());
    EXPECT_EQ(0, rig.step->migrationNodes().size());
    EXPECT_EQ(0, rig.step->migrationMachines().count());
}

TEST_F(MigrateOrders, TheMasterIsOrderedOnlyAfterTheLastArrivalIsReady) {
    MigRig rig(9);
    rig.started();
    // Neither a machine outside the set, nor a user, nor a repeated ready counts.
    EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_READY, MigrateUpdateData::UPDATE_FROM_STARTD, D));
    EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_READY, MigrateUpdateData::UPDATE_FROM_STARTD, C, 0, {}, "",
                            user(Admin)));
    EXPECT_EQ("MIGRATE_PENDING", rig.machineState(C));
    EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_READY, MigrateUpdateData::UPDATE_FROM_STARTD, E));
    // E reports a second time while C is still pending. A schedd that merely counted reports would
    // now see two for two arrivals and order the master too early.
    EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_READY, MigrateUpdateData::UPDATE_FROM_STARTD, E));
    EXPECT_EQ("MIGRATE_RUNNING", rig.machineState(E));
    EXPECT_EQ(Step::STATE_MIGRATE_PENDING, rig.step->state());
    EXPECT_EQ(0u, rig.master.received().size());
    EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_READY, MigrateUpdateData::UPDATE_FROM_STARTD, C));
    auto got = rig.master.next(MigrateOrderCmd, 120000);
    ASSERT_TRUE(got);
    std::unique_ptr<MigrateParms> sent(decoded<MigrateParms>(*got));
    ASSERT_TRUE(sent);
    EXPECT_EQ(MigrateParms::MIGRATE_START, sent->type);
    // The order to the master carries what it needs to act for the job: the launcher's job id,
    // both full host lists, and a credential of the job's owner and not of the administrator who
    // asked.
    EXPECT_STREQ("zj.58", sent->zelmarJobId.c_str());
    EXPECT_EQ((std::vector<std::string>{D, B}), list(sent->fromHosts));
    EXPECT_EQ((std::vector<std::string>{E, C}), list(sent->toHosts));
    ASSERT_NE(nullptr, sent->credential());
    EXPECT_STREQ(Owner, sent->credential()->userName().c_str());
    EXPECT_EQ(Step::STATE_MIGRATE_RUNNING, rig.step->state());
    EXPECT_EQ(Step::ZDCR_RUNNING, rig.step->migrateZdcrState());
    ASSERT_NE(nullptr, rig.step->migrateTimer());
    // The timer's verify reaches the master.
    rig.step->migrateTimer()->wakeup();
    ASSERT_TRUE(rig.master.waitForCount(1, MigrateUpdateCmd, 120000));
    std::unique_ptr<MigrateUpdateData> verify(decoded<MigrateUpdateData>(*rig.master.next(MigrateUpdateCmd, 120000)));
    ASSERT_TRUE(verify);
    EXPECT_EQ(MigrateUpdateData::MIGRATE_VERIFY, verify->event);
}

TEST_F(MigrateOrders, AVerifyAnsweredZeroEndsAMigrationWhoseHelperIsGone) {
    MigRig rig(10);
    rig.running();
    // Set before the timer is woken, because the verify that follows reads this answer.
    rig.verifyAnswer = 0;
    rig.step->migrateTimer()->wakeup();
    // Both arrivals are told to stop, and the step waits for their answers.
    ASSERT_TRUE(rig.startdOf(C).waitForCount(2, MigrateOrderCmd, 120000));
    ASSERT_TRUE(rig.startdOf(E).waitForCount(2, MigrateOrderCmd, 120000));
    EXPECT_EQ("ABORT >", rig.orders(rig.startdOf(C))[1]);
    // The abort starts from the timer, so the state is polled. The startds may have their orders
    // before the step shows its new state.
    ASSERT_TRUE(eventually([&] { return rig.inState(Step::STATE_MIGRATE_TERMINATING); }));
    rig.ss->Lock("test");
    EXPECT_EQ(Step::ZDCR_STATE_UNKNOWN, rig.step->migrateZdcrState());
    rig.ss->UnLock("test");
    // C's end alone leaves one answer outstanding, so the step must still be terminating. E's end
    // below is the last one and finishes the migration.
    EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_END, MigrateUpdateData::UPDATE_FROM_STARTD, C, 1));
    EXPECT_EQ(Step::STATE_MIGRATE_TERMINATING, rig.step->state());
    EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_END, MigrateUpdateData::UPDATE_FROM_STARTD, E, 1));
    // The step runs where it was, the machines hear the end, and so do the
    // requester and the central manager.
    EXPECT_EQ(Step::STATE_RUNNING, rig.step->state());
    EXPECT_EQ(1u, rig.d.hiers(MigrateCompleteJobCmd).size());
    EXPECT_EQ(0u, rig.requesterGot().find("MIGRATE_END "));
    EXPECT_EQ(0u, rig.cmGot().find("MIGRATE_END "));
    EXPECT_EQ("0/-1/", rig.marks());
    // The step is back on its three old machines, with B at index 1, so neither arrival has taken
    // a place in the list.
    ASSERT_EQ(3, rig.ss->machineCount());
    EXPECT_STREQ(B, rig.ss->getQvMachine(1)->name().c_str());
}

TEST_F(MigrateOrders, APausedReportReplacesTheMovedMachinesAndAbortsTheFailedPairsArrival) {
    MigRig rig(11);
    rig.running();
    // Pair 0 (D to E) moved: D's tasks have left it.
    rig.ss->Lock("test");
    // Without this step the paused report would not move the step on: a departure whose tasks
    // still run holds it in MIGRATE_RUNNING, as the next test shows.
    rig.ss->requeueStep(rig.ss->indexOf(QvMachine::get_machine(D)), Status::STATE_COMPLETED);
    rig.ss->UnLock("test");
    // A user's report and one from another host change nothing.
    EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_PAUSED, MigrateUpdateData::UPDATE_FROM_MASTER, A, 0, {0, 1},
                            "", user(Admin)));
    // The same results from B, which is not the launcher host, are ignored although the sender is
    // a daemon.
    EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_PAUSED, MigrateUpdateData::UPDATE_FROM_MASTER, B, 0, {0, 1}));
    EXPECT_EQ(Step::STATE_MIGRATE_RUNNING, rig.step->state());
    // With {0, 1} pair 0 moved and pair 1 failed. E takes D's place, B keeps its tasks, and C, the
    // arrival of the failed pair, is aborted while E gets no further order.
    EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_PAUSED, MigrateUpdateData::UPDATE_FROM_MASTER, A, 0, {0, 1}));
    EXPECT_EQ(Step::STATE_MIGRATE_PAUSED, rig.step->state());
    EXPECT_EQ(Step::ZDCR_NOT_RUNNING, rig.step->migrateZdcrState());
    ASSERT_TRUE(rig.startdOf(C).waitForCount(2, MigrateOrderCmd, 120000));
    EXPECT_EQ("ABORT >", rig.orders(rig.startdOf(C))[1]);
    EXPECT_EQ(1u, rig.orders(rig.startdOf(E)).size());
    const auto ready = rig.d.hiers(MigrateReadyJobCmd);
    ASSERT_EQ(1u, ready.size());
    EXPECT_EQ((std::vector<std::string>{D, B}), ready[0].from);
    EXPECT_EQ((std::vector<std::string>{E, C}), ready[0].to);
    std::vector<std::string> nodes = ready[0].nodes;
    // Sorted before comparing, so the test does not fix the place that E takes in the list. D is
    // gone and B is still there.
    std::sort(nodes.begin(), nodes.end());
    EXPECT_EQ((std::vector<std::string>{A, B, E}), nodes);
    UiLink<QvMachine>* link = nullptr;
    for (QvMachine* m = rig.step->getFirstMachine(link); m != nullptr; m = rig.step->getNextMachine(link)) {
        SCOPED_TRACE(m->name().c_str());
        EXPECT_EQ(Status::STATE_MIGRATE_PAUSED, rig.step->machineStatus(*m)->state());
    }
}

TEST_F(MigrateOrders, ADepartureStillRunningHoldsThePausedStep) {
    MigRig rig(12);
    rig.running();
    // Both pairs are reported as moved, but D and B still count as running in the step, so no
    // machine is told to go on yet.
    EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_PAUSED, MigrateUpdateData::UPDATE_FROM_MASTER, A, 0, {0, 0}));
    EXPECT_EQ(Step::STATE_MIGRATE_RUNNING, rig.step->state());
    EXPECT_EQ(0u, rig.d.hiers(MigrateReadyJobCmd).size());
}

TEST_F(MigrateOrders, APausedReportWithNoPairMovedAbortsAndResumesTheTasksWhereTheyWere) {
    // A result list shorter than the pairs counts the missing pair as failed.
    for (std::vector<int> results : {std::vector<int>{4, 4}, std::vector<int>{7}}) {
        SCOPED_TRACE(results.size());
        MigRig rig(13);
        rig.running();
        EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_PAUSED, MigrateUpdateData::UPDATE_FROM_MASTER, A, 0,
                                results));
        EXPECT_EQ(Step::STATE_MIGRATE_TERMINATING, rig.step->state());
        ASSERT_TRUE(rig.master.waitForCount(2, MigrateOrderCmd, 120000));
        // The master had its START from running(), so index 1 is the new order. It tells the
        // master to resume the tasks on the old machines, while the arrivals C and E are told to
        // abort.
        EXPECT_EQ("RESUME >", rig.orders(rig.master)[1]);
        ASSERT_TRUE(rig.startdOf(C).waitForCount(2, MigrateOrderCmd, 120000));
        ASSERT_TRUE(rig.startdOf(E).waitForCount(2, MigrateOrderCmd, 120000));
        EXPECT_EQ("MIGRATE_TERMINATING", rig.machineState(C));
        EXPECT_EQ(0u, rig.d.hiers(MigrateReadyJobCmd).size());
    }
}

TEST_F(MigrateOrders, TheManagersEndCountsOnlyWhileTheStepIsPending) {
    {
        MigRig rig(14);
        rig.pending();
        // No arrival has been ordered at this stage, so the step returns to running at once and
        // the central manager's text reaches the requester unchanged.
        EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_END, MigrateUpdateData::UPDATE_FROM_CM, CmHost, 1, {},
                                "no free machine"));
        EXPECT_EQ(Step::STATE_RUNNING, rig.step->state());
        EXPECT_EQ("MIGRATE_END 1: no free machine", rig.requesterGot());
        EXPECT_EQ("0/-1/", rig.marks());
    }
    {
        MigRig rig(15);
        // A second rig, now past the pending stage: the same report that ended the first migration
        // must change nothing.
        rig.running();
        // Also a host that is not the central manager cannot end it.
        EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_END, MigrateUpdateData::UPDATE_FROM_CM, CmHost, 1));
        EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_END, MigrateUpdateData::UPDATE_FROM_CM, B, 1));
        EXPECT_EQ(Step::STATE_MIGRATE_RUNNING, rig.step->state());
        EXPECT_EQ(0u, rig.api.received().size());
    }
}

TEST_F(MigrateOrders, AFailedResumeFromTheMasterVacatesARunningStep) {
    MigRig rig(16);
    // The step is running and no migration is known, as after a resume that failed late. The
    // report from B must not vacate it; the same report from A, the launcher host, must.
    EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_END, MigrateUpdateData::UPDATE_FROM_MASTER, B,
                            MigrateUpdateData::MIGRATE_FAILED_VACATE_JOB));
    EXPECT_EQ("", rig.d.vacated.joined());
    EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_END, MigrateUpdateData::UPDATE_FROM_MASTER, A,
                            MigrateUpdateData::MIGRATE_FAILED_VACATE_JOB));
    EXPECT_EQ(rig.id(), rig.d.vacated.joined());
}

TEST_F(MigrateOrders, MessagesReachTheRequesterWhileTheMigrationRuns) {
    MigRig rig(17);
    // No migration is running yet, so this text has to be dropped. The count of 1 at the end shows
    // that it never reached the requester.
    EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_MESSAGE, MigrateUpdateData::UPDATE_FROM_MASTER, A, 0, {},
                            "too early"));
    rig.running();
    EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_MESSAGE, MigrateUpdateData::UPDATE_FROM_MASTER, A, 0, {},
                            "moving task 3"));
    EXPECT_EQ("MIGRATE_MESSAGE 0: moving task 3", rig.requesterGot());
    EXPECT_EQ(1u, rig.api.received().size());
}

TEST_F(MigrateOrders, AnUndeliverableStartOrderIdlesTheArrivalAndAbortsTheRest) {
    MigRig rig(18);
    // Stopped before the central manager's start, so the order to C cannot be delivered while E's
    // can.
    rig.startdOf(C).stop();
    rig.pending();
    Step* copy = rig.managersCopy();
    // The start is still answered with 1, because the failed delivery is noticed and handled
    // separately from that answer.
    ASSERT_EQ(1, rig.migrateStart(copy));
    copy->rel_ref("test");
    ASSERT_TRUE(rig.startdOf(E).waitForCount(2, MigrateOrderCmd, 120000));
    EXPECT_EQ("ABORT >", rig.orders(rig.startdOf(E))[1]);
    ASSERT_TRUE(eventually([&] { return rig.inState(Step::STATE_MIGRATE_TERMINATING); }));
    rig.ss->Lock("test");
    EXPECT_EQ("IDLE", rig.machineState(C));
    EXPECT_NE(std::string::npos, std::string(rig.step->migrateMessages().c_str())
                                     .find("2512-183 Error occurred sending MigrateStart command to 127.0.58.3"));
    rig.ss->UnLock("test");
    // C was set to IDLE, so no answer is expected from it and E's end alone completes the abort.
    // The delivery error was kept in the step's messages and reaches the requester with return
    // code 1.
    EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_END, MigrateUpdateData::UPDATE_FROM_STARTD, E, 1));
    EXPECT_EQ(Step::STATE_RUNNING, rig.step->state());
    const std::string got = rig.requesterGot();
    EXPECT_EQ(0u, got.find("MIGRATE_END 1: ")) << got;
    EXPECT_NE(std::string::npos, got.find("2512-183")) << got;
}

TEST_F(MigrateOrders, AbortCountsTheAnswersStillOutstanding) {
    // The expected numbers are the return values of two abortMigration calls in a row. Arrivals
    // that are terminating, pending or running count one each, an idle one counts nothing, and a
    // running helper counts one: with the helper and an idle arrival the result is 1.
    struct Row {
        const char* name;
        int zdcr;
        std::vector<Status::state_code> arrivals;
        int first, second;
        size_t masterAborts;
    } rows[] = {
        {"all terminating", Step::ZDCR_NOT_RUNNING,
         {Status::STATE_MIGRATE_TERMINATING, Status::STATE_MIGRATE_TERMINATING}, 2, 2, 0},
        {"helper running", Step::ZDCR_RUNNING, {Status::STATE_IDLE}, 1, 1, 1},
        {"pending arrivals", Step::ZDCR_NOT_RUNNING, {Status::STATE_MIGRATE_PENDING, Status::STATE_MIGRATE_RUNNING}, 2,
         2, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MigRig rig(19);
        // The lock is held over both calls, so nothing else can change the step between the first
        // count and the second.
        rig.ss->Lock("test");
        rig.step->migrateZdcrState(row.zdcr);
        const char* hosts[] = {C, E};
        for (size_t i = 0; i < row.arrivals.size(); ++i)
            rig.step->addMigrationMachine(*QvMachine::get_machine(hosts[i]))->state(row.arrivals[i]);
        EXPECT_EQ(row.first, rig.step->abortMigration());
        // The second call gives the same number because the answers are still missing. It must not
        // send the orders again: each startd has at most one, and the master has exactly the
        // number in the row.
        EXPECT_EQ(row.second, rig.step->abortMigration());
        rig.ss->UnLock("test");
        if (row.masterAborts > 0) {
            ASSERT_TRUE(rig.master.waitForCount(row.masterAborts, MigrateOrderCmd, 120000));
            EXPECT_EQ(Step::ZDCR_TERMINATING, rig.step->migrateZdcrState());
            // A running helper keeps the migration going.
            rig.step->migrateZdcrState(Step::ZDCR_RUNNING);
            EXPECT_EQ(1, rig.step->handleMigrateTerminate(rig.ss));
        }
        for (const char* h : hosts) EXPECT_LE(rig.orders(rig.startdOf(h)).size(), 1u);
        EXPECT_EQ(row.masterAborts, rig.orders(rig.master).size());
    }
}

TEST_F(MigrateOrders, TheOutsideSchedulersMigrationAssignsTheArrivalsItself) {
    // The rows without an answer text must succeed, the others must leave the step untouched.
    // Lists that differ in length, repeat a host or are empty are refused because no pairs can be
    // made from them.
    struct Row {
        const char* name;
        std::vector<const char*> from, to;
        const char* sender;  // an authenticated user; null: a daemon
        const char* text;    // in the answer; "" for success
    } rows[] = {
        {"unknown arrivals", {D, B}, {"mig-none-1", "mig-none-2"}, nullptr,
         "2512-761 Cannot migrate step mg.20.0 because the following machines from the list to migrate to are not in "
         "the cluster: mig-none-1 mig-none-2."},
        {"arrival already in the step", {D}, {B}, nullptr, "2512-762 Cannot migrate step mg.20.0 because the job step "
                                                           "is already running on these machines that were specified "
                                                           "in the list to migrate to:  127.0.58.2."},
        {"departure the step does not run on", {C}, {E}, nullptr,
         "2512-760 Cannot migrate step mg.20.0 because the job is not running on the following machines specified in "
         "the list to migrate from:  127.0.58.3."},
        {"departure is the launcher host", {A}, {E}, nullptr, "2512-763"},
        {"fewer arrivals than departures", {D, B}, {E}, nullptr, "the lists to migrate from and to do not pair up"},
        {"a departure twice", {D, D}, {E, C}, nullptr, "the lists to migrate from and to do not pair up"},
        {"an arrival twice", {D, B}, {E, E}, nullptr, "the lists to migrate from and to do not pair up"},
        {"empty lists", {}, {}, nullptr, "the lists to migrate from and to do not pair up"},
        {"a user", {D, B}, {E, C}, Owner, "2512-835 User daemon is not authorized"},
        {"a daemon", {D, B}, {E, C}, nullptr, ""},
        {"an administrator", {D, B}, {E, C}, Admin, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MigRig rig(20);
        // The counts are taken before the request, so the end of the loop can show that each
        // reference taken on C and E was given back, also on the refusal paths.
        const int refsC = QvMachine::get_machine(C)->display_ref();
        const int refsE = QvMachine::get_machine(E)->display_ref();
        const auto [text, flag] =
            rig.rmStart(row.from, row.to, row.sender != nullptr ? user(row.sender) : PeerIdentity::daemon());
        const bool success = row.text[0] == '\0';
        if (success) {
            EXPECT_EQ("", text);
            EXPECT_EQ(1, flag);
            EXPECT_EQ(Step::STATE_MIGRATE_PENDING, rig.step->state());
            // Marked as migrating, but with no port and no machine, since the outside scheduler
            // gave its order without a waiting command.
            EXPECT_EQ("1/-1/", rig.marks());
            ASSERT_TRUE(rig.startdOf(E).waitForCount(1, MigrateOrderCmd, 120000));
            ASSERT_TRUE(rig.startdOf(C).waitForCount(1, MigrateOrderCmd, 120000));
            EXPECT_EQ((std::vector<std::string>{"START 127.0.58.4>127.0.58.7"}), rig.orders(rig.startdOf(E)));
            EXPECT_EQ((std::vector<std::string>{"START 127.0.58.2>127.0.58.3"}), rig.orders(rig.startdOf(C)));
            EXPECT_EQ("MIGRATE_PENDING", rig.machineState(E));
            // The arrivals take the departures' task counts.
            std::vector<std::string> nodes;
            UiLink<Node>* nl = nullptr;
            for (Node* n = rig.step->getFirstMigrationNode(nl); n != nullptr; n = rig.step->getNextMigrationNode(nl)) {
                UiLink<QvMachine>* ml = nullptr;
                for (QvMachine* m = n->getFirstMachine(ml); m != nullptr; m = n->getNextMachine(ml))
                    nodes.push_back(std::string(m->name().c_str()) + "x" + std::to_string(n->machineUsage(ml)->count()));
            }
            std::sort(nodes.begin(), nodes.end());
            // Departures and arrivals appear with matching counts: B and C with 2, D and E with 3.
            // A is missing because it takes no part in the move. The list is sorted, so the order
            // of the nodes does not matter.
            EXPECT_EQ((std::vector<std::string>{"127.0.58.2x2", "127.0.58.3x2", "127.0.58.4x3", "127.0.58.7x3"}),
                      nodes);
            // Nobody waits for the end: the central manager alone hears of it.
            rig.ss->Lock("test");
            rig.step->migrateReturnCode(0);
            // This first call must send nothing, as there is no requester to connect to. The
            // second one is what the central manager receives.
            rig.step->sendMigrateEnd(QV_XactAPI);
            rig.step->sendMigrateEnd(QV_XactCM);
            rig.ss->UnLock("test");
            EXPECT_EQ(0u, rig.cmGot().find("MIGRATE_END 0"));
            EXPECT_EQ(0u, rig.api.received().size());
        } else {
            EXPECT_NE(std::string::npos, text.find(row.text)) << text;
            EXPECT_EQ(0, flag);
            EXPECT_EQ(Step::STATE_RUNNING, rig.step->state());
            EXPECT_EQ("0/-1/", rig.marks());
            EXPECT_EQ(0, rig.step->migrationNodes().size());
            EXPECT_EQ(0u, rig.startdOf(E).received().size());
        }
        // On success the one message is the MIGRATE_END sent above. The sizes are unsigned, so a
        // missing message would wrap to a huge number and fail as well.
        EXPECT_EQ(0u, rig.cm.received().size() - (success ? 1u : 0u)) << "no order goes to the central manager";
        // The machines the lookup found are given back; the migration data
        // holds its own until it is cleared.
        if (success) {
            rig.ss->Lock("test");
            // The migration data has its own references to C and E. Without this call the counts
            // below would not get back to their first values.
            rig.step->removeMigrateData();
            rig.ss->UnLock("test");
        }
        EXPECT_TRUE(eventually([&] { return QvMachine::get_machine(C)->display_ref() == refsC; }));
        EXPECT_TRUE(eventually([&] { return QvMachine::get_machine(E)->display_ref() == refsE; }));
    }
}

TEST_F(MigrateOrders, AStepReadBackMigratingIsVerifiedAbortedOrEndedByHowFarItGot) {
    // With no arrivals the migration ends. A pending arrival or a running helper is asked to
    // verify. In the paused and terminating rows, arrivals that are still running or pending are
    // aborted, and so is a running helper. Arrivals already paused or terminating get nothing.
    struct Row {
        Step::state_code state;
        int zdcr;
        std::vector<Status::state_code> arrivals;  // of E and C
        std::vector<std::string> toE, toC, toMaster;  // what each then gets
        const char* calls;
    } rows[] = {
        {Step::STATE_MIGRATE_PENDING, Step::ZDCR_NOT_RUNNING, {}, {}, {}, {}, "verifyJob"},
        {Step::STATE_MIGRATE_PENDING, Step::ZDCR_NOT_RUNNING,
         {Status::STATE_MIGRATE_PENDING, Status::STATE_MIGRATE_RUNNING}, {"VERIFY"}, {}, {}, "verifyJob"},
        {Step::STATE_MIGRATE_RUNNING, Step::ZDCR_RUNNING,
         {Status::STATE_MIGRATE_RUNNING, Status::STATE_MIGRATE_RUNNING}, {}, {}, {"VERIFY"}, "verifyJob"},
        {Step::STATE_MIGRATE_PAUSED, Step::ZDCR_NOT_RUNNING,
         {Status::STATE_MIGRATE_RUNNING, Status::STATE_MIGRATE_PAUSED}, {"ABORT"}, {}, {}, "verifyJob verifyJob"},
        {Step::STATE_MIGRATE_TERMINATING, Step::ZDCR_RUNNING,
         {Status::STATE_MIGRATE_TERMINATING, Status::STATE_MIGRATE_PENDING}, {}, {"ABORT"}, {"ABORT"}, "verifyJob"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(Step::stateName(row.state)) + " " + std::to_string(row.arrivals.size()));
        MigRig rig(21);
        // The block below sets by hand what a step read back in the middle of a migration would
        // hold. The lock is kept until recoverMigration has returned, so nothing acts on a
        // half-built step.
        rig.ss->Lock("test");
        rig.step->taskMigrationInProgress(1);
        rig.step->migrateCmdMachine(string(Requester));
        rig.step->migrateCmdPort(rig.apiPort);
        for (const char* h : {D, B}) rig.step->migrateFromHosts().insert(string(h));
        for (const char* h : {E, C}) rig.step->migrateToHosts().insert(string(h));
        rig.step->migrateZdcrState(row.zdcr);
        const char* arrivals[] = {E, C};
        for (size_t i = 0; i < row.arrivals.size(); ++i)
            rig.step->addMigrationMachine(*QvMachine::get_machine(arrivals[i]))->state(row.arrivals[i]);
        rig.d.requeueStep(rig.ss, row.state);
        // Cleared after the requeue, so that what is recorded from here on comes from the
        // recovery.
        rig.d.calls.clear();
        rig.step->recoverMigration(rig.ss);
        rig.ss->UnLock("test");
        // Only the job checks, in order, among what the step did.
        std::string checks;
        std::istringstream words(rig.d.calls.joined());
        for (std::string w; words >> w;)
            if (w == "verifyJob") checks += (checks.empty() ? "" : " ") + w;
        EXPECT_EQ(row.calls, checks);
        auto kinds = [&](Peer& p, size_t n) {
            std::vector<std::string> out;
            // The -1 accepts messages of either command. With n of 0 there is nothing to wait for,
            // and the list is taken as it stands at that moment.
            if (n > 0) {
                EXPECT_TRUE(p.waitForCount(n, -1, 120000));
            }
            for (const Received& r : p.received()) {
                if (r.command == MigrateUpdateCmd) {
                    std::unique_ptr<MigrateUpdateData> u(decoded<MigrateUpdateData>(r));
                    out.push_back(u && u->event == MigrateUpdateData::MIGRATE_VERIFY ? "VERIFY" : "UPDATE");
                } else if (r.command == MigrateOrderCmd) {
                    std::unique_ptr<MigrateParms> m(decoded<MigrateParms>(r));
                    out.push_back(m && m->type == MigrateParms::MIGRATE_ABORT ? "ABORT" : "ORDER");
                }
            }
            return out;
        };
        EXPECT_EQ(row.toE, kinds(rig.startdOf(E), row.toE.size()));
        EXPECT_EQ(row.toC, kinds(rig.startdOf(C), row.toC.size()));
        EXPECT_EQ(row.toMaster, kinds(rig.master, row.toMaster.size()));
        if (row.arrivals.empty()) {
            // Nothing had been ordered: the migration ends where it stood.
            EXPECT_EQ(Step::STATE_RUNNING, rig.step->state());
            EXPECT_NE(std::string::npos, std::string(rig.step->migrateMessages().c_str())
                                             .find("Cannot migrate job step mg.21.0 because a Quarvel daemon "
                                                   "terminated before the migration request could be processed."));
            const std::string got = rig.requesterGot();
            EXPECT_EQ(0u, got.find("MIGRATE_END 1: ")) << got;
            EXPECT_EQ(0u, rig.cmGot().find("MIGRATE_END 1: "));
            EXPECT_EQ("0/-1/", rig.marks());
        } else {
            // In the other rows the recovery just asks or aborts. The step keeps its state until
            // the answers come in.
            EXPECT_EQ(row.state, rig.step->state());
        }
    }
}

TEST_F(MigrateOrders, APausedReportForAStepNotMigratingVacatesOnlyAnUnknownHelperOrATerminatingStep) {
    // The same report comes from the launcher host each time, and the step's state and helper
    // state decide. The step is vacated when the helper's state is unknown or the step is already
    // terminating; a plain running step is left alone.
    struct Row {
        const char* name;
        Step::state_code state;
        int zdcr;
        const char* vacated;
    } rows[] = {
        {"helper unknown", Step::STATE_RUNNING, Step::ZDCR_STATE_UNKNOWN, "mg.22.0"},
        {"terminating", Step::STATE_MIGRATE_TERMINATING, Step::ZDCR_NOT_RUNNING, "mg.22.0"},
        {"plain running step", Step::STATE_RUNNING, Step::ZDCR_NOT_RUNNING, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MigRig rig(22);
        rig.d.requeueStep(rig.ss, row.state);
        rig.step->migrateZdcrState(row.zdcr);
        EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_PAUSED, MigrateUpdateData::UPDATE_FROM_MASTER, A, 0, {0}));
        EXPECT_EQ(row.vacated, rig.d.vacated.joined());
        // Vacating is asked of the daemon, and the report itself does not change the step's state.
        EXPECT_EQ(row.state, rig.step->state());
        EXPECT_EQ(0u, rig.d.hiers(MigrateReadyJobCmd).size());
    }
}

TEST_F(MigrateOrders, TheEndOfAnAbortCarriesOutWhatWasHeldBack) {
    // Each row holds back one request while the migration runs. Once the last answer is in, a
    // removal or a vacate is carried out instead of the return to running.
    struct Row {
        const char* name;
        void (*hold)(RkStep*);
        const char* call;  // what the daemon was asked; "" when none
        Step::state_code after;
    } rows[] = {
        {"removal", [](RkStep* s) { s->removePending(true); }, "remove", Step::STATE_MIGRATE_TERMINATING},
        {"vacate", [](RkStep* s) { s->vacatePending(true); }, "vacate", Step::STATE_MIGRATE_TERMINATING},
        {"nothing", [](RkStep*) {}, "", Step::STATE_RUNNING},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MigRig rig(23);
        rig.running();
        row.hold(rig.step);
        // Cleared after running(), so a "remove" or "vacate" found later must come from the end of
        // the abort.
        rig.d.calls.clear();
        // The master's own end: its helper stopped and the arrivals are aborted.
        EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_END, MigrateUpdateData::UPDATE_FROM_MASTER, A, 1));
        EXPECT_EQ(Step::STATE_MIGRATE_TERMINATING, rig.step->state());
        EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_END, MigrateUpdateData::UPDATE_FROM_STARTD, E, 1));
        EXPECT_EQ(1, rig.update(MigrateUpdateData::MIGRATE_END, MigrateUpdateData::UPDATE_FROM_STARTD, C, 1));
        std::string held;
        std::istringstream words(rig.d.calls.joined());
        for (std::string w; words >> w;)
            if (w == "remove" || w == "vacate") held = w;
        EXPECT_EQ(row.call, held);
        EXPECT_EQ(row.after, rig.step->state());
        // The requester hears of the end and the marks are cleared in each of the three cases,
        // whatever happens to the step afterwards.
        EXPECT_EQ(0u, rig.requesterGot().find("MIGRATE_END 1"));
        EXPECT_EQ("0/-1/", rig.marks());
        // The machines are told that the migration is complete when the step goes on running. With
        // a removal or vacate the count is 0, as the step does not continue there.
        EXPECT_EQ(std::string(row.call).empty() ? 1u : 0u, rig.d.hiers(MigrateCompleteJobCmd).size());
    }
}
