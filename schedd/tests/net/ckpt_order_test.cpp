// Checkpoint orders (94) and updates (93) through the schedd's real
// handlers, over socket pairs whose peers are authenticated as users or
// daemons, with peers playing the startds, the central manager, the waiting
// command and the schedd of another cluster.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "../RecordingDaemon.h"
#include "OrderRig.h"
#include "api/common/CkptParms.h"
#include "api/common/CkptUpdateData.h"
#include "api/common/CmdAuthentication.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/CommandTable.h"
#include "fwork/ConnectionStream.h"
#include "fwork/MachineQueue.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/RASModule.h"
#include "job/Credential.h"
#include "job/HierarchicalCommunique.h"
#include "schedd/ScheddCkptOrderInboundTransaction.h"
#include "schedd/ScheddCkptUpdateInboundTransaction.h"
#include "schedd/ScheddRemoteCkptUpdateInboundTransaction.h"
#include "api/common/ReturnData.h"
#include "schedd/ScheddCommandTable.h"
#include "sdo/stream/FileDesc.h"
#include "security/ClusterSecret.h"
#include "security/ParmsSeal.h"
#include "security/PeerIdentity.h"
#include "standins/peer/Peer.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"

using namespace scheddtest;
using namespace ordertest;

namespace {

// The tests depend on these addresses being distinct: each peer listens on its own loopback
// address, so the address alone tells which machine a message went to. Nodes[0] must stay the
// step's first machine, since the orders to a startd are expected there and nowhere else.
const char* const Nodes[] = {"127.0.94.1", "127.0.94.2"};
const char* const CmHost = "127.0.94.5";
const char* const Requester = "127.0.94.6";
const char* const RemoteSchedd = "127.0.94.7";
// The owner of the test's steps, another user and the administrator.
const char* const Owner = "daemon";
// CkptRig::parms looks these names up in the password database, so the accounts have to exist on
// the host that runs the tests. Expected texts spell out "daemon" and "nobody", so another choice
// of user means changing those texts too.
const char* const Other = "nobody";
const char* const Admin = "bin";

// One recorded call of sendHierJobCmd. It holds copies, not pointers into the communique, so a
// test can read it after the sender has finished with its own objects.
struct Hier {
    std::string id;
    int cmd;
    std::vector<std::string> nodes;
    std::string dir;
};

// Records what the handlers ask of the daemon instead of carrying it out. The overrides can run on
// an order's thread while the test reads the results, so the vectors are filled and read under m
// wherever both may happen at once.
struct CkptDaemon : RecordingDaemon {
    // The body of this destructor runs while m and the vectors still exist. Stopping the
    // background work any later, in the base class, would let a late call reach members that are
    // already destroyed.
    ~CkptDaemon() override { stopBackgroundWork(); }
    std::mutex m;
    std::vector<Hier> hier;
    std::vector<std::string> completed;
    int remotePort = -1;
    // Keeps the destinations in the order of the communique, which the tests compare with Nodes. A
    // null dir is recorded as an empty string. The record is built before the lock is taken, so m
    // is held only for the append.
    void sendHierJobCmd(HierarchicalCommunique* hc, string& id, int cmd, Vector<string>*, time_t, bool, int*,
                        Vector<string>*, Vector<string>*, int, int64_t, string* dir) override {
        Hier h{id.c_str(), cmd, {}, dir != nullptr ? dir->c_str() : ""};
        for (int i = 0; i < hc->destinations().size(); ++i) h.nodes.push_back(hc->destinations()[i].c_str());
        std::lock_guard<std::mutex> g(m);
        hier.push_back(h);
    }
    // Only notes the request as "step:STATE", for example "ck.71.0:REMOVED", and leaves the step
    // itself untouched.
    void completeStep(ScheddStep* ss, Step::state_code st) override {
        std::lock_guard<std::mutex> g(m);
        completed.push_back(std::string(ss->ssid().c_str()) + ":" + Step::stateName(st));
    }
    // Each return data for another cluster: "cluster schedd host:port event rc msgs".
    std::vector<std::string> returned;
    // The number between the return code and the messages is getFlags(): in "CKPT_STATUS 0 1 The
    // remote Schedd ..." the return code is 0 and the flags are 1.
    void sendCkptReturnData(ReturnData* data, CkptUpdateData* u, const string& cluster,
                            const string& schedd) override {
        std::lock_guard<std::mutex> g(m);
        returned.push_back(std::string(cluster.c_str()) + " " + schedd.c_str() + " " +
                           data->getDestHostName().c_str() + ":" + std::to_string(data->getSocketPort()) + " " +
                           u->eventName() + " " + std::to_string(data->getReturnCode()) + " " +
                           std::to_string(data->getFlags()) + " " + data->getMessages().c_str());
    }
    // The refusals for a failed user validation quote this name, as in "on host ckpt-schedd", so
    // the expected texts change with it.
    string scheddHostName() override { return string("ckpt-schedd"); }
    // Hands out the port of the rig's remote peer, which is how updates for a forwarding schedd
    // end up there. It is -1 until the rig has started that peer.
    int netprocessStreamPort() override { return remotePort; }
    // Returns a copy, so the caller can index and compare it without holding m while other threads
    // go on appending.
    std::vector<Hier> hiers() {
        std::lock_guard<std::mutex> g(m);
        return hier;
    }
    // Counts by adding the comparison's result, 0 or 1, for each record. It takes the lock itself,
    // so it can be polled from eventually() but must not be called with m held.
    size_t hierCount(int cmd) {
        std::lock_guard<std::mutex> g(m);
        size_t n = 0;
        for (auto& h : hier) n += h.cmd == cmd;
        return n;
    }
};

// Gives an update as "EVENT: text" and frees the decoded object. An update without a message keeps
// the colon and the blank, hence the expected "CKPT_START: ". Undecodable data becomes a text as
// well, so a comparison fails with something readable.
std::string errorText(const Received& r) {
    CkptUpdateData* u = decoded<CkptUpdateData>(r);
    if (u == nullptr) return "<undecodable>";
    std::string t = std::string(u->eventName()) + ": " + u->errorMsg.c_str();
    delete u;
    return t;
}

class CkptRig {
public:
    CkptDaemon d;
    std::unique_ptr<Peer> startd[2];
    Peer cm, api, remote;
    int startdPort = -1;
    int apiPort = -1;
    std::string ckptDir;
    RkJob* job = nullptr;
    RkStep* step = nullptr;
    ScheddStep* ss = nullptr;
    // The step's reference count once the rig holds its own reference. A higher count later means
    // that someone, such as an order's thread, is still using the step.
    int baseline = 0;

