// A moved job arriving as MoveSpoolJobsCmd (156), against peers playing the
// central manager, the resource manager and three startds, with the move
// command's result listener: the answers, the startd fan-out, the result
// records and the resets owed.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../FaultVfs.h"
#include "../SpoolFixtures.h"
#include "thread/tests/LogCapture.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/ConnectionStream.h"
#include "fwork/MachineStreamQueue.h"
#include "job/JobIdChangeRmEvent.h"
#include "schedd/MoveSpoolJobsInboundTransaction.h"
#include "schedd/ScheddJob.h"
#include "sdo/stream/FileDesc.h"
#include "standins/movespool/MoveSpoolClient.h"
#include "standins/peer/Peer.h"

using namespace scheddtest;

namespace {

// Plays a whole job move against a MoveDaemon: MoveRig builds the daemon, its spool directory and
// the peers, and move() sends one job through the real handler over a socket pair. The client side
// collects the handler's answers, while the final outcome arrives separately at the result
// listener. Managers and startds are scripted per test, and their replies decide whether the job
// stays, which startds are told and which resets are owed. Much of this happens on other threads
// after move() has returned, so the tests poll for a count before they check it exactly.
bool eventually(const std::function<bool()>& f, int ms = 20000) {
    // With the default 20000 this makes 2000 tries, 10 ms apart; the time f itself takes comes on
    // top.
    for (int i = 0; i < ms / 10; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the final sleep. For an ms below 10 the loop does not run and this is
    // the sole check.
    return f();
}

// A daemon that writes down rejects and id changes instead of acting on them, and that can refuse
// to queue for startds. The mutex m guards both lists, since daemon threads may append while the
// test runs. Inside queueStartd the name m means the machine parameter, which hides the mutex.
struct MoveDaemon : SpoolDaemon {
    using SpoolDaemon::SpoolDaemon;
    std::mutex m;
    std::vector<std::string> rejects;
    // A fixed name lets the tests compare whole messages, such as "fenced.7@tgt", on whatever host
    // they run.
    string scheddHostName() override { return string("tgt"); }
    // A startd queue that takes nothing, as when no machine can be reached.
    bool refuseStartds = false;
    int queueStartd(OutboundTransAction* t, QvMachine* m) override {
        if (!refuseStartds) return SpoolDaemon::queueStartd(t, m);
        // Taking and dropping one reference lets go of a transaction that no queue took over; the
        // 0 returned tells the caller that nothing was queued.
        t->get_ref(nullptr);
        t->rel_ref(nullptr);
        return 0;
    }
    // Replaces the real reject, so the step's state is left alone by this call and a test can see
    // exactly who was rejected and why. A null machine yields an entry that starts with ": ".
    void forceReject(ScheddStep*, QvMachine* rk, string& message) override {
        std::lock_guard<std::mutex> g(m);
        rejects.push_back(std::string(rk != nullptr ? rk->name().c_str() : "") + ": " + message.c_str());
    }
    std::vector<std::string> idChanges;  // "old -> new at host"
    void queueSchedulerEvent(RmEvent* e) override {
        if (auto* c = dynamic_cast<JobIdChangeRmEvent*>(e)) {
            std::lock_guard<std::mutex> g(m);
            std::string steps;
            // Old and new step ids are paired by index, so both lists must have the same length.
            // One step gives " fenced.7.0@fenced>fenced.7.0@tgt" after the job's part.
            for (int i = 0; i < c->old_step_ids.size(); ++i)
                steps += std::string(" ") + c->old_step_ids[i].c_str() + ">" + c->new_step_ids[i].c_str();
            idChanges.push_back(std::string(c->old_job_id.c_str()) + " -> " + c->new_job_id.c_str() + " at " +
                                c->schedd_host.c_str() + steps);
        }
        // The event is handed over to this method, so its reference is dropped here for other
        // kinds of event as well, not just for the recorded one.
        e->rel_ref("test");
    }
    size_t rejectCount() {
        std::lock_guard<std::mutex> g(m);
        return rejects.size();
    }
};

// Each address is nine characters long, and the check of the reject message cuts the address out
// with substr(0, 9). A longer address here would break that check.
const char* const Startds[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};

// The order of the members matters: d is built from dir.path, so dir comes first, and on
// destruction the listener and the peers go before the daemon, and the daemon before its
// directory.
struct MoveRig {
    SpoolDir dir;
    MoveDaemon d{dir.path};
    Peer cm, rm;
    std::unique_ptr<Peer> startds[3];
    int startdPort = -1;
    MoveResultListener results;
    // Initialised before the constructor's body runs, so it holds the retry time from before the
    // rig shortens it.
    int saved = MachineQueue::retry_base_ms;
    // What the driver of the last move told the dispatcher: 0 ends the
    // connection, 1 reads the next request on it.
    int driverResult = -1;
    MoveRig() {
        // Retries wait 10 to 20 ms instead of the usual times, which keeps the tests with peers
        // that hang up short.
        MachineQueue::retry_base_ms = 10;
        MachineQueue::retry_max_ms = 20;
        ScheddMachine::installCreator();
        // The spool's queues open here, so a test that wants spool writes to fail has to install
        // FaultVfs before it makes a rig.
        EXPECT_EQ(d.createQueues(), 0);
        EXPECT_EQ(d.readQueues(), 0);
        d.administrators({"qvadmin"});
        // The resource manager answers a reset with the schedd's key range.
        rm.on(ScheddResetCmd, [](Exchange& x) { x.answer(0x00120000); });
        d.setNegotiatorQueue(new MachineStreamQueue("cm", cm.listenTcp("127.0.0.1"), AfInet, MachineQueue::QV_TOL),
                             Machine::get_machine("127.0.0.1"));
        d.setResourceManagerQueue(
            new MachineStreamQueue("rm", rm.listenTcp("127.0.0.5"), AfInet, MachineQueue::QV_TOL),
            Machine::get_machine("127.0.0.5"));
        // One port on three addresses: a number free on the first may be held
        // on another by a test running beside this one, so pick again.
        for (int tries = 0; tries < 20 && startdPort <= 0; ++tries) {
            // New peers for each try, which lets go of the listeners of the try before.
            for (auto& p : startds) p = std::make_unique<Peer>();
            startdPort = startds[0]->listenTcp(Startds[0]);
            // Any result other than the wanted port sets startdPort to -1; that ends this loop and
            // sends the outer one into its next try, up to 20.
            for (int i = 1; i < 3 && startdPort > 0; ++i)
                if (startds[i]->listenTcp(Startds[i], startdPort) != startdPort) startdPort = -1;
        }
        EXPECT_GT(startdPort, 0);
        d.startdPort(startdPort);
        for (const char* s : Startds) QvMachine::get_machine(s)->setVersion(238);
    }
    ~MoveRig() {
        MachineQueue::retry_base_ms = saved;
        MachineQueue::retry_max_ms = 60000;
    }
    void startdsAnswer(int a) {
        for (auto& p : startds) p->on(MoveSpoolJobsCmd, [a](Exchange& x) { x.answer(a); });
    }
    int startdUpdates() {
        int n = 0;
        for (auto& p : startds)
            for (const Received& r : p->received()) n += r.command == MoveSpoolJobsCmd;
        return n;
    }
    static int count(Peer& p, int command) {
        int n = 0;
        for (const Received& r : p.received()) n += r.command == command;
        return n;
    }
    // findJob returns a job with a reference held for "test". It is dropped at once, and
    // afterwards the pointer serves solely for the null test.
    bool held(const std::string& id) {
        ScheddJob* sj = d.findJob(string(id.c_str()));
        if (sj != nullptr) sj->rel_jobRef("test");
        return sj != nullptr;
    }
    std::vector<std::string> spooled() {
        std::vector<std::string> ids;
        d.spool().jobQueue()->scan([&](Job* j) {
            // The id is copied into a std::string first, because the job read from the spool is
            // discarded on the next line.
            ids.push_back(j->id().c_str());
            Element::discard(j);
            return 0;
        });
        return ids;
    }

    // One job moved by a peer authenticated as who, over a socket pair into
    // the daemon's handler.
    MoveAnswers move(RkJob* job, MoveSpec spec, PeerIdentity who = PeerIdentity::daemon(), bool firstRecord = true) {
        // spec is this call's own copy, so a caller can use its spec for several moves without
        // seeing the listener's port in it.
        spec.port = results.port();
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        QvStream client(new FileDesc(sv[0]), 30);
        ConnectionStream server(new FileDesc(sv[1]), 30);
        // No handshake takes place on the socket pair; the identity the handler will judge is put
        // on the stream by hand, before the handler starts.
        server.setSecured(0, who);
        server.decode();
        // Client and handler take turns to write and wait for each other, so the handler needs a
        // thread of its own.
        std::thread t([&] {
            driverResult =
                CommandDriver<MoveSpoolJobsInboundTransaction>::run(server, Machine::get_machine("127.0.0.1"), nullptr);
            // Ends the connection as soon as the handler is done. A client still waiting for an
            // answer, as after a refusal, then reads the end of the stream at once instead of
            // waiting for its timeout.
            shutdown(sv[1], SHUT_RDWR);
        });
        client.encode();
        if (firstRecord) MoveSpoolClient::encodeFirst(client, spec);
        else {
            // A lone integer and then the end of the record: the handler runs out of data in the
            // middle of the first record.
            int only = 1;
            xdr_int(client.xdrs(), &only);
        }
        client.endofrecord(TRUE);
        MoveAnswers a = MoveSpoolClient::continueMove(client, job, spec);
        // Tells the handler that no further request will come, so that it can finish; this must
        // come before the join. After the join driverResult can be read without a lock.
        shutdown(sv[0], SHUT_WR);
        t.join();
        return a;
    }
};

// A job of the fenced schedd with one step in state st on the given startds.
RkJob* fencedJob(int n, Step::state_code st, std::vector<const char*> machines, Job::step_type type = Job::BATCH,
                 const char* scheduler = RkDaemon::OwnSchedulerId) {
    RkJob* j = new RkJob();
    j->get_ref("test");
    j->number(n);
    j->scheddHost(string("fenced"));
    j->id(string(("fenced." + std::to_string(n)).c_str()));
    j->stepType(type);
    j->schedulerId(string(scheduler));
    // The count fits the job type: a batch job brings one executable, an interactive one none.
    j->executableCount(type == Job::BATCH ? 1 : 0);
    RkStep* s = new RkStep();
    s->id(string(("fenced." + std::to_string(n) + ".0").c_str()));
    s->dispatched(1700000000);
    j->addStep(s);
    // Machines are added from last to first. Their status is idle for an idle step and running for
    // any other state, so a pending step has running machines too.
    for (auto it = machines.rbegin(); it != machines.rend(); ++it)
        addMachine(s, *it, st == Step::STATE_IDLE ? Status::STATE_IDLE : Status::STATE_RUNNING);
    s->insertState(st);
    return j;
}

}  // namespace

TEST(SpoolMove, ARunningStepOnThreeStartdsIsUpdatedThenTheMoveSucceeds) {
    MoveRig rig;
    rig.cm.on(MoveSpoolJobsCmd, [](Exchange& x) { x.answer(1); });
    rig.startdsAnswer(1);
    RkJob* job = fencedJob(7, Step::STATE_RUNNING, {Startds[0], Startds[1], Startds[2]});
    MoveAnswers a = rig.move(job, MoveSpec());
    // A batch job gets four answers, one per stage: the first record, the job itself, its
    // executables and the store. The failing cases further down show which stage a bad answer
    // belongs to; {1, 2}, for instance, is a job refused after a good first record.
    EXPECT_EQ(a.acks, (std::vector<int>{1, 1, 1, 1}));
    auto r = rig.results.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0);
    EXPECT_EQ(r->flag, 1);
    EXPECT_EQ(r->dataType, 1);
    EXPECT_EQ(r->jobId, "fenced.7");
    EXPECT_EQ(r->message, "The records for job fenced.7@tgt were successfully transferred.\n");
    // A peer records a transaction after it answered it.
    EXPECT_TRUE(eventually([&] { return rig.startdUpdates() >= 3; }));
    // The wait above ends at three or more, so this second look catches a fourth update that has
    // already come in.
    EXPECT_EQ(rig.startdUpdates(), 3);
    for (auto& p : rig.startds) {
        auto got = p->next(MoveSpoolJobsCmd, 0);
        ASSERT_TRUE(got);
        // 0x9C is 156, the command's number, below the same 0x24000000 part that a communique to a
        // startd carries.
        EXPECT_EQ(got->route, 0x2400009Cu);
        BodyReader b = got->reader();
        EXPECT_EQ(b.readString(), "fenced.7.0");
        EXPECT_EQ(b.readString(), "tgt");
        EXPECT_EQ(b.readInt(), 1700000000);
        // Asking for the end of the body proves that the three fields are the whole update.
        EXPECT_TRUE(b.ok() && b.atEnd());
    }
    auto told = rig.cm.next(MoveSpoolJobsCmd, 0);
    ASSERT_TRUE(told);
    BodyReader b = told->reader();
    EXPECT_EQ(b.readString(), "fenced.7");
    EXPECT_EQ(b.readString(), "fenced");
    EXPECT_EQ(b.readString(), "tgt");
    // The job stays here under its identifier, with this schedd's host and key.
    ASSERT_TRUE(rig.held("fenced.7"));
    ScheddJob* sj = rig.d.findJob(string("fenced.7"));
    RkJob* kept = sj->job();
    EXPECT_EQ(kept->scheddHost(), string("tgt"));
    EXPECT_GE(kept->queueKey(), 1);
    // Both counters have to be back at zero: the step's counts startds still to answer, the job's
    // counts steps still waiting for theirs.
    EXPECT_TRUE(kept->isMoveSpoolStepCountZero());
    EXPECT_TRUE(stepOf(kept, 0)->isMoveSpoolMachineCountZero());
    sj->rel_jobRef("test");
    EXPECT_EQ(rig.spooled(), std::vector<std::string>{"fenced.7"});
    // A move reports its result once; 200 ms of silence shows that the startds' answers do not
    // bring a second one.
    EXPECT_FALSE(rig.results.next(200));
    // Outside schedulers learn the job's new ids once the manager took it.
    EXPECT_EQ(rig.d.idChanges,
              std::vector<std::string>{"fenced.7@fenced -> fenced.7@tgt at tgt fenced.7.0@fenced>fenced.7.0@tgt"});
    job->rel_ref("test");
}

