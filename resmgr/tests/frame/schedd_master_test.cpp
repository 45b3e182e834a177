// The schedd's shutdown notice (24) and spool-move check (156), and the
// master's list of active schedds (14) and central manager notice (67), from
// peers on loopback to the in-process resource manager, through their wire
// forms. An unanswered transaction is known to be done when a later request
// on the same connection is answered.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FrameKit.h"
#include "config/QvCluster.h"
#include "config/QvConfig.h"
#include "config/QvConfigReadLock.h"
#include "config/QvConfigReader.h"
#include "config/QvMachine.h"
#include "config/tests/ConfigFiles.h"
#include "fwork/AllCommands.h"
#include "fwork/InetListenInfo.h"
#include "fwork/MachineQueue.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/RASModule.h"
#include "fwork/RouteDaemon.h"
#include "job/Job.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/SendEnergyAwareInfoOutboundTransaction.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Peer.h"
#include "standins/peer/PeerConnection.h"
#include "thread/tests/LogCapture.h"
#include "util/testing/TestPort.h"

namespace {

using framekit::endingInteger;
using framekit::query;
// Short alias that lets the case table below write the record's flag constants as R::ACTIVE and so
// on.
typedef ResMgrMachine R;

constexpr const char* ScheddAddress = "127.0.0.61";
constexpr const char* ScheddHost = "rmsm61";
constexpr const char* MasterAddress = "127.0.0.62";

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Runs a listening daemon inside the test process for each test. Peers reach it over TCP, while
// the test reads and sets the same machine records directly through machine().
class ScheddMaster : public testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes running at the same time from sharing a
        // hosts file.
        hosts_ = std::filesystem::temp_directory_path() / ("qv-rmsm-hosts-" + std::to_string(getpid()));
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before the daemon exists to look up a name.
        std::ofstream(hosts_) << ScheddAddress << " " << ScheddHost << "\n"
                              << MasterAddress << " rmsm62\n127.0.0.64 rmcm64\n127.0.0.65 rmcm65\n";
        setenv("QV_HOSTS_FILE", hosts_.c_str(), 1);
        d_ = std::make_unique<ResMgrDaemon>();
        d_->registerCommands();
        auto* li = new InetListenInfo(0, "schedd and master test");
        ASSERT_EQ(d_->startListener(li), 0);
        // The listener was made with port 0, so the port that peers must connect to is known only
        // once startListener has succeeded.
        port_ = li->port();
    }
    void TearDown() override {
        // The daemon goes first, while the hosts file and the variable naming it are still in
        // place.
        d_.reset();
        unsetenv("QV_HOSTS_FILE");
        std::filesystem::remove(hosts_);
    }

    std::unique_ptr<PeerConnection> connect(const char* from) {
        return PeerConnection::tcp("127.0.0.1", port_, from, 20);
    }
    // The next request on the connection is answered: what came before it
    // has run.
    static bool done(PeerConnection& c) { return c.send(query()) && endingInteger(c) == 2; }
    // The tests call this for names used for the first time and get a record back, so it must not
    // be used to ask whether a host is known; find_machine does that. The cast gives null if the
    // record is of another class.
    static R* machine(const char* name) { return dynamic_cast<R*>(QvMachine::get_machine(name)); }

    std::filesystem::path hosts_;
    std::unique_ptr<ResMgrDaemon> d_;
    int port_ = 0;
};