    // The order matters: the peers listen first because the daemon needs their ports, the step
    // gets its state and checkpoint settings before the job is inserted, and findStep can find the
    // step only after that. The number becomes part of the step id, so rig(10) yields "ck.10.0",
    // which the expected messages repeat.
    explicit CkptRig(int number, Job::step_type type = Job::BATCH, int nodes = 2) {
        installCreators();
        d.administrators({Admin});
        // The daemon is given a single startd port, so both startds have to listen on the same
        // port number, each at its own address.
        startdPort = listenAll(startd, Nodes, 2);
        d.startdPort(startdPort);
        for (const char* n : Nodes) QvMachine::get_machine(n)->setVersion(238);
        d.setNegotiatorQueue(new MachineStreamQueue("cm", cm.listenTcp(CmHost), AfInet, MachineQueue::QV_TOL),
                             Machine::get_machine(CmHost));
        apiPort = api.listenTcp(Requester);
        // Acknowledges each forwarded update with 1, the same answer the real handler for this
        // command gives in the last test.
        remote.on(RemoteCkptUpdateCmd, [](Exchange& x) { x.answer(1); });
        d.remotePort = remote.listenTcp(RemoteSchedd);
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/ckpt-order-XXXXXX";
        ckptDir = mkdtemp(tmpl);

        job = ownedJob("ck", number, type, Owner, step);
        for (int i = nodes - 1; i >= 0; --i) addMachine(step, Nodes[i], Status::STATE_RUNNING);
        step->insertState(Step::STATE_RUNNING);
        step->getStepVars().checkpoint = StepVars::CHECKPOINT_YES;
        step->getStepVars().ckptDir = string(ckptDir.c_str());
        EXPECT_EQ(0, d.insertJob(job, 0));
        ss = d.findStep(step->id(), "test");
        baseline = ss->display_ref();
    }
    // Waits first and takes the scene down afterwards. The rig's own step reference goes back
    // before the job is deleted, and the checkpoint directory is removed last, when no order can
    // still be working with it.
    ~CkptRig() {
        // The order thread and a failed order's end hold the step until
        // they are done with the daemon.
        EXPECT_TRUE(eventually([&] { return ss->display_ref() <= baseline; }));
        ss->rel_stepRef("test");
        d.deleteJob(job);
        job->rel_ref("test");
        std::error_code ec;
        std::filesystem::remove_all(ckptDir, ec);
    }
    const char* id() const { return step->id().c_str(); }
    // Sets the flag under which the tests expect flush, hold and vacate to be held back until a
    // running checkpoint has ended.
    void product() { step->getStepVars().setFlag(StepVars::STEPVARS_FLAG_ZELMAR_JOB); }

    // Order parameters as the job control interface fills them for name.
    CkptParms* parms(CkptParms::ckpt_type type, const char* name = Owner, CmdType origin = CMD_FROM_USER) {
        // The caller owns the result until it passes it to order(), which deletes it. Until then a
        // test may change any field, for instance to name a step that does not exist.
        CkptParms* p = new CkptParms(origin);
        p->stepId = step->id();
        p->type = type;
        p->waitOption = CkptParms::WAIT;
        // An order from a startd has no waiting command behind it, so it carries port -1. Other
        // orders name the port of the api peer, where the answers are then expected.
        p->port = origin == CMD_FROM_STARTD ? -1 : apiPort;
        struct passwd* pw = getpwnam(name);
        // A name without an account gets uid 99999, so that parameters can still be built for the
        // test of an unknown user.
        p->setUid(pw != nullptr ? pw->pw_uid : 99999);
        p->setName(string(name));
        // The time is one of the values the seal is checked against, together with the command,
        // the uid and the name. All of them have to be final before the parameters are sealed.
        p->setTimeStamp(time(nullptr));
        // What the order names as its requester counts for nothing.
        p->requestingMachine = string("127.0.94.99");
        return p;
    }

    // One order from peer who, connected from host from; p is consumed.
    void order(CkptParms* p, const PeerIdentity& who, const char* from = Requester, bool seal = true) {
        // Only a daemon's order is sealed here; a user is known by the authenticated connection.
        // The command number is set first because the seal covers it. Passing seal = false leaves
        // the parameters as the test prepared them.
        if (who.isDaemon() && seal) {
            p->setCmd(CkptOrderCmd);
            enCryptData(p, p->encryptionData());
        }
        // The qualified name is needed: inside the class a plain order would find this member
        // function, which hides the template of the same name in namespace ordertest.
        ordertest::order<ScheddCkptOrderInboundTransaction>(p, who, from);
        delete p;
    }

    // One update from a startd (or who); the int answered, or NoAnswer.
    int update(CkptUpdateData::event_code ev, int rc = 0, const char* msg = "",
               const PeerIdentity& who = PeerIdentity::daemon()) {
        // The update can live on the stack because request() is given a routine that routes it and
        // the result is read before this method returns.
        CkptUpdateData u;
        u.stepId = step->id();
        u.event = ev;
        u.returnCode = rc;
        // Start events carry only a start time and end events only an end time, as the other one
        // is 0. The two fixed times are 1700000160 - 1700000100 = 60 seconds apart, which is the
        // checkpoint time the test of the end expects.
        u.startTime = ev == CkptUpdateData::CKPT_START || ev == CkptUpdateData::CKPT_REQUEST ? 1700000100 : 0;
        u.endTime = ev == CkptUpdateData::CKPT_STATUS || ev == CkptUpdateData::CKPT_END ? 1700000160 : 0;
        u.ckptErrmsg(string(msg));
        auto client = request<ScheddCkptUpdateInboundTransaction>(who, Nodes[0], [&](QvStream& c) {
            Element* e = &u;
            EXPECT_TRUE(c.route(e));
        });
        return answerOf(*client);
    }

    // The marks as one text: checkpointing, port, type.
    std::string marks() {
        // Takes the step's lock so that the three values belong together even while an order's
        // thread changes them. "0/-1/0" is a step with no order pending; "1/4242/3" is one that is
        // checkpointing for a command at port 4242 with type CKPT_AND_HOLD.
        ss->Lock("test");
        const std::string m = std::to_string(step->checkpointing()) + "/" + std::to_string(step->ckptCmdPort()) +
                              "/" + std::to_string(step->ckptCmdType());
        ss->UnLock("test");
        return m;
    }
    // The order this test expects at the first node's startd.
    CkptParms* startdOrder() {
        // Returns null both when no order arrives in time and when it cannot be decoded, so one
        // ASSERT covers the two cases. The caller owns the result.
        auto got = startd[0]->next(CkptOrderCmd, 120000);
        if (!got) return nullptr;
        return decoded<CkptParms>(*got);
    }
    // The next update the waiting command received, as "EVENT: text".
    std::string requesterGot() {
        // Each call takes the next update, so calling it twice yields two different updates. When
        // none arrives the result is "<nothing>", which makes the comparison fail with a clear
        // text.
        auto got = api.next(CkptUpdateCmd, 120000);
        return got ? errorText(*got) : "<nothing>";
    }
    std::string cmGot() {
        auto got = cm.next(CkptUpdateCmd, 120000);
        return got ? errorText(*got) : "<nothing>";
    }
};

class CkptOrders : public SealedOrderTest<7, 1, 9, 4> {};

}  // namespace