TEST(SpoolMove, AJobWithoutActiveStepsCompletesAtOnceAndAnInteractiveOneSendsNoFiles) {
    MoveRig rig;
    rig.cm.on(MoveSpoolJobsCmd, [](Exchange& x) { x.answer(1); });
    RkJob* idle = fencedJob(8, Step::STATE_IDLE, {});
    EXPECT_EQ(rig.move(idle, MoveSpec()).acks, (std::vector<int>{1, 1, 1, 1}));
    RkJob* inter = fencedJob(9, Step::STATE_IDLE, {}, Job::INTERACTIVE);
    // Three answers, not four: with no executables to send, the stage that would answer for them
    // falls away.
    EXPECT_EQ(rig.move(inter, MoveSpec()).acks, (std::vector<int>{1, 1, 1}));
    for (const char* id : {"fenced.8", "fenced.9"}) {
        auto r = rig.results.next();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, 0);
        EXPECT_EQ(r->jobId, id);
    }
    EXPECT_EQ(rig.startdUpdates(), 0);
    // A batch job whose command-file flag is 0 goes straight to the store.
    RkJob* nojcf = fencedJob(10, Step::STATE_IDLE, {});
    MoveSpec spec;
    spec.jcf.reset();
    EXPECT_EQ(rig.move(nojcf, spec).acks, (std::vector<int>{1, 1, 1, 1}));
    for (RkJob* j : {idle, inter, nojcf}) j->rel_ref("test");
}