// Each row sets the flags, sends one notice and checks what is left. From C | U | S the result is
// A | S: the connected and schedd bits go, the active bit is set and the startd bit is kept. The
// connected bit goes even when the schedd was not up, as C | S also ends as A | S, but then
// nothing is reported as down.
TEST_F(ScheddMaster, AShutdownNoticeMarksOnlyAScheddThatIsUpDown) {
    constexpr uint32_t A = R::ACTIVE, C = R::CONNECTED, U = R::SCHEDD_UP, S = R::STARTD_UP;
    // A time far in the past, so that a stamp at or after the start of the case can only come from
    // the notice.
    constexpr int Stamp = 12345;
    const struct {
        const char* what;
        uint32_t flags;
        bool ras;
        uint32_t flags_after;
        bool marked_down;  // its line, its event, its state and (with RAS) QV001000
    } cases[] = {
        {"up, RAS on", C | U | S, true, A | S, true},
        {"up, RAS off", C | U, false, A, true},
        {"not up", C | S, true, A | S, false},
        {"neither up nor connected", 0, true, A, false},
    };
    // This is the record the daemon finds for a peer at ScheddAddress, so one pointer serves all
    // the rows.
    R* m = machine(ScheddHost);
    ASSERT_NE(m, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The directory is removed at the end of each row, so a QV001000 written for one row
        // cannot be found when the next row reads its file.
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("qv-rmsm-ras-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        const std::string ras_path = (dir / "RM.RAS").string();
        // Declared outside the branch so that the test's reference lasts until the transaction has
        // run. It stays empty in the row without RAS.
        std::shared_ptr<RASModule> ras;
        if (c.ras) {
            ras = std::make_shared<RASModule>(ras_path.c_str(), 10, 1000, "/usr/bin/qvrasmrg", "python", "w");
            ras->setEnable(true);
            RASModule::setDefRASModule(ras);
        }
        // The daemon's threads use the same record, so the starting values are set together under
        // its lock.
        m->objectLock().p();
        m->status_flags = c.flags;
        // Any state other than scheddDown would do here; it lets an untouched state be told from
        // one the notice has set.
        m->set_schedd_state(scheddDrained);
        m->set_time_stamp(Stamp);
        m->objectLock().v();
        LogCapture log(D_ALWAYS | D_FULLDEBUG | D_COMMAND);
        // Taken before the connection is made. The clock counts whole seconds, so the stamp may
        // equal this value and is compared with "at or after".
        const int before = static_cast<int>(time(nullptr));
        auto conn = connect(ScheddAddress);
        ASSERT_TRUE(conn);
        // The notice has no body: the sending machine is known from the connection.
        ASSERT_TRUE(conn->send(Outgoing(ScheddShutdownCmd).from(QV_XactSchedd).to(QV_XactResd)));
        ASSERT_TRUE(done(*conn)) << "the 24 is not answered";
        conn->endOfTransmission();

        const std::string text = log.take();
        EXPECT_TRUE(has(text, "@@@ ScheddShutdown machine rmsm61\n")) << text;
        // Flags, stamp and state are read after done() has shown that the transaction is over.
        EXPECT_EQ(m->status_flags, c.flags_after);
        EXPECT_GE(m->get_time_stamp(), before);
        EXPECT_EQ(has(text, "Schedd on machine rmsm61 is down\n"), c.marked_down) << text;
        EXPECT_EQ(has(text, "Send QVR_JOB_MGR_DOWN_EVENT to all registered processes.\n"), c.marked_down);
        EXPECT_EQ(m->get_schedd_state(), c.marked_down ? scheddDown : scheddDrained);
        if (c.ras) {
            // The default is withdrawn before the test drops its own reference, and the file is
            // read after both, when no later event can reach the module.
            RASModule::setDefRASModule(nullptr);
            ras.reset();
            std::ifstream file(ras_path);
            std::stringstream got;
            got << file.rdbuf();
            // Comparing two truth values checks both directions: the entry must be there when the
            // schedd was marked down and absent when it was not.
            EXPECT_EQ(has(got.str(), "QV001000"), c.marked_down) << got.str();
            EXPECT_EQ(has(got.str(), "Quarv_schedd on machine rmsm61 is down."), c.marked_down) << got.str();
        }
        std::filesystem::remove_all(dir);
    }
}

// The rows together fix the order: former schedd not fenced (4), new host unknown (3), new host
// fenced (5), job unknown (2), otherwise 1. Rows with two faults show which check comes first, so
// a change of order in the daemon shows up as a different ack.
TEST_F(ScheddMaster, AMoveSpoolCheckIsAnsweredInTheOrderOfItsChecks) {
    // Fenced and open schedds; the unknown ones have no record.
    machine("rmsm-fenced")->set_schedd_fenced(1);
    machine("rmsm-fenced2")->set_schedd_fenced(1);
    machine("rmsm-open")->set_schedd_fenced(0);
    // These two names are never passed to machine(), which would give them a record and spoil the
    // rows that need unknown hosts.
    const char* unknown = "rmsm-nobody";
    const char* unknown2 = "rmsm-nowhere";
    auto* job = new Job;
    job->id("rmsm-open.7");
    // The key is kept as a separate string because the same value is needed again to take the job
    // out at the end.
    const string key = job->id();
    // The caller holds the path's lock around do_enqueue, and again around do_dequeue below, as
    // daemon threads search the same jobs.
    d_->jobpath.lock.p();
    ASSERT_EQ(d_->jobpath.do_enqueue(job, &key), 1);
    d_->jobpath.lock.v();

    const struct {
        const char* what;
        const char* job;
        const char* former;
        const char* target;
        int ack;
        // Null for ack 1, where no line beyond those common to all rows is expected.
        const char* line;  // a line of the answer's own
    } cases[] = {
        {"job known", "rmsm-open.7", "rmsm-fenced", "rmsm-open", 1, nullptr},
        {"job unknown", "rmsm-open.8", "rmsm-fenced", "rmsm-open", 2,
         "(MOVE_SPOOL_JOBS): Couldn't find job rmsm-open.8. Sending ack = 2.\n"},
        {"new host unknown", "rmsm-open.7", "rmsm-fenced", unknown, 3,
         "(MOVE_SPOOL_JOBS): Couldn't find machine object for rmsm-nobody, sending ack = 3.\n"},
        {"former not fenced", "rmsm-open.7", "rmsm-open", "rmsm-fenced2", 4,
         ": Schedd rmsm-open is not currently fenced.\n"},
        {"new fenced", "rmsm-open.7", "rmsm-fenced", "rmsm-fenced2", 5, ": Schedd rmsm-fenced2 is currently fenced.\n"},
        // The former schedd is checked before the new host is looked at.
        {"former not fenced, new unknown", "rmsm-open.7", "rmsm-open", unknown, 4, ": Sending ack 4.\n"},
        // The new host is checked before the job.
        {"new fenced, job unknown", "rmsm-open.8", "rmsm-fenced", "rmsm-fenced2", 5, ": Sending ack 5.\n"},
        // An unknown former schedd is no obstacle: the job decides.
        {"former unknown, job known", "rmsm-open.7", unknown2, "rmsm-open", 1, nullptr},
        {"former unknown, job unknown", "rmsm-open.9", unknown2, "rmsm-open", 2,
         "(MOVE_SPOOL_JOBS): Couldn't find job rmsm-open.9. Sending ack = 2.\n"},
        {"former unknown, new unknown", "rmsm-open.7", unknown2, unknown, 3, ", sending ack = 3.\n"},
    };
    // One connection serves all the rows: a refusal with ack 2 to 5 is still a completed
    // transaction and leaves the connection open, unlike a message with a missing field.
    auto conn = connect(ScheddAddress);
    ASSERT_TRUE(conn);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each row keeps a line of an earlier row from satisfying, or breaking,
        // a check in this one.
        LogCapture log(D_ALWAYS | D_TREES | D_COMMAND);
        // The order on the wire matters, as all three fields are plain strings: job, former
        // schedd, new schedd.
        ASSERT_TRUE(conn->send(Outgoing(MoveSpoolJobsCmd)
                                   .from(QV_XactSchedd)
                                   .to(QV_XactResd)
                                   .putString(c.job)
                                   .putString(c.former)
                                   .putString(c.target)));
        // The ack is compared as an optional, so a connection that closes without an answer fails
        // here instead of passing for some number.
        EXPECT_EQ(conn->readAck(), std::optional<int>(c.ack));
        const std::string text = log.take();
        EXPECT_TRUE(has(text, "MOVE_SPOOL: Receiving movespool from schedd on rmsm61.\n")) << text;
        EXPECT_TRUE(has(text, "@@@ MoveSpoolJobsCmd machine rmsm61\n")) << text;
        if (c.line) {
            EXPECT_TRUE(has(text, c.line)) << text;
        }
        // Only the failed check speaks.
        EXPECT_EQ(has(text, "Couldn't find job"), c.ack == 2) << text;
        // The line for ack 5 says "is currently fenced", which does not contain "not currently
        // fenced", so this text belongs to ack 4 alone.
        EXPECT_EQ(has(text, "not currently fenced"), c.ack == 4) << text;
        EXPECT_EQ(has(text, "Couldn't find machine object"), c.ack == 3) << text;
    }
    // An ack can arrive before the transaction behind it has let go of its references. The answer
    // to a later request shows that the last check has finished, so the counts below are settled.
    ASSERT_TRUE(done(*conn));
    conn->endOfTransmission();
    // The lookups took no record of a host nobody knew, and every reference
    // they took was given back.
    for (const char* name : {unknown, unknown2}) EXPECT_EQ(QvMachine::find_machine(name), nullptr) << name;
    EXPECT_EQ(job->display_ref(), 1);
    d_->jobpath.lock.p();
    EXPECT_EQ(d_->jobpath.do_dequeue(&key), 1);
    d_->jobpath.lock.v();
}