TEST_F(CkptOrders, AnOrderForAMissingStepAnswers836ExceptAnAbort) {
    // The job has only step 0, so both ids are unknown to the daemon. They differ, 9 for the abort
    // and 8 for the other order, so that the text received shows which order was answered.
    CkptRig rig(1);
    CkptParms* abort = rig.parms(CkptParms::CKPT_ABORT);
    abort->stepId = string("ck.1.9");
    rig.order(abort, user(Owner));
    CkptParms* p = rig.parms(CkptParms::CKPT_AND_CONTINUE);
    p->stepId = string("ck.1.8");
    rig.order(p, user(Owner));
    // The queue to the requester keeps its order: the first update is the
    // second order's, so the abort sent none.
    const std::string got = rig.requesterGot();
    EXPECT_NE(std::string::npos, got.find("CKPT_START_FAIL: ")) << got;
    EXPECT_NE(std::string::npos, got.find("2512-836 Request to checkpoint or migrate job step ck.1.8 is ignored, job step "
                                          "not found.")) << got;
    EXPECT_EQ(1u, rig.api.received().size());
}

TEST_F(CkptOrders, EachRefusalTellsTheRequesterAndPutsTheMarksBack) {
    struct Row {
        const char* name;
        std::function<void(CkptRig&)> setup;
        CkptParms::ckpt_type type;
        const char* sender;    // the authenticated user; null: a daemon
        const char* named;     // the user the parameters name
        const char* expected;  // in the text the requester gets
    };
    // The rows differ in who sends and whom the parameters name. In "user naming another" nobody
    // sends and daemon is named, and the text quotes the named user. "unknown user" comes from a
    // daemon with a good seal, so the refusal can only be due to the name.
    const Row rows[] = {
        {"not enabled", [](CkptRig& r) { r.step->getStepVars().checkpoint = StepVars::CHECKPOINT_NO; },
         CkptParms::CKPT_AND_CONTINUE, Owner, Owner,
         "2512-840 Request to checkpoint or migrate job step ck.10.0 is ignored because checkpointing is not enabled"},
        {"coscheduled hold",
         [](CkptRig& r) { r.step->getStepVars().setFlag(StepVars::STEPVARS_FLAG_COSCHEDULE); }, CkptParms::CKPT_AND_HOLD,
         Owner, Owner, "the checkpoint and hold option is not allowed for a coschedule step"},
        {"unknown user", [](CkptRig&) {}, CkptParms::CKPT_AND_CONTINUE, nullptr, "qv-no-such-user",
         "User qv-no-such-user failed user name validation on host ckpt-schedd."},
        {"user naming another", [](CkptRig&) {}, CkptParms::CKPT_AND_CONTINUE, Other, Owner,
         "User daemon failed user name validation on host ckpt-schedd."},
        {"another user", [](CkptRig&) {}, CkptParms::CKPT_AND_VACATE, Other, Other,
         "User nobody is not authorized to checkpoint the job."},
        {"not running", [](CkptRig& r) { r.step->insertState(Step::STATE_IDLE); }, CkptParms::CKPT_AND_CONTINUE, Owner,
         Owner, "2512-838 Request to checkpoint or migrate job step ck.10.0 is ignored because the job step is not "
                "running, current state = IDLE."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new rig for each row, so no mark or queued update carries over and every text can name
        // ck.10.0.
        CkptRig rig(10);
        row.setup(rig);
        // Only with this flag do hold and vacate leave a vacate pending, so without it the check
        // of vacatePending below would prove little.
        rig.product();
        rig.order(rig.parms(row.type, row.named), row.sender != nullptr ? user(row.sender) : PeerIdentity::daemon());
        const std::string got = rig.requesterGot();
        EXPECT_NE(std::string::npos, got.find("CKPT_START_FAIL: ")) << got;
        EXPECT_NE(std::string::npos, got.find(row.expected)) << got;
        EXPECT_EQ("0/-1/0", rig.marks());
        EXPECT_FALSE(rig.step->vacatePending());
        EXPECT_EQ(0u, rig.d.hierCount(CkptStartingJobCmd));
        EXPECT_EQ(0u, rig.startd[0]->received().size());
    }
}

TEST_F(CkptOrders, ASecondOrderAnswers837AndLeavesTheFirstOrdersMarks) {
    CkptRig rig(11);
    // The first order is imitated by setting its marks by hand. The refusal goes to the port in
    // the second order's parameters, not to 4242, and the type must stay 3 (hold) although the
    // second order asks for 1 (continue).
    rig.step->checkpointing(1);
    rig.step->ckptCmdPort(4242);
    rig.step->ckptCmdType(CkptParms::CKPT_AND_HOLD);
    rig.order(rig.parms(CkptParms::CKPT_AND_CONTINUE), user(Owner));
    const std::string got = rig.requesterGot();
    EXPECT_NE(std::string::npos, got.find("2512-837 Request to checkpoint or migrate job step ck.11.0 is ignored, a "
                                          "checkpoint or migration is pending or already is in progress.")) << got;
    EXPECT_EQ("1/4242/3", rig.marks());
}

TEST_F(CkptOrders, AnAcceptedOrderGoesSealedToTheFirstStartdAndAnnouncesTheCheckpointToEveryMachine) {
    struct Row {
        const char* sender;
        int adminCmd;
    };
    for (const Row& row : {Row{Owner, 0}, Row{Admin, 1}}) {
        SCOPED_TRACE(row.sender);
        CkptRig rig(20);
        // The tag file holds the number of the last checkpoint, so a 0 in it leads to the
        // directory ckpt_1. Without the file the first directory is ckpt_0, as the test of a
        // granted request shows.
        std::ofstream(rig.ckptDir + "/.zelmar_ckpt_tag") << "0\n";
        CkptParms* p = rig.parms(CkptParms::CKPT_AND_CONTINUE, row.sender);
        // A user cannot make itself an administrator.
        p->adminCmd = 1 - row.adminCmd;
        rig.order(p, user(row.sender));
        std::unique_ptr<CkptParms> sent(rig.startdOrder());
        ASSERT_TRUE(sent);
        EXPECT_EQ(CkptOrderCmd, sent->getCmd());
        // Sealed as the schedd's own order, for the user it names.
        std::vector<unsigned int> seal;
        // The seal is copied into a standard vector because ParmsSeal::check takes that type. The
        // check uses the uid, name and time that arrived, so it also fails if one of them was
        // changed after sealing.
        for (int i = 0; i < sent->encryptionData().size(); ++i) seal.push_back(sent->encryptionData()[i]);
        EXPECT_EQ(ParmsSeal::Ok, ParmsSeal::check(*ClusterSecret::process(), CkptOrderCmd, sent->getUid(),
                                                  sent->getName().c_str(), sent->getTimeStamp(), seal, time(nullptr),
                                                  ParmsSeal::maxAge(30)));
        EXPECT_STREQ(row.sender, sent->getName().c_str());
        EXPECT_STREQ(rig.id(), sent->stepId.c_str());
        EXPECT_EQ(CkptParms::CKPT_AND_CONTINUE, sent->type);
        // Owner's parameters claimed 1 and 0 must arrive; Admin's claimed 0 and 1 must arrive. The
        // value can therefore come only from the authenticated sender.
        EXPECT_EQ(row.adminCmd, sent->adminCmd);
        EXPECT_STREQ(Requester, sent->requestingMachine.c_str());
        EXPECT_EQ(CMD_FROM_USER, sent->getFlags());
        // The order reaches the startd from another thread, and the announcement need not have
        // been recorded by then, so the test polls for it. The assertion also guards the index 0
        // in the next step.
        ASSERT_TRUE(eventually([&] { return rig.d.hierCount(CkptStartingJobCmd) == 1; }));
        const Hier h = rig.d.hiers()[0];
        EXPECT_EQ((std::vector<std::string>{Nodes[0], Nodes[1]}), h.nodes);
        EXPECT_EQ(rig.ckptDir + "/ckpt_1", h.dir);
        EXPECT_EQ("1/" + std::to_string(rig.apiPort) + "/1", rig.marks());
        EXPECT_STREQ(Requester, rig.step->ckptCmdMachine().c_str());
        ASSERT_TRUE(eventually([&] { return rig.d.calls.joined().find("store") != std::string::npos; }));
        // The order itself goes to the first machine only; the second one learns of the checkpoint
        // through the announcement, which names both nodes.
        EXPECT_EQ(0u, rig.startd[1]->received().size());
    }
}

TEST_F(CkptOrders, CheckpointAndTerminateRecordsWhoEndedTheStep) {
    for (Job::step_type type : {Job::BATCH, Job::INTERACTIVE}) {
        SCOPED_TRACE(type);
        CkptRig rig(21, type);
        rig.order(rig.parms(CkptParms::CKPT_AND_TERMINATE), user(Owner));
        std::unique_ptr<CkptParms> sent(rig.startdOrder());
        ASSERT_TRUE(sent);
        string msgs;
        // Read without polling, so the record has to be in place by the time the startd has the
        // order.
        rig.step->getMessages(msgs);
        // For an interactive step the text must begin with the phrase, which is what find()
        // returning 0 means; what follows "at: " varies from run to run. A batch step records the
        // bare user name.
        if (type == Job::INTERACTIVE)
            EXPECT_EQ(0u, std::string(msgs.c_str()).find("The job step was cancelled by daemon at: ")) << msgs.c_str();
        else
            EXPECT_STREQ(Owner, msgs.c_str());
    }
}

TEST_F(CkptOrders, TheOrderThreadWritesTheCheckpointingJobLifeEvent) {
    char tmpl[] = "/tmp/ckpt-ras-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string path = dir + "/SCHEDD.RAS";
    auto ras = std::make_shared<RASModule>(path.c_str(), 10, 1000, "/usr/bin/qvrasmrg", "python", "w");
    ras->setEnable(true);
    ras->processTraceFlags("JOBLIFE_CYCLE");
    // The default module is shared by the whole process. It is set before the rig sends its order,
    // and the inner block destroys the rig, which waits for the order's thread, before the module
    // is withdrawn again.
    RASModule::setDefRASModule(ras);
    std::string text;
    {
        CkptRig rig(22);
        rig.step->trace(1);
        // The two lines show how a step's messages enter the event: each line gets its own ">>:"
        // prefix, giving "Reason:>>:one>>:two".
        rig.step->messages(string("one\ntwo"));
        rig.order(rig.parms(CkptParms::CKPT_AND_CONTINUE), user(Owner));
        ASSERT_TRUE(eventually([&] {
            std::ifstream in(path);
            std::stringstream t;
            t << in.rdbuf();
            text = t.str();
            return text.find("JOB_CHECKPOINTING") != std::string::npos;
        }));
    }
    RASModule::setDefRASModule(nullptr);
    ras.reset();
    std::filesystem::remove_all(dir);
    EXPECT_NE(std::string::npos, text.find("State of step ck.22.0 changed, driven by a user command.")) << text;
    EXPECT_NE(std::string::npos, text.find("RUNNING(cur)->JOB_CHECKPOINTING(new).")) << text;
    EXPECT_NE(std::string::npos, text.find(">:Step is checkpointing.>:Reason:>>:one>>:two")) << text;
}

TEST_F(CkptOrders, AProductStepsFlushFromItsStartd) {
    // While it checkpoints the flush is only remembered.
    {
        // The type in the marks stays 0 although a flush has type 5, and the daemon is asked for
        // neither a store nor a vacate. The remembered flush leaves the running checkpoint as it
        // was.
        CkptRig rig(30);
        rig.product();
        rig.step->checkpointing(1);
        rig.step->ckptCmdPort(4242);
        rig.order(rig.parms(CkptParms::CKPT_AND_FLUSH, Owner, CMD_FROM_STARTD), PeerIdentity::daemon(), Nodes[0]);
        EXPECT_TRUE(rig.step->flushPending());
        EXPECT_EQ("1/4242/0", rig.marks());
        EXPECT_EQ("", rig.d.calls.joined());
    }
    // A step that no longer runs is vacated instead.
    {
        CkptRig rig(31);
        rig.product();
        rig.step->insertState(Step::STATE_STARTING);
        rig.order(rig.parms(CkptParms::CKPT_AND_FLUSH, Owner, CMD_FROM_STARTD), PeerIdentity::daemon(), Nodes[0]);
        EXPECT_EQ("vacate", rig.d.calls.joined());
        EXPECT_EQ("0/-1/0", rig.marks());
    }
    // An accepted one marks the step for the flush at the end.
    {
        // In the expected "1/-1/5" the port is -1 because an order from a startd has no waiting
        // command, and 5 is the flush type.
        CkptRig rig(32);
        rig.product();
        rig.order(rig.parms(CkptParms::CKPT_AND_FLUSH, Owner, CMD_FROM_STARTD), PeerIdentity::daemon(), Nodes[0]);
        std::unique_ptr<CkptParms> sent(rig.startdOrder());
        ASSERT_TRUE(sent);
        EXPECT_EQ(CMD_FROM_STARTD, sent->getFlags());
        EXPECT_TRUE(rig.step->flushPending());
        EXPECT_EQ("1/-1/5", rig.marks());
    }
}

TEST_F(CkptOrders, AUserCannotPassItselfOffAsAStartd) {
    CkptRig rig(33);
    rig.product();
    rig.step->checkpointing(1);
    rig.step->ckptCmdPort(4242);
    CkptParms* p = rig.parms(CkptParms::CKPT_AND_FLUSH, Owner, CMD_FROM_STARTD);
    // Parameters with a startd origin carry port -1, which would leave the refusal without a
    // destination. With the api port in place the test can see how the order was treated.
    p->port = rig.apiPort;
    rig.order(p, user(Owner));
    // Taken as the user's own order: busy, not a flush.
    const std::string got = rig.requesterGot();
    EXPECT_NE(std::string::npos, got.find("2512-837")) << got;
    EXPECT_FALSE(rig.step->flushPending());
}

TEST_F(CkptOrders, HoldAndVacateOfAProductStepWaitForTheCheckpointsEnd) {
    for (CkptParms::ckpt_type type : {CkptParms::CKPT_AND_HOLD, CkptParms::CKPT_AND_VACATE}) {
        SCOPED_TRACE(type);
        CkptRig rig(34);
        rig.product();
        rig.order(rig.parms(type), user(Owner));
        std::unique_ptr<CkptParms> sent(rig.startdOrder());
        ASSERT_TRUE(sent);
        // The startd already has the order here, so the pending vacate must have been noted before
        // the order was sent.
        EXPECT_TRUE(rig.step->vacatePending());
    }
}

TEST_F(CkptOrders, ARefusedAbortLeavesTheRunningCheckpointsMarks) {
    struct Row {
        const char* name;
        const char* sender;
        int checkpointing;
    };
    for (const Row& row : {Row{"another user", Other, 1}, Row{"not checkpointing", Owner, 0}}) {
        SCOPED_TRACE(row.name);
        CkptRig rig(40);
        rig.step->checkpointing(row.checkpointing);
        rig.step->ckptCmdPort(4242);
        rig.step->ckptCmdType(CkptParms::CKPT_AND_HOLD);
        // A refused abort sends nothing to anyone, so the log is the only place where the reason
        // can be seen.
        LogCapture log(D_ALWAYS);
        rig.order(rig.parms(CkptParms::CKPT_ABORT, row.sender), user(row.sender));
        // The expected marks are "1/4242/3" for the first row and "0/4242/3" for the second: even
        // with no checkpoint running, the abort leaves port and type alone.
        EXPECT_EQ(std::to_string(row.checkpointing) + "/4242/3", rig.marks());
        EXPECT_NE(std::string::npos, log.text().find(row.checkpointing ? "is not authorized to request checkpoint"
                                                                        : "job step is not checkpointing"));
        // An abort is never answered: the next update is the next order's.
        rig.step->checkpointing(0);
        // The port goes back to -1 along with the checkpointing mark, so the step looks free. The
        // next order names step 7, which the job does not have, and is therefore certain to be
        // answered at once with 836.
        rig.step->ckptCmdPort(-1);
        CkptParms* p = rig.parms(CkptParms::CKPT_AND_CONTINUE);
        p->stepId = string("ck.40.7");
        rig.order(p, user(Owner));
        EXPECT_NE(std::string::npos, rig.requesterGot().find("2512-836"));
    }
}

TEST_F(CkptOrders, AnAcceptedAbortGoesToTheStartdWithoutAnnouncingACheckpoint) {
    CkptRig rig(41);
    rig.step->checkpointing(1);
    rig.step->ckptCmdPort(4242);
    rig.order(rig.parms(CkptParms::CKPT_ABORT), user(Owner));
    std::unique_ptr<CkptParms> sent(rig.startdOrder());
    ASSERT_TRUE(sent);
    EXPECT_EQ(CkptParms::CKPT_ABORT, sent->type);
    EXPECT_EQ(0u, rig.d.hierCount(CkptStartingJobCmd));
    // The abort is only passed on and does not itself clear the mark, so the step still counts as
    // checkpointing.
    EXPECT_EQ(1, rig.step->checkpointing());
}

TEST_F(CkptOrders, AnUndeliverableOrderIsToldToTheRequesterAfterFourSends) {
    CkptRig rig(50);
    // Nobody listens at the startd port any more.
    for (auto& p : rig.startd) p->stop();
    rig.order(rig.parms(CkptParms::CKPT_AND_HOLD), user(Owner));
    const std::string got = rig.requesterGot();
    EXPECT_NE(std::string::npos, got.find("Request to checkpoint job step ck.50.0 failed because the checkpoint order "
                                          "cannot be sent to the Startd on node 127.0.94.1.")) << got;
    // Read without polling: the marks have to be back, and the pending vacate withdrawn, before
    // the requester is told.
    EXPECT_EQ("0/-1/0", rig.marks());
    EXPECT_FALSE(rig.step->vacatePending());
}

TEST_F(CkptOrders, AnUndeliverableFlushFromTheStartdVacates) {
    CkptRig rig(51);
    rig.product();
    for (auto& p : rig.startd) p->stop();
    rig.order(rig.parms(CkptParms::CKPT_AND_FLUSH, Owner, CMD_FROM_STARTD), PeerIdentity::daemon(), Nodes[0]);
    // With no command to tell, the failed flush shows up as a vacate of the step. It happens on
    // the order's thread, after order() has returned, hence the polling.
    ASSERT_TRUE(eventually([&] { return rig.d.vacated.joined() == "ck.51.0"; }));
}

TEST_F(CkptOrders, AStepWithoutMachinesDropsTheOrder) {
    // With no machine there is no startd to send to. The order is accepted first and given up
    // later on its thread, so the outcome is a log line and cleared marks, with no update to the
    // requester.
    CkptRig rig(52, Job::BATCH, 0);
    LogCapture log(D_ALWAYS);
    rig.order(rig.parms(CkptParms::CKPT_AND_CONTINUE), user(Owner));
    ASSERT_TRUE(eventually([&] {
        return log.text().find("ck.52.0 Unable to send checkpoint order transaction to start, step has no machines "
                               "assigned.\n") != std::string::npos;
    }));
    // The marks may be put back after the line is logged, so they are polled separately.
    ASSERT_TRUE(eventually([&] { return rig.marks() == "0/-1/0"; }));
    EXPECT_EQ(0u, rig.api.received().size());
}

TEST_F(CkptOrders, ARemoteOrdersRefusalGoesToTheForwardingSchedd) {
    CkptRig rig(53);
    CkptParms* p = rig.parms(CkptParms::CKPT_AND_CONTINUE);
    p->stepId = string("ck.53.5");
    // The route names the schedd that forwarded the order. The parameters still carry the api
    // port, so the empty api peer at the end shows that the route takes precedence over the port.
    RemoteCmdParms* r = new RemoteCmdParms();
    r->setRemoteInboundSchedd(string(RemoteSchedd));
    r->setOrigClusterName(string("far"));
    p->setRemoteCmdParms(r);
    rig.order(p, PeerIdentity::daemon(), RemoteSchedd);
    auto got = rig.remote.next(RemoteCkptUpdateCmd, 120000);
    ASSERT_TRUE(got);
    std::unique_ptr<CkptUpdateData> u(decoded<CkptUpdateData>(*got));
    ASSERT_TRUE(u);
    EXPECT_EQ(CkptUpdateData::CKPT_START_FAIL, u->event);
    EXPECT_NE(std::string::npos, std::string(u->errorMsg.c_str()).find("2512-836"));
    ASSERT_NE(nullptr, u->remoteParms());
    // The route travels back with the update, so the receiving schedd can tell which cluster
    // asked.
    EXPECT_STREQ("far", u->remoteParms()->getOrigClusterName().c_str());
    EXPECT_EQ(0u, rig.api.received().size());
}

TEST_F(CkptOrders, AStartGoesToTheCentralManager) {
    CkptRig rig(60);
    rig.step->checkpointing(1);
    rig.step->ckptCmdPort(rig.apiPort);
    // A start gets no answer on its connection; it is recorded with the time it carries and passed
    // on to the central manager.
    EXPECT_EQ(NoAnswer, rig.update(CkptUpdateData::CKPT_START));
    EXPECT_EQ("CKPT_START: ", rig.cmGot());
    EXPECT_EQ(1700000100, rig.step->ckptStartTime());
}

TEST_F(CkptOrders, ARequestIsAnsweredOnlyWhenGranted) {
    // Checkpointing already: refused, no answer, nothing to the manager.
    {
        CkptRig rig(61);
        rig.step->checkpointing(1);
        EXPECT_EQ(NoAnswer, rig.update(CkptUpdateData::CKPT_REQUEST));
        EXPECT_EQ(0u, rig.d.hierCount(CkptStartingJobCmd));
        // The manager's first update is the start that follows.
        rig.update(CkptUpdateData::CKPT_START);
        EXPECT_EQ("CKPT_START: ", rig.cmGot());
        EXPECT_EQ(1u, rig.cm.received().size());
    }
    // Not enabled: refused, and the step is not marked as checkpointing.
    {
        CkptRig rig(62);
        rig.step->getStepVars().checkpoint = StepVars::CHECKPOINT_NO;
        EXPECT_EQ(NoAnswer, rig.update(CkptUpdateData::CKPT_REQUEST));
        EXPECT_EQ(0, rig.step->checkpointing());
        // The refused request carried 1700000100 as its start time, so a 0 here shows that it was
        // not recorded.
        EXPECT_EQ(0, rig.step->ckptStartTime());
    }
    // Granted: 1, the start recorded, 215 to every machine, the manager told.
    {
        CkptRig rig(63);
        EXPECT_EQ(1, rig.update(CkptUpdateData::CKPT_REQUEST));
        EXPECT_EQ(1, rig.step->checkpointing());
        EXPECT_EQ(1u, rig.d.hierCount(CkptStartingJobCmd));
        EXPECT_EQ((std::vector<std::string>{Nodes[0], Nodes[1]}), rig.d.hiers()[0].nodes);
        // No tag file was written in this rig, so the number in the directory name starts at 0.
        EXPECT_EQ(rig.ckptDir + "/ckpt_0", rig.d.hiers()[0].dir);
        // The step asked with CKPT_REQUEST, but the manager hears of the granted request as a
        // CKPT_START.
        EXPECT_EQ("CKPT_START: ", rig.cmGot());
    }
}

TEST_F(CkptOrders, AStartFailureTellsTheManagerOnlyAfterAStart) {
    CkptRig rig(64);
    rig.product();
    rig.step->checkpointing(1);
    rig.step->ckptCmdPort(rig.apiPort);
    rig.step->ckptCmdMachine(string(Requester));
    // Set beforehand so that the failure has something to clear; otherwise the check below would
    // pass without any work being done.
    rig.step->vacatePending(true);
    rig.update(CkptUpdateData::CKPT_START_FAIL, 1, "no start\n");
    EXPECT_EQ("CKPT_START_FAIL: no start\n", rig.requesterGot());
    EXPECT_EQ("0/-1/0", rig.marks());
    EXPECT_FALSE(rig.step->vacatePending());
    // A second order's start, then its failure: the manager hears of both,
    // and of nothing before.
    rig.step->checkpointing(1);
    rig.step->ckptCmdPort(rig.apiPort);
    rig.update(CkptUpdateData::CKPT_START);
    rig.update(CkptUpdateData::CKPT_START_FAIL, 1, "after start\n");
    // Each update may come on a connection of its own, and the peer reads
    // connections side by side: both must come, in either order.
    std::set<std::string> toManager{rig.cmGot(), rig.cmGot()};
    // Exactly these two updates must arrive. Had the first failure, which had no start before it,
    // been sent to the manager as well, "no start" would have taken the place of one of them.
    EXPECT_EQ((std::set<std::string>{"CKPT_START: ", "CKPT_START_FAIL: after start\n"}), toManager);
    EXPECT_EQ("CKPT_START_FAIL: after start\n", rig.requesterGot());
    EXPECT_EQ(0, rig.step->ckptStartTime());
    string msgs;
    rig.step->getMessages(msgs);
    // The messages add up over both failures instead of the later one replacing the earlier one.
    EXPECT_STREQ("no start\nafter start\n", msgs.c_str());
}

TEST_F(CkptOrders, TheEndRecordsTheResultAndTellsEveryone) {
    struct Row {
        CkptParms::ckpt_type type;
        int rc;
        bool restartable, held;
    };
    // Only return code 0 makes the step restartable from its checkpoint, and only a good
    // checkpoint of type hold puts the step on hold. A failed hold (return code 3) therefore does
    // neither, and a good continue only the first.
    for (const Row& row : {Row{CkptParms::CKPT_AND_HOLD, 0, true, true}, Row{CkptParms::CKPT_AND_HOLD, 3, false, false},
                           Row{CkptParms::CKPT_AND_CONTINUE, 0, true, false}}) {
        SCOPED_TRACE(std::to_string(row.type) + "/" + std::to_string(row.rc));
        CkptRig rig(70);
        rig.step->checkpointing(1);
        rig.step->ckptStartTime(1700000100);
        rig.step->ckptCmdPort(rig.apiPort);
        rig.step->ckptCmdMachine(string(Requester));
        rig.step->ckptCmdType(row.type);
        rig.update(CkptUpdateData::CKPT_STATUS, row.rc, "ended\n");
        EXPECT_EQ("CKPT_STATUS: ended\n", rig.requesterGot());
        EXPECT_EQ("CKPT_STATUS: ended\n", rig.cmGot());
        EXPECT_EQ(row.restartable,
                  rig.step->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_RESTART_FROM_CKPT));
        EXPECT_EQ(row.held ? 1 : 0, rig.step->userHold());
        EXPECT_EQ("0/-1/0", rig.marks());
        // The end time in the update less the start time set above: 1700000160 - 1700000100 = 60.
        EXPECT_EQ(60, rig.step->dispatchAccumCkptTime());
        ASSERT_EQ(1u, rig.d.hierCount(CkptCompleteJobCmd));
        EXPECT_EQ((std::vector<std::string>{Nodes[0], Nodes[1]}), rig.d.hiers()[0].nodes);
        EXPECT_NE(std::string::npos, rig.d.calls.joined().find("store"));
    }
}