TEST(SpoolMove, RefusalsAnswerTheirCodesAndKeepNothing) {
    MoveRig rig;
    rig.cm.on(MoveSpoolJobsCmd, [](Exchange& x) { x.answer(1); });
    RkJob* job = fencedJob(20, Step::STATE_IDLE, {});
    // A first record that breaks off.
    EXPECT_EQ(rig.move(job, MoveSpec(), PeerIdentity::daemon(), false).acks, std::vector<int>{-1});

    rig.d.scheddState(scheddDraining);
    EXPECT_EQ(rig.move(job, MoveSpec()).acks, (std::vector<int>{1, 2}));
    auto r = rig.results.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, -38);
    EXPECT_EQ(r->flag, 0);
    EXPECT_EQ(r->message, "qvrmovespool: 2512-726 The Quarv_schedd on host tgt is in the drained state.\n");
    EXPECT_FALSE(rig.held("fenced.20"));
    // Back to running, so that the same job can now be moved for real and then once more as a
    // duplicate.
    rig.d.scheddState(scheddRunning);

    EXPECT_EQ(rig.move(job, MoveSpec()).acks, (std::vector<int>{1, 1, 1, 1}));
    ASSERT_TRUE(rig.results.next());
    EXPECT_EQ(rig.move(job, MoveSpec()).acks, (std::vector<int>{1, 3}));
    r = rig.results.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, -1);
    // The flag is 1 although the code is -1, while the drained refusal above has 0. The flag
    // therefore does not tell success from failure.
    EXPECT_EQ(r->flag, 1);
    EXPECT_EQ(r->message,
              "qvrmovespool: 2512-731 The Quarv_schedd on host tgt is already managing a job that has the same job "
              "identifier as job fenced.20.\n");

    // Executables that cannot be received: the job leaves again.
    RkJob* broken = fencedJob(21, Step::STATE_IDLE, {});
    MoveSpec none;
    // The client sends no executables for a job that is still of batch type, so the third answer,
    // the one for the executables, turns to -1.
    none.executables.clear();
    broken->executableCount(0);
    MoveAnswers a = rig.move(broken, none);
    // The index below needs three answers; what follows the -1 is left open.
    ASSERT_GE(a.acks.size(), 3u);
    EXPECT_EQ(a.acks[2], -1);
    r = rig.results.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, -6);
    EXPECT_NE(r->message.find("2512-727 The Quarv_schedd on host tgt cannot receive the executables for job fenced.21"),
              std::string::npos);
    EXPECT_FALSE(rig.held("fenced.21"));
    // fenced.20 is there from the move that succeeded, and fenced.21 has left no record beside it.
    EXPECT_EQ(rig.spooled(), std::vector<std::string>{"fenced.20"});
    job->rel_ref("test");
    broken->rel_ref("test");
}