// Each row sends one field more than the row before and stops short of the full three, so the
// daemon fails at the first field it cannot read and names that field in its log.
TEST_F(ScheddMaster, AMoveSpoolCheckWithAFieldMissingIsNotAnswered) {
    const struct {
        std::vector<std::string> fields;
        const char* line;
    } cases[] = {
        {{}, ": Error receiving job_id. \n"},
        {{"rmsm-open.7"}, ": Error receiving orig_schedd_host. \n"},
        {{"rmsm-open.7", "rmsm-fenced"}, ": Error receiving schedd_host. \n"},
    };
    // The hosts have records and the former schedd is fenced, so it is the missing field and not a
    // host check that ends the transaction.
    machine("rmsm-fenced")->set_schedd_fenced(1);
    machine("rmsm-open");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        LogCapture log(D_ALWAYS | D_TREES);
        // A new connection for each row, because the failure closes the one it came on.
        auto conn = connect(ScheddAddress);
        ASSERT_TRUE(conn);
        Outgoing o = Outgoing(MoveSpoolJobsCmd).from(QV_XactSchedd).to(QV_XactResd);
        for (const std::string& f : c.fields) o.putString(f);
        ASSERT_TRUE(conn->send(o));
        // No answer: the failed transaction ends the connection.
        EXPECT_TRUE(conn->waitClosed(20000));
        EXPECT_EQ(conn->readAck(), std::nullopt);
        const std::string text = log.take();
        EXPECT_TRUE(has(text, c.line)) << text;
        // Both spellings are needed: the daemon's lines write "Sending ack" in some places and
        // "sending ack" in others, and the search is case-sensitive.
        EXPECT_FALSE(has(text, "Sending ack")) << text;
        EXPECT_FALSE(has(text, "sending ack")) << text;
    }
}