TEST_F(CkptOrders, TheEndCarriesOutWhatAProductStepHeldBack) {
    struct Row {
        const char* name;
        CkptParms::ckpt_type type;
        int rc;
        bool remove, flush, complete;
        const char* calls;
        const char* completed;
    };
    // The rows fix the precedence at the end of a checkpoint. A pending remove wins over a pending
    // flush, a good hold makes the flush unnecessary, and a failed hold lets the flush go ahead as
    // a vacate.
    const Row rows[] = {
        {"flush after continue", CkptParms::CKPT_AND_CONTINUE, 0, false, true, false, "vacate", ""},
        {"flush after a failed hold", CkptParms::CKPT_AND_HOLD, 2, false, true, false, "vacate", ""},
        {"flush after a good hold", CkptParms::CKPT_AND_HOLD, 0, false, true, false, "", ""},
        {"remove before flush", CkptParms::CKPT_AND_CONTINUE, 0, true, true, false, "remove", ""},
        {"completion", CkptParms::CKPT_AND_CONTINUE, 0, false, false, true, "", "ck.71.0:REMOVED"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CkptRig rig(71);
        rig.product();
        rig.step->checkpointing(1);
        // With port -1 no command waits, so the manager is the one peer that hears of the end.
        rig.step->ckptCmdPort(-1);
        rig.step->ckptCmdType(row.type);
        rig.step->removePending(row.remove);
        rig.step->flushPending(row.flush);
        rig.step->completePending(row.complete);
        // Set in every row, but it has an effect only where completion is pending, namely in the
        // last one.
        rig.step->completeState(Step::STATE_REMOVED);
        rig.update(CkptUpdateData::CKPT_STATUS, row.rc);
        EXPECT_EQ("CKPT_STATUS: ", rig.cmGot());
        // The recorded calls are joined by blanks. As an example, "store vacate store" becomes
        // "vacate store", then "vacate ", and after the trailing blank is dropped "vacate", which
        // equals the row's value.
        std::string calls = rig.d.calls.joined();
        // The stores are not what this table is about.
        for (size_t p; (p = calls.find("store")) != std::string::npos;) calls.erase(p, calls.find(' ', p) == std::string::npos ? std::string::npos : calls.find(' ', p) - p + 1);
        while (!calls.empty() && calls.back() == ' ') calls.pop_back();
        EXPECT_EQ(row.calls, calls);
        std::lock_guard<std::mutex> g(rig.d.m);
        EXPECT_EQ(row.completed, rig.d.completed.empty() ? std::string() : rig.d.completed[0]);
    }
}

TEST_F(CkptOrders, AnUpdateFromAUserIsRefused) {
    CkptRig rig(72);
    rig.step->checkpointing(1);
    LogCapture log(D_ALWAYS);
    // The same update from a daemon would have set the restart flag and ended the checkpoint. Here
    // both stay as they were, and the sender gets no answer.
    EXPECT_EQ(NoAnswer, rig.update(CkptUpdateData::CKPT_STATUS, 0, "", user(Owner)));
    EXPECT_NE(std::string::npos, log.text().find("the sender is not a daemon"));
    EXPECT_FALSE(rig.step->getStepVars().flagIsSet(StepVars::STEPVARS_FLAG_RESTART_FROM_CKPT));
    EXPECT_EQ(1, rig.step->checkpointing());
}

TEST_F(CkptOrders, AStepThatEndsBeforeItsCheckpointTellsTheRequester) {
    CkptRig rig(73);
    rig.step->checkpointing(1);
    rig.step->ckptCmdPort(rig.apiPort);
    rig.step->ckptCmdMachine(string(Requester));
    // Takes a reference of its own for the direct call. It has to be released again, or the rig's
    // destructor would wait in vain for the count to fall to its baseline.
    ScheddStep* ss = rig.d.findStep(rig.step->id(), "test");
    ASSERT_NE(nullptr, ss);
    rig.d.tellCkptAPI(ss);
    ss->rel_stepRef("test");
    const std::string got = rig.requesterGot();
    EXPECT_NE(std::string::npos, got.find("CKPT_START_FAIL: ")) << got;
    EXPECT_NE(std::string::npos, got.find("Step ck.73.0 terminated before checkpoint status could be determined."))
        << got;
    // The port is cleared once the command has been told, so nothing sent later can go to it.
    EXPECT_EQ(-1, rig.step->ckptCmdPort());
}

namespace {
// Atomic because the test clears it while the holding thread reads it.
std::atomic<bool> holdThread{false};
// Keeps one framework thread alive until the flag is cleared, looking at it every 5 milliseconds.
void holdingThread(void*) {
    while (holdThread.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
}  // namespace

TEST_F(CkptOrders, AnOrderWhoseThreadCannotStartPutsTheMarksBack) {
    CkptRig rig(74);
    rig.product();
    // One framework thread runs, and the limit admits no other.
    holdThread = true;
    ASSERT_GE(Thread::start(Thread::default_attrs, &holdingThread, nullptr, Thread::UNCONTROLLED_THREAD, "hold"), 0);
    // The limit below is taken from the active count, so the holding thread must already be
    // counted when it is read.
    ASSERT_TRUE(eventually([] { return Thread::active_thread_count() >= 1; }));
    LogCapture log(D_ALWAYS);
    // A limit equal to the current count leaves no room for one more thread, so starting the
    // order's thread fails.
    Thread::set_thread_limit(Thread::active_thread_count());
    rig.order(rig.parms(CkptParms::CKPT_AND_HOLD), user(Owner));
    // The start is attempted within order(), so the limit can be lifted as soon as it returns. It
    // must be lifted before the next order, which needs a thread of its own.
    Thread::set_thread_limit(0);
    holdThread = false;
    EXPECT_NE(std::string::npos, log.text().find("Cannot start new thread to process checkpoint order.\n"));
    EXPECT_EQ("0/-1/0", rig.marks());
    EXPECT_FALSE(rig.step->vacatePending());
    // The step takes the next order.
    rig.order(rig.parms(CkptParms::CKPT_AND_CONTINUE), user(Owner));
    std::unique_ptr<CkptParms> sent(rig.startdOrder());
    ASSERT_TRUE(sent);
    EXPECT_EQ(CkptParms::CKPT_AND_CONTINUE, sent->type);
}

TEST_F(CkptOrders, ARemoteOrdersStartFailureGoesToTheForwardingSchedd) {
    CkptRig rig(75);
    rig.step->checkpointing(1);
    rig.step->ckptCmdPort(rig.apiPort);
    rig.step->ckptCmdMachine(string(Requester));
    RemoteCmdParms* r = new RemoteCmdParms();
    r->setRemoteInboundSchedd(string(RemoteSchedd));
    r->setOrigUserName(string("far-user"));
    rig.step->setRemoteParms(r);
    rig.update(CkptUpdateData::CKPT_START_FAIL, 1, "remote no start\n");
    auto got = rig.remote.next(RemoteCkptUpdateCmd, 120000);
    ASSERT_TRUE(got);
    std::unique_ptr<CkptUpdateData> u(decoded<CkptUpdateData>(*got));
    ASSERT_TRUE(u);
    EXPECT_EQ(CkptUpdateData::CKPT_START_FAIL, u->event);
    EXPECT_STREQ("remote no start\n", u->errorMsg.c_str());
    ASSERT_NE(nullptr, u->remoteParms());
    EXPECT_STREQ("far-user", u->remoteParms()->getOrigUserName().c_str());
    // The step gives up its route once the failure has been sent, which is why the second half
    // needs new remote parameters.
    EXPECT_EQ(nullptr, rig.step->getRemoteParms());
    EXPECT_EQ("0/-1/0", rig.marks());
    EXPECT_EQ(0u, rig.api.received().size());
    // The end goes the same way, and the central manager's copy of it
    // carries no remote part.
    RemoteCmdParms* again = new RemoteCmdParms();
    again->setRemoteInboundSchedd(string(RemoteSchedd));
    rig.step->setRemoteParms(again);
    // The failure has reset the marks to "0/-1/0", so they are set again for the end to find a
    // checkpoint in progress.
    rig.step->checkpointing(1);
    rig.step->ckptCmdPort(rig.apiPort);
    rig.update(CkptUpdateData::CKPT_STATUS, 0, "remote end\n");
    auto end = rig.remote.next(RemoteCkptUpdateCmd, 120000);
    ASSERT_TRUE(end);
    EXPECT_EQ("CKPT_STATUS: remote end\n", errorText(*end));
    std::unique_ptr<CkptUpdateData> toCm;
    auto cmGot = rig.cm.next(CkptUpdateCmd, 120000);
    ASSERT_TRUE(cmGot);
    toCm.reset(decoded<CkptUpdateData>(*cmGot));
    ASSERT_TRUE(toCm);
    EXPECT_EQ(nullptr, toCm->remoteParms());
}

TEST_F(CkptOrders, ADaemonsOrderWithoutAGoodSealIsDropped) {
    CkptRig rig(76);
    rig.product();
    CkptParms* p = rig.parms(CkptParms::CKPT_AND_FLUSH, Owner, CMD_FROM_STARTD);
    p->setCmd(CkptOrderCmd);
    enCryptData(p, p->encryptionData());
    // Sealed for another user than the one it names now.
    p->setName(string(Other));
    LogCapture log(D_ALWAYS);
    // The last argument keeps order() from sealing the parameters again; a new seal would match
    // the changed name and the order would be accepted.
    rig.order(p, PeerIdentity::daemon(), Nodes[0], false);
    EXPECT_NE(std::string::npos, log.text().find("Command parameters (command 94)")) << log.text();
    EXPECT_EQ("0/-1/0", rig.marks());
    EXPECT_FALSE(rig.step->flushPending());
    EXPECT_EQ("", rig.d.calls.joined());
}

TEST(CkptCommandTable, OrdersAndUpdatesReachTheirHandlers) {
    CommandTable t(300);
    ScheddCommandTable::fill(&t);
    EXPECT_STREQ("CkptOrder", t.name(CkptOrderCmd));
    EXPECT_STREQ("CkptUpdate", t.name(CkptUpdateCmd));
    // Compares the addresses of the driver functions. The names alone would not notice an entry
    // that is named correctly but runs another handler.
    EXPECT_EQ(t.table[CkptOrderCmd].run, &CommandDriver<ScheddCkptOrderInboundTransaction>::run);
    EXPECT_EQ(t.table[CkptUpdateCmd].run, &CommandDriver<ScheddCkptUpdateInboundTransaction>::run);
}

// 146 at the inbound schedd that passed another cluster's order on: read,
// answered 1 at once, and handed back towards the requesting cluster's
// outbound schedd only when the job's schedd, a daemon of this cluster, sent
// it with the order's route.
TEST(RemoteCkptUpdate, AnUpdateFromTheJobsScheddGoesBackToTheRequestingCluster) {
    struct Case {
        const char* what;
        PeerIdentity who;
        bool route;
        bool returned;
        // Text the log must hold when nothing is returned; it is not looked at for the case that
        // is handed back.
        const char* log;
    } cases[] = {
        {"the job's schedd", PeerIdentity::daemon(), true, true, ""},
        {"a daemon of another cluster", PeerIdentity::fromCluster("far"), true, false,
         "refused: the sender is not a daemon of this cluster"},
        {"a user", user(Owner), true, false, "refused: the sender is not a daemon of this cluster"},
        {"no route", PeerIdentity::daemon(), false, false, "names no requesting cluster and outbound schedd"},
    };
    CkptDaemon d;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(D_ALWAYS);
        // One daemon serves all cases, so the record of an earlier case has to be cleared or it
        // would count for the next one.
        d.returned.clear();
        CkptUpdateData u;
        u.stepId = string("far.7.0");
        u.event = CkptUpdateData::CKPT_STATUS;
        u.returnCode = 0;
        u.ckptErrmsg(string("done"));
        if (c.route) {
            RemoteCmdParms* r = new RemoteCmdParms();
            r->setOrigClusterName(string("near"));
            r->setRemoteClusterName(string("here"));
            r->setLocalOutboundSchedd(string("near-gw"));
            r->setOrigHostName(string("near-host"));
            r->setSocketPort(4711);
            u.remoteParms(r);
        }
        // A single thread plays both ends: the record waits in the socket's buffer until the
        // server side reads it, and the answer waits there for the client. This works as long as
        // both are small enough for the buffer.
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        QvStream client(new FileDesc(sv[0]), 30);
        client.setCommonVersion(238);
        {
            ConnectionStream server(new FileDesc(sv[1]), 30);
            server.setCommonVersion(238);
            // Decides who the sender is for the handler. It has to be set before the driver runs,
            // since the refusals depend on this identity and not on anything in the update.
            server.setSecured(0, c.who);
            client.encode();
            Element* e = &u;
            ASSERT_TRUE(client.route(e));
            ASSERT_TRUE(client.endofrecord(TRUE));
            server.decode();
            CommandDriver<ScheddRemoteCkptUpdateInboundTransaction>::run(server, Machine::get_machine(Nodes[0]),
                                                                          nullptr);
        }
        client.decode();
        // If no integer can be read, the value is put back to NoAnswer, so a failed read cannot
        // pass for an acknowledgement.
        int ack = NoAnswer;
        if (!xdr_int(client.xdrs(), &ack)) ack = NoAnswer;
        // Checked in all the cases: even a refused update is acknowledged with 1, so the answer
        // tells the sender nothing about whether it was handed on.
        EXPECT_EQ(1, ack);
        if (c.returned) {
            ASSERT_EQ(1u, d.returned.size());
            // Built from the route: the requesting cluster, its outbound schedd, then host and
            // port, followed by the event, return code 0, flags 1 and the message.
            EXPECT_EQ("near near-gw near-host:4711 CKPT_STATUS 0 1 The remote Schedd near-gw is returning a "
                      "CkptUpdate to the local outbound Schedd.\n",
                      d.returned[0]);
        } else {
            EXPECT_TRUE(d.returned.empty());
            EXPECT_NE(std::string::npos, log.text().find(c.log)) << log.text();
        }
    }
}