TEST(SpoolMove, ACommandFileOrAStoreThatFailsAnswersAndKeepsNothing) {
    // Before any queue opens, so that every spool write can be made to fail.
    FaultVfs::install();
    const struct {
        MoveSpec::Stop stop;
        bool storeFails;
        int code;
        const char* message;
    } cases[] = {
        {MoveSpec::BeforeFileFlag, false, -6,
         "qvrmovespool: 2512-728 The Quarv_schedd on host tgt cannot receive the user's job command file for job "
         "fenced.50.\n"},
        {MoveSpec::BeforeFile, false, -6,
         "qvrmovespool: 2512-728 The Schedd tgt cannot receive the user's job command file for job fenced.50.\n"},
        {MoveSpec::Complete, true, -34, "qvrmovespool: 2512-373 Failure storing job fenced.50 in JobQueue.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        SCOPED_TRACE(c.message);
        MoveRig rig;
        rig.cm.on(MoveSpoolJobsCmd, [](Exchange& x) { x.answer(1); });
        RkJob* job = fencedJob(50, Step::STATE_IDLE, {});
        MoveSpec spec;
        spec.stop = c.stop;
        // Writes fail for the length of the move alone. The rig has opened its queues by then, and
        // the checks below read the spool with the fault switched off.
        FaultVfs::failing() = c.storeFails;
        MoveAnswers a = rig.move(job, spec);
        FaultVfs::failing() = false;
        // When the client stops before the command file it has three good answers and no fourth.
        // When the store fails it has sent everything, and the fourth answer is -1.
        const std::vector<int> acks = c.storeFails ? std::vector<int>{1, 1, 1, -1} : std::vector<int>{1, 1, 1};
        EXPECT_EQ(a.acks, acks);
        auto r = rig.results.next();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, c.code);
        EXPECT_EQ(r->flag, 0);
        EXPECT_EQ(r->message, c.message);
        EXPECT_FALSE(rig.held("fenced.50"));
        EXPECT_TRUE(rig.spooled().empty());
        // The manager hears of a job after it is stored, so a failure up to that point must leave
        // it untold.
        EXPECT_FALSE(rig.cm.next(MoveSpoolJobsCmd, 100));
        job->rel_ref("test");
    }
}