// The names of a 14's answer up to its ending integer, which *ending gets.
std::vector<std::string> scheddNames(PeerConnection& c, int* ending) {
    // The value -100 stays in *ending if no record comes or decoding stops early, so a caller that
    // expects 2 fails instead of seeing the value of an earlier call.
    std::vector<std::string> names;
    *ending = -100;
    std::optional<BodyReader> r = c.readRecord();
    if (!r) return names;
    for (;;) {
        Element* e = nullptr;
        // The decoder makes the element and hands it back through e. A failed decode, or one that
        // yields no element, leaves the loop, so a cut-off answer cannot keep it running.
        if (!r->read([&](QvStream& s) { return Element::route_decode(s, e) != 0 && e != nullptr; })) break;
        // The element's type is what separates names from the end: strings are names, and the
        // first element of another type is taken as the ending integer. It is remembered here
        // because the element is discarded before the loop decides whether to stop.
        const bool text = e->type() == QV_StringType;
        if (text) {
            String v;
            // The text is copied into the vector, so it outlives both v and the element.
            names.push_back(e->to_string(v).data());
        } else {
            e->to_int(*ending);
        }
        Element::discard(e);
        if (!text) break;
    }
    EXPECT_TRUE(r->ok() && r->atEnd()) << "the ending integer ends the record";
    return names;
}

