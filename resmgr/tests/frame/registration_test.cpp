// Scheduler registrations (202), the disabled event queue (225) and the job
// eligibility notice (235) as the in-process resource manager runs them on a
// connection whose peer the security layer established; the schedds are
// peers on loopback that receive the 210s.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../SpoolTestKit.h"
#include "FrameKit.h"
#include "api/common/CmdAuthentication.h"
#include "api/common/RmRegistrationParms.h"
#include "config/QvMachine.h"
#include "config/SchedulerRegistration.h"
#include "fwork/AllCommands.h"
#include "fwork/CommandDriver.h"
#include "fwork/ConnectionStream.h"
#include "fwork/OutboundTransAction.h"
#include "fwork/RouteDaemon.h"
#include "fwork/UserCommand.h"
#include "job/AddJobRmEvent.h"
#include "job/AllJobsRmEvent.h"
#include "job/DeleteJobRmEvent.h"
#include "job/Job.h"
#include "job/JobIdChangeRmEvent.h"
#include "job/JobStateChangeRmEvent.h"
#include "job/MachineUpdateRmEvent.h"
#include "job/UpdateStepRmEvent.h"
#include "resmgr/RegistrationTransactions.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/ResMgrStep.h"
#include "sdo/ContextList.h"
#include "sdo/Element.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "sdo/stream/SecurityMethod.h"
#include "security/PeerIdentity.h"
#include "standins/peer/Peer.h"
#include "thread/LockTrace.h"
#include "thread/tests/LogCapture.h"

namespace {

typedef ResMgrMachine R;
typedef RmRegistrationInboundTransaction Reg;

constexpr const char* Connected = "rmreg85";
constexpr const char* ConnectedAddress = "127.0.0.85";
constexpr const char* Idle = "rmreg86";  // current, schedd not connected
constexpr const char* IdleAddress = "127.0.0.86";
constexpr const char* Stale = "rmreg87";  // connected, configuration not current
constexpr const char* StaleAddress = "127.0.0.87";
// The log lines begin with this text, so it has to match the signature to the letter, including
// the word virtual.
constexpr const char* Fn = "virtual void RmRegistrationInboundTransaction::do_command()";
// The host must have neither this user name nor the uid below for the "not valid on this host"
// cases to hold.
constexpr const char* NoSuchUser = "qv-no-such-user";
constexpr uid_t NoSuchUid = 54321;

bool has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

// A plain function, because the administrators' source is a function pointer and cannot take a
// lambda with captures. With it root is the one administrator, whatever the configuration says.
std::vector<string> rootIsAdministrator() { return {string("root")}; }

// Nothing is looked up here, so a test can also present a user that does not exist on the host.
PeerIdentity user(const char* name, uid_t uid) {
    PeerIdentity p;
    p.kind = PeerIdentity::User;
    p.userName = name;
    p.uid = uid;
    return p;
}

// One request over a socket pair: the transaction's stream, secured as the
// layer would have it, on one end; the sender's record stream on the other.
struct Exchange {
    std::unique_ptr<ConnectionStream> rm;
    std::unique_ptr<QvStream> peer;
    Exchange(const PeerIdentity& who, int command) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        rm.reset(new ConnectionStream(new FileDesc(sv[0]), 5));
        // Stands in for the handshake: the transaction finds the stream already secured, with who
        // as the established peer.
        rm->setSecured(SEC_QUARV, who);
        peer.reset(new QvStream(new FileDesc(sv[1]), 5));
        // Both ends get the same route flag, so that the sender writes the form the transaction
        // expects to read.
        const unsigned route = OutboundTransAction::makeRouteFlag(QV_XactCommand, QV_XactResd, command);
        rm->routeFlag(route);
        peer->routeFlag(route);
        // The sender's stream starts out encoding and ack() turns it round to decoding. The whole
        // request therefore has to be written before ack() is called.
        peer->encode();
    }
    // The acknowledgement the transaction sent, or -100 when none came.
    int ack() {
        peer->decode();
        int v = -100;
        if (!peer->route(v)) return -100;
        return v;
    }
};

// No reference is taken here. A caller that needs the object beyond the next call takes its own
// with get_ref(), while others hand it straight to a manager.
SchedulerRegistration* registration(const char* id, const char* host, int port, time_t when = 0) {
    auto* r = new SchedulerRegistration();
    r->scheduler_id = id;
    r->scheduler_hostname = host;
    r->scheduler_port = port;
    r->registration_time = when;
    return r;
}