TEST(SpoolMove, OnlyDaemonsAndAdministratorsMayMoveJobs) {
    MoveRig rig;
    rig.cm.on(MoveSpoolJobsCmd, [](Exchange& x) { x.answer(1); });
    PeerIdentity user;
    user.kind = PeerIdentity::User;
    user.userName = "mallory";
    RkJob* job = fencedJob(30, Step::STATE_IDLE, {});
    // A refused user gets no answer at all, not even an error code; the client's list stays empty
    // because the connection ends.
    EXPECT_TRUE(rig.move(job, MoveSpec(), user).acks.empty());
    // The refused request is still on the stream and its sender waits for
    // an answer: the connection must end, not be read on.
    EXPECT_EQ(rig.driverResult, 0);
    EXPECT_FALSE(rig.held("fenced.30"));
    // The rig's constructor made qvadmin an administrator, so the same kind of peer now passes by
    // its name alone.
    user.userName = "qvadmin";
    EXPECT_EQ(rig.move(job, MoveSpec(), user).acks, (std::vector<int>{1, 1, 1, 1}));
    EXPECT_TRUE(rig.held("fenced.30"));
    job->rel_ref("test");
}

TEST(SpoolMove, ManagerAnswersDecideWhetherTheJobStays) {
    // 4 and 5 have messages of their own, and 9 stands for an answer the schedd does not know.
    // That case and answer 2 both report code 0, yet one job is dropped and the other stays, so
    // the code alone does not show whether the job was taken.
    const struct {
        int answer;
        int code;
        const char* message;
        bool stays;
    } cases[] = {
        {4, -44, "qvrmovespool: 2512-730 The Quarv_schedd on host fenced is not fenced.\n", false},
        {5, -1, "qvrmovespool: 2512-732 The Quarv_schedd on host tgt is fenced.\n", false},
        {9, 0, "qvrmovespool: 2512-200 Errors encountered, processing halted.\n", false},
        {2, 0, "The records for job fenced.40@tgt were successfully transferred.\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        MoveRig rig;
        const int answer = c.answer;
        rig.cm.on(MoveSpoolJobsCmd, [answer](Exchange& x) { x.answer(answer); });
        rig.startdsAnswer(1);
        RkJob* job = fencedJob(40, Step::STATE_RUNNING, {Startds[0]});
        MoveSpec spec;
        // Not the last job, so resets that become owed stay unsent and can be seen in the flags
        // below.
        spec.lastJob = 0;
        EXPECT_EQ(rig.move(job, spec).acks, (std::vector<int>{1, 1, 1, 1}));
        auto r = rig.results.next();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, c.code);
        EXPECT_EQ(r->message, c.message);
        EXPECT_EQ(rig.held("fenced.40"), c.stays);
        EXPECT_EQ(rig.spooled().size(), c.stays ? 1u : 0u);
        if (c.stays) {
            EXPECT_TRUE(eventually([&] { return rig.startdUpdates() >= 1; }));
        }
        EXPECT_EQ(rig.startdUpdates(), c.stays ? 1 : 0);
        // An unknown job owes both resets; they wait for the last job.
        EXPECT_EQ(rig.d.doISendResetCM(), c.answer == 2);
        EXPECT_EQ(rig.d.doISendResetResmgr(), c.answer == 2);
        // Not even answer 2, which lets the job stay, announces new ids; in the first test, where
        // the manager answers 1, they are announced.
        EXPECT_TRUE(rig.d.idChanges.empty());
        job->rel_ref("test");
    }
}