// Of the seven schedds made here three are listed. Each of the others differs in one point: state
// down, state draining, not running a schedd, or an old configuration count.
TEST_F(ScheddMaster, TheMasterGetsTheActivePublicScheddsInNameOrder) {
    auto conn = connect(MasterAddress);
    ASSERT_TRUE(conn);
    int ending = 0;
    {
        SCOPED_TRACE("no schedd active");
        // With nothing to list the answer is still a full record, holding just the ending integer.
        ASSERT_TRUE(conn->send(Outgoing(GetActiveScheddsCmd).from(QV_XactMaster).to(QV_XactResd)));
        EXPECT_EQ(scheddNames(*conn, &ending), std::vector<std::string>{});
        EXPECT_EQ(ending, 2);
    }
    // Returns the record so that a caller can change one more thing about it, as the stale one
    // does. No capture is needed because machine() is static.
    auto schedd = [](const char* name, ScheddState state, int runs_here = 1) {
        R* m = machine(name);
        m->set_schedd_runs_here(runs_here);
        m->set_schedd_state(state);
        return m;
    };
    // Made out of name order.
    schedd("rmsm-s3", scheddRunning);
    schedd("rmsm-s1", scheddRunning);
    schedd("rmsm-down", scheddDown);
    schedd("rmsm-draining", scheddDraining);
    schedd("rmsm-notschedd", scheddRunning, 0);
    // The count is one behind the global one, say 4 when the global count is 5, which marks a
    // record that the current configuration no longer includes. It is running like the listed
    // ones, so the count alone keeps it out.
    schedd("rmsm-stale", scheddRunning)->setConfigCount(QvConfig::global_config_count.load() - 1);
    schedd("rmsm-s2", scheddRunning);
    LogCapture log(D_COMMAND | D_LOCK);
    ASSERT_TRUE(conn->send(Outgoing(GetActiveScheddsCmd).from(QV_XactMaster).to(QV_XactResd)));
    EXPECT_EQ(scheddNames(*conn, &ending), (std::vector<std::string>{"rmsm-s1", "rmsm-s2", "rmsm-s3"}));
    EXPECT_EQ(ending, 2);
    const std::string text = log.take();
    EXPECT_TRUE(has(text, "@@@ GetActiveScheddsCmd\n")) << text;
    // Each name is taken under the machine's shared lock.
    EXPECT_TRUE(has(text, "GetActiveScheddsInboundTransaction::do_command(): Requesting shared lock for machine "
                          "rmsm-s2.\n"))
        << text;
    EXPECT_TRUE(has(text, "GetActiveScheddsInboundTransaction::do_command(): Released lock for machine rmsm-s2.\n"))
        << text;
    ASSERT_TRUE(done(*conn));
    conn->endOfTransmission();
}

// The central manager notice with a configuration whose central managers
// are rmcm64 (primary) and rmcm65 (alternate): peers play both on one port,
// and the daemon's collector and negotiator queues start at the primary.
class CentralManagerNotice : public ScheddMaster {
protected:
    void SetUp() override {
        // The base comes first because the configuration read below names rmcm64 and rmcm65, which
        // are resolved through the hosts file it writes.
        ScheddMaster::SetUp();
        files_.config("ADMIN_FILE = Quarv_admin\nCENTRAL_MANAGER_LIST = rmcm64 rmcm65\n");
        files_.admin("rmcm64: type = machine\nrmcm65: type = machine\n");
        QvConfigReader::install();
        // The reader leaves its result in the static QvConfig::this_cluster, which is what the
        // daemon and the tests use; cfg itself is gone when SetUp returns.
        QvConfig cfg;
        ASSERT_EQ(QvConfigReader::read(cfg), 1);
        ASSERT_NE(QvConfig::this_cluster, nullptr);
        // Each queue is given one port number for whichever host it is pointed at, so the same
        // port must be free on both addresses. A port free on the first may be taken on the
        // second, so each try starts again with a new pair of peers.
        for (int tries = 0; tries < 20 && cm_port_ <= 0; ++tries) {
            const int port = qvtest::freePortBelowEphemeral("127.0.0.64");
            primary_ = std::make_unique<Peer>();
            alternate_ = std::make_unique<Peer>();
            if (primary_->listenTcp("127.0.0.64", port) == port && alternate_->listenTcp("127.0.0.65", port) == port)
                cm_port_ = port;
        }
        ASSERT_GT(cm_port_, 0);
        for (const char* n : {"rmcm64", "rmcm65"}) Machine::get_machine(n)->setVersion(240);
        Machine* cm = Machine::get_machine("rmcm64");
        // Both queues use the port the peers listen on, so whatever the daemon sends to a central
        // manager arrives at one of them.
        d_->setCollectorQueue(new MachineStreamQueue("collector", cm_port_, AfInet, MachineQueue::QV_TOL), cm);
        d_->setNegotiatorQueue(new MachineStreamQueue("negotiator", cm_port_, AfInet, MachineQueue::QV_TOL), cm);
    }
    void TearDown() override {
        // SetUp can stop early at a failed assertion, so the daemon and the peers may not exist.
        // The queues are taken away before the peers stop, so that the daemon has none left
        // pointing at them.
        if (d_) {
            d_->setCollectorQueue(nullptr, nullptr);
            d_->setNegotiatorQueue(nullptr, nullptr);
        }
        if (primary_) primary_->stop();
        if (alternate_) alternate_->stop();
        QvConfigReader::reset();
        // The pointer is static and would otherwise carry this test's cluster into the next test.
        QvConfig::this_cluster = nullptr;
        ScheddMaster::TearDown();
    }