// The fixture holds one daemon and three listening peers that play schedds. Requests do not go
// through a listener of the daemon: an Exchange hands the transaction a ready stream, and
// CommandDriver runs it on the test's own thread. What the daemon then sends to the schedds
// travels over loopback TCP and is counted by told().
class Registration : public testing::Test {
protected:
    void SetUp() override {
        hosts_ = std::filesystem::temp_directory_path() / ("qv-rmreg-hosts-" + std::to_string(getpid()));
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before the environment variable points to it.
        std::ofstream(hosts_) << ConnectedAddress << " " << Connected << "\n"
                              << IdleAddress << " " << Idle << "\n"
                              << StaleAddress << " " << Stale << "\n";
        setenv("QV_HOSTS_FILE", hosts_.c_str(), 1);
        // This source is shared by the whole process; TearDown puts the saved one back.
        saved_admins_ = UserCommand::administratorsSource;
        UserCommand::administratorsSource = rootIsAdministrator;
        daemon_ = std::make_unique<ResMgrDaemon>();
        regs().setSpoolDirectory(spool_.path.c_str());
        // The pauses between attempts to open the file are recorded instead of slept. The test
        // with the locked file can count them and does not have to wait.
        regs().file().setRetryPause([this](int ms) { pauses_.push_back(ms); });

        // One port for every schedd: each address has its own listener.
        const int port = connected_.listenTcp(ConnectedAddress);
        ASSERT_GT(port, 0);
        // The first peer takes whatever port is free, and the other two must get the same number
        // on their own addresses, because schedd_stream_port is a single value for all machines.
        ASSERT_EQ(idle_.listenTcp(IdleAddress, port), port);
        ASSERT_EQ(stale_.listenTcp(StaleAddress, port), port);
        QvMachine::schedd_stream_port = port;
        const int current = QvConfig::global_config_count.load();
        // Two of the machines differ from the connected one in a single point: rmreg86 lacks the
        // CONNECTED flag and rmreg87 has a configuration count one lower. If one of them is told
        // of a registration, that names the condition that failed.
        struct {
            const char* name;
            uint32_t flags;
            int config;
        } machines[] = {{Connected, R::ACTIVE | R::CONNECTED, current},
                        {Idle, R::ACTIVE, current},
                        {Stale, R::ACTIVE | R::CONNECTED, current - 1}};
        for (const auto& m : machines) {
            R* r = dynamic_cast<R*>(QvMachine::get_machine(m.name));
            ASSERT_NE(r, nullptr);
            // The flags and the configuration count are changed under the machine's lock, so that
            // no other thread sees one without the other.
            r->objectLock().p();
            r->status_flags = m.flags;
            r->setConfigCount(m.config);
            r->objectLock().v();
        }
    }
    void TearDown() override {
        // Whatever a test queued to the schedds arrives before they stop.
        if (!HasFatalFailure()) told();
        QvMachine::schedd_stream_port = -1;
        // The daemon goes before the peers stop, so it does not lose its schedds while it is still
        // running.
        daemon_.reset();
        connected_.stop();
        idle_.stop();
        stale_.stop();
        UserCommand::administratorsSource = saved_admins_;
        unsetenv("QV_HOSTS_FILE");
        std::filesystem::remove(hosts_);
    }

    rmdSchedulerRegistrationManager& regs() { return daemon_->getSchedulerRegistrations(); }
    static R* machine(const char* name) { return dynamic_cast<R*>(QvMachine::get_machine(name)); }

    // Sends 202 as a scheduler would: the parameters, then the registration.
    int registerRequest(const PeerIdentity& who, const char* name, uid_t uid, RmRegistrationParms::registration_op op,
                        const char* id, bool seal = false) {
        Exchange x(who, RmRegisterCmd);
        auto* p = new RmRegistrationParms();
        // The test's own reference keeps the parameters alive while they are encoded; giving it
        // back at the end lets them go.
        p->get_ref("test");
        p->setName(string(name));
        p->setUid(uid);
        p->setCmd(RmRegisterCmd);
        p->registrationOp(op);
        if (seal) {
            // Sealing comes after the fields are set, so that it works on the finished parameters.
            EXPECT_EQ(enCryptData(p, p->encryptionData()), 0);
        }
        Element* e = p;
        EXPECT_TRUE(x.peer->route(e));
        SchedulerRegistration* r = registration(id, "sched.example", 7100);
        r->get_ref("test");
        // The registration follows the parameters in the same record, and endofrecord() closes
        // both together.
        EXPECT_TRUE(r->routeFastPath(*x.peer));
        r->rel_ref("test");
        p->rel_ref("test");
        // Sender and transaction run on this one thread. The complete request has to be in the
        // socket before run() starts, or the transaction would wait for bytes that nobody is going
        // to write.
        EXPECT_TRUE(x.peer->endofrecord(TRUE));
        x.rm->decode();
        CommandDriver<Reg>::run(*x.rm, nullptr, nullptr);
        return x.ack();
    }

    // The 210s each schedd has received once everything queued to it before
    // this call arrived.
    struct Told {
        size_t connected, idle, stale;
    };
    Told told() {
        // A sentinel is queued to each schedd behind whatever is already waiting there. Once it
        // has arrived, so has everything queued before it, and the counts are final without a
        // sleep. They add up over the whole test, so callers compare two results of told().
        for (const char* m : {Connected, Idle, Stale}) machine(m)->queueSchedd(new framekit::Sentinel);
        for (Peer* p : {&connected_, &idle_, &stale_}) EXPECT_TRUE(p->next(framekit::SentinelCmd));
        return {framekit::count(connected_, SchedulerRegistrationCmd), framekit::count(idle_, SchedulerRegistrationCmd),
                framekit::count(stale_, SchedulerRegistrationCmd)};
    }