TEST(SpoolMove, ResetsOwedGoOutOnceWhenTheLastJobCompletes) {
    MoveRig rig;
    std::atomic<int> calls{0};
    // The first job is answered 2, which makes the resets owed, and later ones 1. The counter is
    // atomic because the handler does not run on the test's thread.
    rig.cm.on(MoveSpoolJobsCmd, [&calls](Exchange& x) { x.answer(++calls == 1 ? 2 : 1); });
    rig.startdsAnswer(1);
    RkJob* first = fencedJob(50, Step::STATE_RUNNING, {Startds[0], Startds[1]});
    RkJob* second = fencedJob(51, Step::STATE_RUNNING, {Startds[2]});
    MoveSpec spec;
    spec.lastJob = 0;
    rig.move(first, spec);
    ASSERT_TRUE(rig.results.next());
    // The resets are owed by now, but lastJob was 0, so nothing may have gone out.
    EXPECT_EQ(MoveRig::count(rig.cm, ScheddResetCmd), 0);
    spec.lastJob = 1;
    rig.move(second, spec);
    auto r = rig.results.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->jobId, "fenced.51");
    ASSERT_TRUE(eventually([&] { return MoveRig::count(rig.cm, ScheddResetCmd) == 1; }));
    ASSERT_TRUE(eventually([&] { return MoveRig::count(rig.rm, ScheddResetCmd) == 1; }));
    EXPECT_FALSE(rig.d.doISendResetCM());
    EXPECT_FALSE(rig.d.doISendResetResmgr());
    // Leaves time for a second reset to show up before the count is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(MoveRig::count(rig.cm, ScheddResetCmd), 1);
    first->rel_ref("test");
    second->rel_ref("test");
}