    ConfigFiles files_;
    std::unique_ptr<Peer> primary_, alternate_;
    int cm_port_ = 0;
};

// The rows depend on their order. The first moves the daemon to rmcm65, the next two must leave it
// there, and the last moves it back, so a moved row needs a new in_force value.
TEST_F(CentralManagerNotice, OnlyAListedCentralManagerIsTakenAndTheOneInForceGetsThe246) {
    enum Name { Alternate, Primary, Unlisted, Unreadable };
    const struct {
        const char* what;
        Name name;
        const char* in_force;  // after the notice
        const char* line;
    } cases[] = {
        {"the alternate", Alternate, "rmcm65", "CM_NOTIFY: Received new central manager rmcm65.\n"},
        {"a name that cannot be read", Unreadable, "rmcm65", "CM_NOTIFY: Can't receive CM name from master.\n"},
        {"a host that is no central manager", Unlisted, "rmcm65",
         "CM_NOTIFY: rmsm62 is not a central manager of this cluster; the central manager is not changed.\n"},
        {"back to the primary", Primary, "rmcm64", "CM_NOTIFY: Received new central manager rmcm64.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The peer that plays the expected central manager must get the 246; the other one's count
        // must not move during the row.
        Peer& to = std::string(c.in_force) == "rmcm64" ? *primary_ : *alternate_;
        Peer& other = &to == primary_.get() ? *alternate_ : *primary_;
        // A listed notice also has the machine data forwarded (228): only
        // the 246s are counted.
        auto energy = [](const Peer& p) {
            std::vector<Received> out;
            for (const Received& r : p.received())
                if (r.command == SendEnergyAwareInfoOutboundTransaction::Command) out.push_back(r);
            return out;
        };
        // The peers keep what they received in earlier rows, so counts are compared with a
        // starting value. The alternate goes from 0 to 2 in the first row, and the second row then
        // expects 3 and 4.
        const size_t to_before = energy(to).size(), other_before = energy(other).size();
        LogCapture log(D_ALWAYS | D_COMMAND | D_LOCK);
        auto conn = connect(MasterAddress);
        ASSERT_TRUE(conn);
        // For the unreadable row no string is added, so the daemon finds an empty body where the
        // name should be.
        Outgoing o = Outgoing(CMnotifyCmd).from(QV_XactMaster).to(QV_XactResd);
        if (c.name == Alternate) o.putString("rmcm65");
        if (c.name == Primary) o.putString("rmcm64");
        // The sender's own name, which the configuration does not list.
        if (c.name == Unlisted) o.putString("rmsm62");
        // A refused or unreadable notice leads to a 246 as well; it goes to the central manager
        // that was already in force.
        ASSERT_TRUE(conn->send(o));
        // The 246 of this notice reaches the central manager in force.
        ASSERT_TRUE(to.waitForCount(to_before + 1, SendEnergyAwareInfoOutboundTransaction::Command));
        // The connection is gone after the failed notice, so done() cannot be used in that row.
        if (c.name == Unreadable) {
            EXPECT_TRUE(conn->waitClosed(20000)) << "a failed notice ends the connection";
        } else {
            ASSERT_TRUE(done(*conn));
            conn->endOfTransmission();
        }
        EXPECT_EQ(d_->centralManagerName(), c.in_force);
        EXPECT_EQ(d_->negotiatorName(), c.in_force);
        const std::vector<Received> got = energy(to);
        // The count must be exact: one notice gives one 246, not one for each queue.
        ASSERT_EQ(got.size(), to_before + 1);
        // The low byte, F6, is 246 in decimal.
        EXPECT_EQ(got.back().route, 0xC30000F6u);
        EXPECT_EQ(energy(other).size(), other_before);
        // The negotiator's queue goes to the same host.
        ASSERT_TRUE(d_->queueNegotiator(new SendEnergyAwareInfoOutboundTransaction(QvConfig::this_cluster)));
        ASSERT_TRUE(to.waitForCount(to_before + 2, SendEnergyAwareInfoOutboundTransaction::Command));
        EXPECT_EQ(energy(other).size(), other_before);

        const std::string text = log.take();
        EXPECT_TRUE(has(text, c.line)) << text;
        const bool switched = c.name == Alternate || c.name == Primary;
        // This line appears once a name has been read, even for a host that is then refused.
        EXPECT_EQ(has(text, "@@@ CMnotifyResd cm "), c.name != Unreadable) << text;
        // The switch runs under the configuration lock held for writing.
        EXPECT_EQ(has(text, "CMnotifyCommand::do_command(): Got Configuration write lock"), c.name != Unreadable)
            << text;
        if (switched) {
            EXPECT_FALSE(has(text, "is not a central manager")) << text;
        }
    }
}

// The 246 asked for while a reread holds the configuration lock waits for
// the reread and carries the cluster it read: the cluster it replaced is let
// go by the reading, so a 246 built beside it would hold a freed object.
TEST_F(CentralManagerNotice, The246AskedForDuringARereadCarriesTheClusterItRead) {
    // Counts messages of every kind, as it is used below as an index into the full list.
    const size_t before = primary_->received().size();
    Semaphore& lock = QvConfigReadLock::processLock();
    LogCapture log(D_LOCK);
    // The test thread plays the reread. It must hold the lock before the asker starts, or the 246
    // could be built from the old cluster without any wait.
    CONFIG_WRITE_LOCK(lock);
    std::atomic<bool> queued{false};
    std::thread asker([&] {
        d_->forwardEnergyAwareInfo();
        queued = true;
    });
    // Until the asker waits for the lock, or queued its 246 beside the reread.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The loop ends when the asker is seen waiting, when it has queued its 246 too early, or after
    // 20 seconds, so a lost log line cannot hang the test.
    while (!queued && !has(log.text(), "forwardEnergyAwareInfo(): Attempting to lock Configuration for read") &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    // This must not be a fatal assertion: returning here would leave the lock held and destroy a
    // thread that has not been joined, which ends the process. For the same reason the result of
    // the reading is kept in a flag and asserted after the join.
    EXPECT_FALSE(queued) << "the 246 was built while the reread held the configuration lock";
    QvConfig cfg;
    const bool read = QvConfigReader::read(cfg) == 1 && QvConfig::this_cluster != nullptr;
    // Marks the new cluster while the write lock is still held. The flag is sent in the 246, so
    // its value tells which of the two clusters the message was built from.
    if (read) QvConfig::this_cluster->set_energy_aware_enabled(1);
    // Released before the join, since the asker cannot finish while it waits for this lock.
    CONFIG_RELEASE_LOCK(lock);
    asker.join();
    ASSERT_TRUE(read);
    ASSERT_TRUE(primary_->waitForCount(before + 1, SendEnergyAwareInfoOutboundTransaction::Command));
    // The first message after the starting count. It goes to the primary because no notice in this
    // test has changed the central manager.
    BodyReader body = primary_->received()[before].reader();
    EXPECT_EQ(body.readInt(), 1) << "energy aware, as the new cluster is";
    EXPECT_EQ(body.readInt(), 0) << "no coefficients";
    EXPECT_TRUE(body.ok());
}

}  // namespace