    // The ids the file holds, read by a manager of its own.
    std::vector<std::string> idsInFile() {
        // A second manager reads the spool directory from scratch, so the result shows what was
        // stored and not what the daemon has in memory.
        rmdSchedulerRegistrationManager other;
        other.setSpoolDirectory(spool_.path.c_str());
        other.loadSchedulerRegistrations();
        return other.names();
    }

    rmtest::TempDir spool_;
    std::vector<int> pauses_;
    std::filesystem::path hosts_;
    Peer connected_, idle_, stale_;
    std::unique_ptr<ResMgrDaemon> daemon_;
    std::vector<string> (*saved_admins_)() = nullptr;
};

// The table also fixes the order of the checks. A user unknown to the host is refused as such,
// then a user who is no administrator, and the id is looked at last: user nobody with an unknown
// id gets NotAdministrator, while root with the same id gets NotRegistered.
TEST_F(Registration, EachSenderAndOperationGetsItsAnswerAndOnlyAStoredChangeReachesTheSchedds) {
    struct passwd* nobody = getpwnam("nobody");
    // The refusal of a valid user who is no administrator needs an account that exists on the
    // host, so without this one the test is skipped.
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    const uid_t other_uid = nobody->pw_uid;
    const auto REG = RmRegistrationParms::REGISTER, UNREG = RmRegistrationParms::UNREGISTER;
    const std::string uid_text = std::to_string(other_uid);
    const struct {
        const char* what;
        const char* name;
        uid_t uid;
        RmRegistrationParms::registration_op op;
        const char* id;
        int ack;
        std::string line;
        int action;  // of the 210 the connected schedd gets; 0: none
        std::vector<std::string> file_after;
    } cases[] = {
        {"administrator registers", "root", 0, REG, "sched-a", Reg::Done,
         "Registering scheduler id=sched-a, hostname=sched.example, port=7100, registration_time=", 1,
         {"known", "sched-a"}},
        {"administrator unregisters a known id", "root", 0, UNREG, "known", Reg::Done, "", 2, {}},
        {"administrator unregisters an unknown id", "root", 0, UNREG, "unknown", Reg::NotRegistered,
         std::string(Fn) + " Request to unregister scheduler failed. Scheduler ID \"unknown\" is not registered.\n", 0,
         {"known"}},
        {"other user registers", "nobody", other_uid, REG, "sched-a", Reg::NotAdministrator,
         std::string(Fn) + " User nobody(" + uid_text + ") is not a Quarvel administrator.\n", 0, {"known"}},
        {"other user unregisters a known id", "nobody", other_uid, UNREG, "known", Reg::NotAdministrator,
         std::string(Fn) + " User nobody(" + uid_text + ") is not a Quarvel administrator.\n", 0, {"known"}},
        {"other user unregisters an unknown id", "nobody", other_uid, UNREG, "unknown", Reg::NotAdministrator,
         std::string(Fn) + " User nobody(" + uid_text + ") is not a Quarvel administrator.\n", 0, {"known"}},
        {"invalid user registers", NoSuchUser, NoSuchUid, REG, "sched-a", Reg::NotValidOnHost,
         std::string(Fn) + " User qv-no-such-user(54321) is not valid on this host.\n", 0, {"known"}},
        {"invalid user unregisters a known id", NoSuchUser, NoSuchUid, UNREG, "known", Reg::NotValidOnHost,
         std::string(Fn) + " User qv-no-such-user(54321) is not valid on this host.\n", 0, {"known"}},
        {"invalid user unregisters an unknown id", NoSuchUser, NoSuchUid, UNREG, "unknown", Reg::NotValidOnHost,
         std::string(Fn) + " User qv-no-such-user(54321) is not valid on this host.\n", 0, {"known"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the file holding one registration.
        {
            SchedulerRegistration* known = registration("known", "k.example", 7000, 5);
            known->get_ref("test");
            WRITE_LOCK(regs().lock(), "scheduler_registrations");
            // The emptied list is written to the file before "known" is stored. Otherwise sched-a
            // from the first case would stay, and the second case would end with sched-a in the
            // file instead of an empty list.
            regs().destroySchedulerRegistrations();
            ASSERT_EQ(regs().openFile(), 1);
            ASSERT_EQ(regs().doSaveSchedulerRegistrations(regs().registrations()), 1);
            regs().closeFile();
            ASSERT_EQ(regs().storeSchedulerRegistration(known), rmdSchedulerRegistrationManager::Stored);
            RELEASE_LOCK(regs().lock(), "scheduler_registrations");
            known->rel_ref("test");
        }
        // Taken after the preparation, so that the difference to the later count is due to this
        // request.
        const Told before = told();
        LogCapture log(D_ALWAYS | D_FULLDEBUG | D_COMMAND);
        EXPECT_EQ(registerRequest(user(c.name, c.uid), c.name, c.uid, c.op, c.id), c.ack);
        const std::string text = log.text();
        EXPECT_TRUE(has(text, "Got register for events command\n"));
        EXPECT_TRUE(has(text, "@@@ RmRegistrationCmd\n"));
        if (!c.line.empty()) {
            EXPECT_TRUE(has(text, c.line)) << text;
        }
        // The event is expected for a registration that was stored. An unregistration that
        // succeeds does not send it.
        EXPECT_EQ(has(text, std::string(Fn) + " Send QVR_ALL_MACHINES_EVENT.\n"), c.ack == Reg::Done && c.op == REG);
        EXPECT_EQ(idsInFile(), c.file_after);
        // The daemon's memory has to agree with the file, also after a refused request.
        EXPECT_EQ(regs().names(), c.file_after);

        const Told after = told();
        EXPECT_EQ(after.idle, before.idle);
        EXPECT_EQ(after.stale, before.stale);
        EXPECT_EQ(after.connected, before.connected + (c.action != 0 ? 1 : 0));
        if (c.action == 0) continue;
        std::vector<Received> got = connected_.received();
        const Received* last = nullptr;
        // The peer keeps the messages of the earlier cases too, so the last 210 is the one this
        // case caused.
        for (const Received& r : got)
            if (r.command == SchedulerRegistrationCmd) last = &r;
        ASSERT_NE(last, nullptr);
        ContextList<SchedulerRegistration> list;
        list.notOwner();
        list.donotLocate();
        BodyReader b = last->reader();
        // The list comes first in the body and the action after it, so the list has to be decoded
        // before readInt().
        ASSERT_TRUE(b.read([&](QvStream& s) { return list.decodeFastPath(s) != 0; }));
        ContextList<SchedulerRegistration>::cursor_t cur = nullptr;
        SchedulerRegistration* r = list.next(cur);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->scheduler_id.c_str(), c.id);
        // The message carries the changed registration alone. After the first case the file holds
        // known and sched-a, but the list has one entry, sched-a.
        EXPECT_EQ(list.next(cur), nullptr);
        EXPECT_EQ(b.readInt(), c.action);
    }
}

TEST_F(Registration, ASuccessfulRegistrationQueuesTheAllMachinesEvent) {
    // The capture starts before the request, because the event is queued while the transaction
    // runs.
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    EXPECT_EQ(registerRequest(user("root", 0), "root", 0, RmRegistrationParms::REGISTER, "sched-m"), Reg::Done);
    // The all-machines event goes to the new registration.
    EXPECT_TRUE(has(log.text(), "Queue event type 11 for scheduler \"sched-m\".\n")) << log.text();
}

// While another holder has the registrations file locked, a change is given up after a number of
// attempts. Memory, file and schedds must then be as before, for a registration as well as for an
// unregistration.
TEST_F(Registration, AChangeThatCannotBeStoredIsRefusedAndNoScheddIsTold) {
    {
        WRITE_LOCK(regs().lock(), "scheduler_registrations");
        ASSERT_EQ(regs().storeSchedulerRegistration(registration("known", "k", 1)),
                  rmdSchedulerRegistrationManager::Stored);
        RELEASE_LOCK(regs().lock(), "scheduler_registrations");
    }
    const std::string path = spool_.file("scheduler_registrations");
    const struct {
        const char* what;
        RmRegistrationParms::registration_op op;
        const char* id;
    } cases[] = {
        {"register", RmRegistrationParms::REGISTER, "sched-l"},
        {"unregister", RmRegistrationParms::UNREGISTER, "known"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Told before = told();
        // Without this the second case would find the pauses of both, ten instead of five.
        pauses_.clear();
        {
            // The holder lives in this block only. The lock is gone again when idsInFile() loads
            // the file below.
            rmtest::LockHolder holder(path);
            ASSERT_TRUE(holder.locked());
            LogCapture log(D_ALWAYS | D_FULLDEBUG);
            EXPECT_EQ(registerRequest(user("root", 0), "root", 0, c.op, c.id), Reg::NotStoredAck);
            EXPECT_FALSE(has(log.text(), "Send QVR_ALL_MACHINES_EVENT")) << log.text();
        }
        // Five pauses of 1000 ms were asked for before the transaction answered that the change
        // was not stored. The fixture's callback recorded them, so the test did not spend the five
        // seconds.
        EXPECT_EQ(pauses_, std::vector<int>(5, 1000));
        // The list in memory has neither gained sched-l nor lost known, so a change that did not
        // reach the file is not kept in memory either.
        EXPECT_EQ(regs().names(), std::vector<std::string>{"known"});
        EXPECT_EQ(idsInFile(), std::vector<std::string>{"known"});
        EXPECT_EQ(told().connected, before.connected);
    }
}

// In each case the request names root with uid 0 and the established peer varies. A user peer has
// to be the user it names. A daemon may name somebody else, but the parameters then have to carry
// a seal.
TEST_F(Registration, TheAnsweringUserIsTheAuthenticatedOne) {
    struct passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    const struct {
        const char* what;
        PeerIdentity who;
        bool seal;
        int ack;
    } cases[] = {
        // A user that names the administrator is not let in as one.
        {"user nobody naming root", user("nobody", nobody->pw_uid), false, Reg::NotReceived},
        {"unauthenticated peer", PeerIdentity(), false, Reg::NotReceived},
        {"daemon without a seal", PeerIdentity::daemon(), false, Reg::NotReceived},
        {"daemon forwarding for root with a seal", PeerIdentity::daemon(), true, Reg::Done},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(registerRequest(c.who, "root", 0, RmRegistrationParms::REGISTER, "sched-u", c.seal), c.ack);
        // The accepted case has to stay last: the file is not emptied between the cases, so a
        // refused one after it would find one id instead of none.
        EXPECT_EQ(idsInFile().size(), c.ack == Reg::Done ? 1u : 0u);
    }
}

// The two cases break off at different points. In the first the record holds something other than
// parameters; in the second it ends after valid parameters, where the registration should begin.
// Both are answered NotReceived, and the log line tells them apart.
TEST_F(Registration, ARequestThatCannotBeReadIsAnsweredAsAFailure) {
    const struct {
        const char* what;
        bool parms;  // the parameters are sent; the registration never is
        const char* line;
    } cases[] = {
        {"no parameters", false, "Could not receive registration parms, errno="},
        {"no registration", true, "Could not receive registration data, errno="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Exchange x(user("root", 0), RmRegisterCmd);
        if (c.parms) {
            auto* p = new RmRegistrationParms();
            p->get_ref("test");
            p->setName(string("root"));
            p->setUid(0);
            Element* e = p;
            ASSERT_TRUE(x.peer->route(e));
            p->rel_ref("test");
        } else {
            // A bare integer takes the place of the parameters, so the record is not empty but
            // does not decode as them.
            int junk = 7;
            ASSERT_TRUE(x.peer->route(junk));
        }
        // Closing the record lets the transaction run into its end at once instead of waiting for
        // more data.
        ASSERT_TRUE(x.peer->endofrecord(TRUE));
        x.rm->decode();
        LogCapture log(D_ALWAYS | D_FULLDEBUG);
        CommandDriver<Reg>::run(*x.rm, nullptr, nullptr);
        EXPECT_EQ(x.ack(), Reg::NotReceived);
        EXPECT_TRUE(has(log.text(), c.line)) << log.text();
        EXPECT_EQ(regs().count(), 0);
    }
}

// A report counts when the id is known, the queue is still enabled and the report's time is not
// before the stored registration time. With the stored time When, reports of When and When + 5
// disable the queue and start the event, while When - 1 is taken as old and changes nothing. An
// already disabled queue starts no second event.
TEST_F(Registration, ADisabledQueueReportReestablishesContactOnce) {
    constexpr time_t When = 1700000000;
    struct passwd* nobody = getpwnam("nobody");
    // The number is needed for the identity alone, so a host without this account gets a fixed uid
    // and the test still runs.
    const uid_t other_uid = nobody != nullptr ? nobody->pw_uid : 65534;
    const std::string up = "EventQueueDisabledInboundTransaction::do_command(): Starting ResourceMananagerUpRmEvent "
                           "to re-establish contact.\n";
    const std::string disabled =
        "EventQueueDisabledInboundTransaction::do_command(): Event queue for scheduler s1 on s1.example has been "
        "disabled.\n";
    const std::string unknown =
        "ERROR: EventQueueDisabledInboundTransaction::do_command(): Scheduler registration \"zz\" is not found in "
        "RMD. Possibly, RMD spool is not on NFS.\n";
    const struct {
        const char* what;
        PeerIdentity who;
        const char* id;
        time_t when;
        int enabled_before;
        std::string line;
        int enabled_after;
        bool queued;
    } cases[] = {
        {"daemon, same time, enabled", PeerIdentity::daemon(), "s1", When, 1, disabled, 0, true},
        {"administrator, newer, enabled", user("root", 0), "s1", When + 5, 1, up, 0, true},
        {"older report", PeerIdentity::daemon(), "s1", When - 1, 1, "", 1, false},
        {"already disabled", PeerIdentity::daemon(), "s1", When, 0, "", 0, false},
        {"unknown id", PeerIdentity::daemon(), "zz", When, 1, unknown, 1, false},
        {"unknown empty id", PeerIdentity::daemon(), "", When, 1, "", 1, false},
        {"other user", user("nobody", other_uid), "s1", When, 1, "neither a daemon nor a Quarvel administrator", 1,
         false},
    };
    SchedulerRegistration* stored = registration("s1", "s1.example", 7200, When);
    // The qualified name calls the base class's function, whatever the daemon's manager overrides.
    // The test keeps the pointer and reads the state of this very object after each report.
    regs().SchedulerRegistrationManager::addSchedulerRegistration(stored);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier rows leave the queue disabled, so the starting state is set for each row.
        stored->queue_enabled = c.enabled_before;
        Exchange x(c.who, EventQueueDisabledCmd);
        SchedulerRegistration* r = registration(c.id, "s1.example", 7200, c.when);
        r->get_ref("test");
        ASSERT_TRUE(r->routeFastPath(*x.peer));
        r->rel_ref("test");
        ASSERT_TRUE(x.peer->endofrecord(TRUE));
        x.rm->decode();
        LogCapture log(D_ALWAYS | D_FULLDEBUG | D_COMMAND);
        CommandDriver<EventQueueDisabledInboundTransaction>::run(*x.rm, nullptr, nullptr);
        const std::string text = log.text();
        EXPECT_TRUE(has(text, "@@@ EventQueueDisabledInboundTransaction transaction received from \n"));
        if (!c.line.empty()) {
            EXPECT_TRUE(has(text, c.line)) << text;
        }
        EXPECT_EQ(has(text, up), c.queued);
        EXPECT_EQ(has(text, "Queue event type 6 for scheduler \"s1\".\n"), c.queued) << text;
        EXPECT_EQ(stored->queue_enabled, c.enabled_after);
        // The message about a missing registration belongs to the id zz. An empty id is not found
        // either, but this line is not logged for it.
        EXPECT_EQ(has(text, "not found in RMD"), std::string(c.id) == "zz");
    }
}

TEST_F(Registration, JobEligibleSetsTheStepsEligibility) {
    auto* job = new Job();
    // The test's own reference keeps the job valid after deleteJob() has taken it out of the
    // trees, until rel_ref() at the end.
    job->get_ref("test");
    job->id("je-a");
    auto* step = new ResMgrStep();
    step->id("je-a.0");
    job->addStep(step);
    ASSERT_EQ(daemon_->addJob(job), 0);
    const struct {
        const char* what;
        const char* id;
        int eligible;
        time_t after;
        const char* line;
    } cases[] = {
        {"known step", "je-a.0", 1700000100, 1700000100,
         "JOB ELIGIBILITY: Step je-a.0 new eligibility time 1700000100.\n"},
        {"unknown step", "je-b.0", 1700000200, 1700000100, "Step je-b.0 not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Exchange x(PeerIdentity::daemon(), JobEligibleCmd);
        string id(c.id);
        int eligible = c.eligible;
        // The step id goes first and the time second; the transaction reads them in this order
        // from one record.
        ASSERT_TRUE(x.peer->route(id));
        ASSERT_TRUE(x.peer->route(eligible));
        ASSERT_TRUE(x.peer->endofrecord(TRUE));
        x.rm->decode();
        LogCapture log(D_ALWAYS | D_FULLDEBUG | D_COMMAND);
        CommandDriver<JobEligibleInboundTransaction>::run(*x.rm, nullptr, nullptr);
        EXPECT_TRUE(has(log.text(), c.line)) << log.text();
        // The second row relies on the first. The known step already has 1700000100, and a notice
        // with 1700000200 for another step must leave it there.
        EXPECT_EQ(step->eligible(), c.after);
    }
    // A job whose steps are done leaves the trees.
    step->insertState(Step::STATE_COMPLETED);
    string job_id("je-a");
    daemon_->deleteJob(job_id);
    job->rel_ref("test");
}

}  // namespace

namespace {

constexpr const char* EventFn = "virtual void RmdEventInboundTransaction::do_command()";

// Builds a job that is in no tree yet, with one new step per given id. It takes no reference; the
// job is meant to be handed to an event or to the daemon.
Job* eventJob(const char* id, std::initializer_list<const char*> steps) {
    auto* j = new Job();
    j->id(id);
    for (const char* s : steps) {
        auto* st = new ResMgrStep();
        st->id(s);
        j->addStep(st);
    }
    return j;
}

// What one 203 came to: the answer (-100: none) and the log.
struct EventRun {
    int ack;
    std::string log;
};

// 203 as a scheduler or a schedd sends it: the bytes written by write.
template <class Write>
EventRun send203(const PeerIdentity& who, Write write) {
    Exchange x(who, RmApiEventCmd);
    // The writer gets the sender's stream and returns whether everything was written. This lets a
    // test send words that no event class would produce.
    EXPECT_TRUE(write(*x.peer));
    EXPECT_TRUE(x.peer->endofrecord(TRUE));
    x.rm->decode();
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    CommandDriver<RmdEventInboundTransaction>::run(*x.rm, nullptr, nullptr);
    // The transaction ended: what it answered is there, or nothing is.
    shutdown(x.rm->get_fd(), SHUT_WR);
    // Since the sending side has been shut down, ack() finds either the answer already in the
    // socket or the end of the stream, and then returns -100 without waiting for a time limit.
    // Braced initialisers run from left to right, so the log is read after the answer.
    return EventRun{x.ack(), log.text()};
}

EventRun sendEvent(const PeerIdentity& who, RmEvent& e) {
    return send203(who, [&](QvStream& s) { return e.send(s) != 0; });
}

}  // namespace

// The blocks build on one another and cannot be reordered: the job ev-a is added, one step's state
// is changed, the other step is replaced, the host is changed, ev-b joins, and in the end both
// jobs are finished and deleted.
TEST_F(Registration, ApiEventsReachTheirTreeOperations) {
    auto inJobs = [&](const char* id) {
        string key(id);
        Job* j = daemon_->jobpath.find(&key);
        // find() hands out a reference, which has to be given back even though only the presence
        // of the job matters here.
        if (j) j->rel_ref(nullptr);
        return j != nullptr;
    };
    auto step = [&](const char* id) {
        string key(id);
        Step* s = daemon_->global_steppath.find(&key);
        // The reference is given back before the pointer is returned. The pointer is good for
        // comparing or for reading at once, as long as the tree still holds the step.
        if (s) s->rel_ref(nullptr);
        return s;
    };
    const std::string received = std::string(EventFn) + ": received event ";

    {
        AddJobRmEvent add;
        add.job(eventJob("ev-a", {"ev-a.0", "ev-a.1"}));
        EventRun r = sendEvent(PeerIdentity::daemon(), add);
        EXPECT_EQ(r.ack, 0);
        EXPECT_TRUE(has(r.log, "Receiving RM API event\n"));
        EXPECT_TRUE(has(r.log, received + "QVR_JOB_ADD_EVENT\n")) << r.log;
        EXPECT_TRUE(inJobs("ev-a"));
        ASSERT_NE(step("ev-a.1"), nullptr);
    }
    {
        JobStateChangeRmEvent sc;
        sc.job_step_id = string("ev-a.0");
        // The event carries the API's state value; the step has to end up with the matching value
        // of the Step class.
        sc.job_step_state = QVR_STATE_RUNNING;
        EventRun r = sendEvent(PeerIdentity::daemon(), sc);
        EXPECT_EQ(r.ack, 0);
        ASSERT_NE(step("ev-a.0"), nullptr);
        EXPECT_EQ(step("ev-a.0")->state(), Step::STATE_RUNNING);
    }
    {
        // Kept for its address alone. After the update the step in the tree must be another
        // object, and the old one is not touched again.
        Step* before = step("ev-a.1");
        UpdateStepRmEvent upd;
        auto* st = new ResMgrStep();
        st->id("ev-a.1");
        upd.step(st);
        EventRun r = sendEvent(PeerIdentity::daemon(), upd);
        EXPECT_EQ(r.ack, 0);
        EXPECT_TRUE(has(r.log, received + "QVR_JOB_STEP_UPDATE_EVENT\n")) << r.log;
        ASSERT_NE(step("ev-a.1"), nullptr);
        EXPECT_NE(step("ev-a.1"), before);
    }
    {
        JobIdChangeRmEvent ch;
        // The old id carries a host after the '@', while the job is in the tree as plain ev-a. The
        // job has to be found all the same, and afterwards it names new.example as its schedd
        // host.
        ch.old_job_id = string("ev-a@old.example");
        ch.new_job_id = string("ev-a");
        ch.schedd_host = string("new.example");
        EventRun r = sendEvent(PeerIdentity::daemon(), ch);
        EXPECT_EQ(r.ack, 0);
        string key("ev-a");
        Job* j = daemon_->jobpath.find(&key);
        ASSERT_NE(j, nullptr);
        EXPECT_EQ(j->scheddHost(), "new.example");
        j->rel_ref(nullptr);
    }
    {
        // An empty list changes nothing; a full one puts its jobs in.
        AllJobsRmEvent none;
        EXPECT_EQ(sendEvent(PeerIdentity::daemon(), none).ack, 0);
        EXPECT_TRUE(inJobs("ev-a"));
        AllJobsRmEvent all;
        all.addJob(eventJob("ev-b", {"ev-b.0"}));
        EXPECT_EQ(sendEvent(PeerIdentity::daemon(), all).ack, 0);
        // The list adds to the tree and does not replace it: ev-a is not in this list and stays.
        EXPECT_TRUE(inJobs("ev-a"));
        EXPECT_TRUE(inJobs("ev-b"));
        EXPECT_NE(step("ev-b.0"), nullptr);
    }
    {
        MachineUpdateRmEvent update;
        EventRun r = sendEvent(PeerIdentity::daemon(), update);
        EXPECT_EQ(r.ack, 0);
        EXPECT_TRUE(has(r.log, received + "QVR_MACHINE_UPDATE_EVENT\n")) << r.log;
        EXPECT_TRUE(inJobs("ev-a"));
    }
    {
        // The steps end; the id is cut at '@'; an administrator may send it
        // as well.
        for (const char* id : {"ev-a.0", "ev-a.1"}) {
            // Both steps have to end before the deletion, because one unfinished step is enough to
            // keep the job.
            JobStateChangeRmEvent done;
            done.job_step_id = string(id);
            done.job_step_state = QVR_STATE_COMPLETED;
            EXPECT_EQ(sendEvent(PeerIdentity::daemon(), done).ack, 0);
        }
        DeleteJobRmEvent del;
        del.jobId(string("ev-a@h.example"));
        EventRun r = sendEvent(user("root", 0), del);
        EXPECT_EQ(r.ack, 0);
        EXPECT_FALSE(inJobs("ev-a"));
        // The steps leave the step tree together with their job.
        EXPECT_EQ(step("ev-a.0"), nullptr);
        EXPECT_TRUE(inJobs("ev-b"));
        // A job whose step is still idle stays.
        DeleteJobRmEvent keep;
        keep.jobId(string("ev-b@h.example"));
        r = sendEvent(PeerIdentity::daemon(), keep);
        // The answer is 0 although the job stays. It confirms that the event was received, not
        // that the deletion took place.
        EXPECT_EQ(r.ack, 0);
        EXPECT_TRUE(has(r.log, "Job ev-b not deleted because step ev-b.0")) << r.log;
        EXPECT_TRUE(inJobs("ev-b"));
        // Once its step ends, it leaves the trees too.
        JobStateChangeRmEvent done;
        done.job_step_id = string("ev-b.0");
        done.job_step_state = QVR_STATE_COMPLETED;
        EXPECT_EQ(sendEvent(PeerIdentity::daemon(), done).ack, 0);
        // This is the same deletion as before; the state of the step alone makes the difference.
        EXPECT_EQ(sendEvent(PeerIdentity::daemon(), keep).ack, 0);
        EXPECT_FALSE(inJobs("ev-b"));
    }
}

// In contrast to the events above, which are answered 0, nothing is answered here and the sender
// is left with -100. The cases cover types that cannot be decoded, a missing type and a sender who
// is not allowed; the log line tells at which point the transaction stopped.
TEST_F(Registration, ApiEventsNotDecodableOrFromOthersChangeNothing) {
    const struct {
        const char* what;
        PeerIdentity who;
        // The words are written as they stand, without an event class. An empty list gives a
        // record without any content, so already the type cannot be read.
        std::vector<int> words;  // the request's ints
        const char* line;
    } cases[] = {
        {"a type the factory does not make", PeerIdentity::daemon(), {99991, 0, 0}, "unable to receive event data"},
        {"a type that is no event", PeerIdentity::daemon(), {QV_SchedulerRegistrationType, 0, 0},
         "unable to receive event data"},
        {"an event type not its class's", PeerIdentity::daemon(), {QV_ResourceManagerDeleteJobEventType, 0, 0, 0},
         "unable to receive event data"},
        {"no type at all", PeerIdentity::daemon(), {}, "unable to receive event type"},
        {"a user not in the administrator list", user("nobody", 65534), {QV_ResourceManagerDeleteJobEventType, 1, 0, 0},
         "neither a daemon nor a Quarvel administrator"},
    };
    auto* job = eventJob("ev-c", {"ev-c.0"});
    // This reference lets the test go on using job itself, also after the daemon has let it go at
    // the end.
    job->get_ref("test");
    ASSERT_EQ(daemon_->addJob(job), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EventRun r = send203(c.who, [&](QvStream& s) {
            for (int w : c.words) {
                // route() takes its argument by reference, so the constant word is copied into a
                // variable.
                int v = w;
                if (!s.route(v)) return false;
            }
            return true;
        });
        EXPECT_EQ(r.ack, -100);
        EXPECT_TRUE(has(r.log, c.line)) << r.log;
        // The event is logged as received after it was decoded and its sender accepted, so this
        // line must be missing in all the cases.
        EXPECT_FALSE(has(r.log, ": received event ")) << r.log;
        string key("ev-c");
        Job* j = daemon_->jobpath.find(&key);
        EXPECT_NE(j, nullptr);
        if (j) j->rel_ref(nullptr);
    }
    // A deletion of ev-c from the user that may not send one: still there.
    DeleteJobRmEvent del;
    del.jobId(string("ev-c"));
    // This deletion is complete and names a job that exists, so the sender is the one reason left
    // for refusing it.
    EXPECT_EQ(sendEvent(user("nobody", 65534), del).ack, -100);
    string key("ev-c");
    Job* j = daemon_->jobpath.find(&key);
    EXPECT_NE(j, nullptr);
    if (j) j->rel_ref(nullptr);
    // The job leaves the trees at the end, as a finished job does.
    JobStep::cursor_t link = nullptr;
    for (Step* s = job->getFirstJobStep(link); s != nullptr; s = job->getNextJobStep(link))
        s->state(Step::STATE_COMPLETED);
    // The result 0 means that the job left the trees, which needs the steps to have been completed
    // just before.
    EXPECT_EQ(daemon_->deleteJob(key), 0);
    job->rel_ref("test");
}