TEST(SpoolMove, AnOutsideSchedulersJobGoesToTheResourceManager) {
    MoveRig rig;
    rig.rm.on(MoveSpoolJobsCmd, [](Exchange& x) { x.answer(2); });
    // A scheduler id other than the daemon's own is what sends the news of this move to the
    // resource manager instead of the central manager.
    RkJob* job = fencedJob(55, Step::STATE_IDLE, {}, Job::BATCH, "outside_sched");
    EXPECT_EQ(rig.move(job, MoveSpec()).acks, (std::vector<int>{1, 1, 1, 1}));
    auto r = rig.results.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0);
    EXPECT_EQ(MoveRig::count(rig.cm, MoveSpoolJobsCmd), 0);
    EXPECT_TRUE(rig.rm.waitForCount(1, MoveSpoolJobsCmd));
    EXPECT_EQ(MoveRig::count(rig.rm, MoveSpoolJobsCmd), 1);
    // The resource manager's unknown job owes only its own reset, sent at the last job.
    ASSERT_TRUE(eventually([&] { return MoveRig::count(rig.rm, ScheddResetCmd) == 1; }));
    EXPECT_EQ(MoveRig::count(rig.cm, ScheddResetCmd), 0);
    job->rel_ref("test");
}

TEST(SpoolMove, ASilentManagerIsGivenUpAfterThreeRetriesAndTheStartdsAreStillTold) {
    LogCapture log(D_ALWAYS);
    MoveRig rig;
    rig.cm.on(MoveSpoolJobsCmd, [](Exchange& x) { x.hangUp(); });
    rig.startdsAnswer(1);
    RkJob* job = fencedJob(60, Step::STATE_RUNNING, {Startds[0], Startds[1]});
    MoveSpec spec;
    spec.lastJob = 0;
    EXPECT_EQ(rig.move(job, spec).acks, (std::vector<int>{1, 1, 1, 1}));
    auto r = rig.results.next();
    ASSERT_TRUE(r);
    // Four transactions: the first attempt and three retries. The result above still has code 0,
    // so giving up on the manager does not undo the move.
    EXPECT_EQ(r->code, 0);
    EXPECT_TRUE(rig.cm.waitForCount(4, MoveSpoolJobsCmd));
    EXPECT_EQ(MoveRig::count(rig.cm, MoveSpoolJobsCmd), 4);
    EXPECT_TRUE(eventually([&] { return rig.startdUpdates() >= 2; }));
    EXPECT_EQ(rig.startdUpdates(), 2);
    // A manager that gave no answer leaves both resets owed, as answer 2 does; with lastJob at 0
    // they stay pending here.
    EXPECT_TRUE(rig.d.doISendResetCM());
    EXPECT_TRUE(rig.d.doISendResetResmgr());
    EXPECT_NE(log.text().find("(MOVE_SPOOL_JOBS): Failed to connect to Central Manager during the transfer of job "
                              "fenced.60.\n"),
              std::string::npos);
    job->rel_ref("test");
}

TEST(SpoolMove, StartdsThatDoNotTakeTheUpdateHaveAPendingStepRejected) {
    for (bool reachable : {true, false}) {
        SCOPED_TRACE(reachable);
        MoveRig rig;
        rig.cm.on(MoveSpoolJobsCmd, [](Exchange& x) { x.answer(1); });
        if (reachable) rig.startdsAnswer(2);
        else
            for (auto& p : rig.startds) p->on(MoveSpoolJobsCmd, [](Exchange& x) { x.hangUp(); });
        RkJob* job = fencedJob(reachable ? 70 : 71, Step::STATE_PENDING, {Startds[0], Startds[1], Startds[2]});
        EXPECT_EQ(rig.move(job, MoveSpec()).acks, (std::vector<int>{1, 1, 1, 1}));
        auto r = rig.results.next();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, 0);
        // Startds that answer 2 are asked once, which makes 3 updates. Startds that hang up are
        // tried four times each, which makes 3 * 4 = 12.
        EXPECT_TRUE(eventually([&] { return rig.startdUpdates() >= (reachable ? 3 : 12); }));
        EXPECT_EQ(rig.startdUpdates(), reachable ? 3 : 12);
        ASSERT_EQ(rig.d.rejectCount(), 3u);
        const std::string step = reachable ? "fenced.70.0" : "fenced.71.0";
        EXPECT_EQ(rig.d.rejects[0].substr(rig.d.rejects[0].find(": ") + 2),
                  "The update of schedd_host for step " + step + " on " + rig.d.rejects[0].substr(0, 9) + " failed.");
        EXPECT_FALSE(rig.results.next(200));
        job->rel_ref("test");
    }
}

TEST(SpoolMove, AMoveWhoseStartdsCannotBeQueuedStillAnswers) {
    MoveRig rig;
    rig.d.refuseStartds = true;
    rig.cm.on(MoveSpoolJobsCmd, [](Exchange& x) { x.answer(1); });
    RkJob* job = fencedJob(80, Step::STATE_RUNNING, {Startds[0], Startds[1], Startds[2]});
    EXPECT_EQ(rig.move(job, MoveSpec()).acks, (std::vector<int>{1, 1, 1, 1}));
    auto r = rig.results.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 0);
    EXPECT_EQ(r->message, "The records for job fenced.80@tgt were successfully transferred.\n");
    ScheddJob* sj = rig.d.findJob(string("fenced.80"));
    ASSERT_NE(sj, nullptr);
    // Startds that could not be queued still have to be counted off, or the step and the job would
    // wait for answers that cannot come.
    EXPECT_TRUE(sj->job()->isMoveSpoolStepCountZero());
    EXPECT_TRUE(stepOf(sj->job(), 0)->isMoveSpoolMachineCountZero());
    sj->rel_jobRef("test");
    EXPECT_EQ(rig.startdUpdates(), 0);
    job->rel_ref("test");
}

TEST(SpoolMove, ARecoveryForAStartdTheStepDoesNotListForcesNothingButCountsTheAnswer) {
    for (Step::state_code st : {Step::STATE_RUNNING, Step::STATE_PENDING}) {
        SCOPED_TRACE(st);
        MoveRig rig;
        RkJob* job = fencedJob(90, st, {Startds[0], Startds[1]});
        ASSERT_EQ(rig.d.insertJob(job, 0), 0);
        RkStep* step = stepOf(job, 0);
        // Sets up by hand a move that waits for two startds of one step, without sending any.
        step->setMoveSpoolMachineCount(2);
        job->setMoveSpoolStepCount(1);
        rig.d.moveSpoolStartdRecovery(string("fenced.90.0"), QvMachine::get_machine("127.0.0.9"));
        EXPECT_EQ(step->state(), st);
        EXPECT_EQ(rig.d.rejectCount(), 0u);
        EXPECT_FALSE(step->isMoveSpoolMachineCountZero());
        // The last answer ends the step's part of the move.
        rig.d.moveSpoolStartdRecovery(string("fenced.90.0"), QvMachine::get_machine("127.0.0.8"));
        EXPECT_TRUE(step->isMoveSpoolMachineCountZero());
        EXPECT_TRUE(job->isMoveSpoolStepCountZero());
        EXPECT_EQ(step->state(), st);
        // Takes the job out of the daemon before the test gives up its own reference.
        rig.d.deleteJob(job);
        job->rel_ref("test");
    }
}

TEST(SpoolMove, AJobGoneWhenTheManagerAnswersIsDroppedWithMinus33) {
    MoveRig rig;
    RkDaemon& d = rig.d;
    // The job leaves the trees while the manager is being told.
    rig.cm.on(MoveSpoolJobsCmd, [&d](Exchange& x) {
        if (ScheddJob* sj = d.findJob(string("fenced.56"))) {
            // The reference from findJob keeps sj usable across the delete and is dropped
            // afterwards. The answer is sent last, so the job is gone before the daemon can act on
            // it.
            d.deleteJob(sj->job());
            sj->rel_jobRef("test");
        }
        x.answer(1);
    });
    rig.startdsAnswer(1);
    RkJob* job = fencedJob(56, Step::STATE_RUNNING, {Startds[0]});
    // All four answers are good, since the job had been stored before the manager was told; the
    // failure reaches the mover through the result listener alone.
    EXPECT_EQ(rig.move(job, MoveSpec()).acks, (std::vector<int>{1, 1, 1, 1}));
    auto r = rig.results.next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, -33);
    EXPECT_EQ(r->flag, 0);
    EXPECT_EQ(r->message,
              "qvrmovespool: 2539-843 The Schedd cannot find the recently arrived job fenced.56 in the job tree. No "
              "further processing of the job will occur.\n");
    EXPECT_FALSE(rig.held("fenced.56"));
    EXPECT_TRUE(rig.spooled().empty());
    // The step was running on a startd, but with the job gone no update goes out to it.
    EXPECT_EQ(rig.startdUpdates(), 0);
    job->rel_ref("test");
}
