// The master's configuration service: the real master with its
// configuration in SQLite (read through the real configurator) serves the
// raw buffers, registers and deregisters its peers and answers the
// statistics; the real configurator of another node takes its
// configuration from it; and the registration queue in process, on a pool
// of the test's own. The test runs in network and IPC namespaces of its
// own, so the service's port (9601) and the segments are its alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "DbBackends.h"
#include "MasterNode.h"
#include "api/common/CtlParms.h"
#include "base_class/DBConnection.h"
#include "base_class/DBConnectionPool.h"
#include "base_class/DBSchema.h"
#include "base_class/DBTable.h"
#include "base_class/TQVR_RegisteredHost.h"
#include "base_class/TxObject.h"
#include "config/QvConfig.h"
#include "config/QvConfigStats.h"
#include "config/tests/ShmSandbox.h"
#include "configurator/tests/ProgramRun.h"
#include "fwork/AllCommands.h"
#include "fwork/HostResolver.h"
#include "fwork/RouteDaemon.h"
#include "fwork/StreamSecurity.h"
#include "master/Master.h"
#include "master/MasterConfigService.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/QvStream.h"
#include "standins/peer/Outgoing.h"
#include "standins/peer/PeerConnection.h"
#include "testing/TestDataSource.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "thread/tests/LogCapture.h"
#include "util/testing/OwnNetwork.h"

namespace {

using cfgtest::has;

// The search resumes one character past each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// One row per call of the registration procedures, kept by triggers; and a
// trigger that refuses the host "refused".
class ProcedureCall : public DBTable {
public:
    // These members are public because calls() builds its strings straight from the rows read.
    string host_name, kind;
    const char* tableName() const override { return "TQVT_ProcedureCall"; }
    int columnCount() const override { return 2; }
    const DBColumn* columnInfo(int i) const override {
        // The array is static because the caller gets a pointer into it, which has to stay valid
        // after the return. An index outside 0 and 1 yields null.
        static const DBColumn c[] = {{"host_name", DBType::Text, 256}, {"kind", DBType::Text, 16}};
        return i >= 0 && i < 2 ? &c[i] : nullptr;
    }
    // The indexes have to keep the order of columnInfo, 0 for host_name and 1 for kind, or values
    // land in the wrong member. Other indexes go to the base class.
    DBField field(int i) override {
        if (i == 0) return DBField::of(host_name);
        if (i == 1) return DBField::of(kind);
        return DBObj::field(i);
    }
    const std::type_info& typeinfo() const override { return typeid(ProcedureCall); }
};

// Needs the schema in place, because the triggers name TQVR_RegisteredHost. Insert and update both
// log 'reg', so registering a host that already has a row still leaves a line. For the host
// "refused" the BEFORE trigger aborts the insert, so the AFTER trigger adds nothing and the call
// is missing from the log. A failed ASSERT returns from this helper, not from its caller.
void addCallLog(DBConnection& c) {
    for (const char* sql :
         {"CREATE TABLE \"TQVT_ProcedureCall\" (\"host_name\" TEXT, \"kind\" TEXT)",
          "CREATE TRIGGER reg_insert AFTER INSERT ON \"TQVR_RegisteredHost\" BEGIN INSERT INTO \"TQVT_ProcedureCall\" "
          "VALUES (NEW.\"host_name\", 'reg'); END",
          "CREATE TRIGGER reg_update AFTER UPDATE ON \"TQVR_RegisteredHost\" BEGIN INSERT INTO \"TQVT_ProcedureCall\" "
          "VALUES (NEW.\"host_name\", 'reg'); END",
          "CREATE TRIGGER reg_delete AFTER DELETE ON \"TQVR_RegisteredHost\" BEGIN INSERT INTO \"TQVT_ProcedureCall\" "
          "VALUES (OLD.\"host_name\", 'dereg'); END",
          "CREATE TRIGGER reg_refuse BEFORE INSERT ON \"TQVR_RegisteredHost\" WHEN NEW.\"host_name\" = 'refused' "
          "BEGIN SELECT RAISE(ABORT, 'host refused'); END"})
        ASSERT_EQ(c.execDirect(sql), 0) << sql << " " << c.lastError().c_str();
}

// The database as the test sees it, on a connection of its own.
struct DbView {
    TestDataSource db;
    // Returns "host>master" strings ordered by host name, such as "b>" plus the master's name. A
    // new connection is opened per call, so the result shows what the code under test has
    // committed, not what it still holds in an open transaction.
    std::vector<std::string> rows() {
        DBConnection conn;
        EXPECT_LE(conn.connect(db.dsn.c_str(), db.user.c_str(), db.password.c_str(), db.schema.c_str()), 1);
        TxObject tx(&conn);
        std::vector<std::string> out;
        for (const auto& r : readRows(tx, TQVR_RegisteredHost(), DBCondition().orderBy("host_name", false)))
            out.push_back(std::string(r.host_name.c_str()) + ">" + r.master_host.c_str());
        return out;
    }
    // Returns "kind host" strings such as "reg a". No order is requested: the tests rely on SQLite
    // scanning a rowid table, from which nothing here deletes, in the order of insertion. That is
    // what lets them compare the result with the sequence of calls.
    std::vector<std::string> calls() {
        DBConnection conn;
        EXPECT_LE(conn.connect(db.dsn.c_str(), db.user.c_str(), db.password.c_str(), db.schema.c_str()), 1);
        TxObject tx(&conn);
        std::vector<std::string> out;
        for (const auto& r : readRows(tx, ProcedureCall()))
            out.push_back(std::string(r.kind.c_str()) + " " + r.host_name.c_str());
        return out;
    }
};

// ---- the registration queue in process ----

int connections_opened = 0;
// Handed to the pool as its callback, so the count covers the connections the pool opens and not
// those DbView makes for itself.
void countOpen(DBConnection*, void*) { ++connections_opened; }

// Drives a Master object inside the test process, with no master program started. A test queues
// requests, waits for settled(), and then compares the table, the call log and the captured
// messages. Reading any of these earlier would race with the registration thread.
class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        view.db = TestDataSource::sqlite();
        ASSERT_TRUE(view.db.ok()) << view.db.why;
        DBConnection conn;
        ASSERT_LE(conn.connect(view.db.dsn.c_str(), "", "", ""), 1) << conn.lastError().c_str();
        ASSERT_EQ(DBSchema::install(conn), 0);
        addCallLog(conn);
        // The counter is global and keeps the previous test's value. It is cleared before
        // openPool() so that connections opened while the pool is set up are counted as well.
        connections_opened = 0;
        openPool();
        // The name expected in master_host, since the Master object runs on this host.
        self = HostResolver::localName().data();
    }
    // The pool belongs to the process, not to the fixture, so it has to go before the next test's
    // init points it at another database.
    void TearDown() override { DBConnectionPool::terminate(); }
    void openPool() {
        // Static, so that the address given to init stays valid after this method returns.
        static const DBPoolCallbacks cb{countOpen, nullptr};
        ASSERT_EQ(DBConnectionPool::init(view.db.dsn.c_str(), "", "", "", 1, 2, &cb), 0);
    }
    // Queued at once, so that one thread finds them all.
    void queue(const std::vector<std::pair<RegRequest::QvRegistrationType, std::string>>& requests) {
        // The lock is held over all the pushes and the thread start. A thread already running
        // therefore sees either none of the batch or the whole of it. The requests are allocated
        // here and handed over through the queue; the fixture does not delete them.
        WRITE_LOCK(master._registration_lock, "test");
        for (const auto& [type, host] : requests) master._reg_request_queue.push_back(new RegRequest(type, host.c_str()));
        // A negative id means that no registration thread exists. Testing it under the lock keeps
        // a second thread from being started beside a running one.
        if (master._registration_threadId < 0) master.startHostRegistrationThread();
        RELEASE_LOCK(master._registration_lock, "test");
    }
    // Every request handled and no registration thread left.
    bool settled() {
        // Both conditions are needed. The backlog can be empty while a thread still works on the
        // last request, and after a refusal one thread can end while requests remain for the next.
        return MasterNode::waitUntil([&] { return !master.registrationRunning() && master.registrationBacklog() == 0; });
    }

    // Declared before master, so it is constructed first and destroyed last, and messages from the
    // Master's own construction and destruction are captured too.
    LogCapture log{D_ALWAYS | D_MACHINE};
    Master master{1};
    DbView view;
    std::string self;
};

constexpr auto REG = RegRequest::QV_REGISTER_HOST;
constexpr auto DEREG = RegRequest::QV_DEREGISTER_HOST;

// Trace of the batch: "a" is registered, "refused" is aborted by the trigger, "b" and "c" are
// registered, and "a" is withdrawn. That leaves the rows b and c.
TEST_F(Registration, ARefusedHostIsRolledBackAndTheRestGoOnOnANewConnection) {
    queue({{REG, "a"}, {REG, "refused"}, {REG, "b"}, {REG, "c"}, {DEREG, "a"}});
    ASSERT_TRUE(settled());
    const std::string text = log.text();
    EXPECT_EQ(view.rows(), (std::vector<std::string>{"b>" + self, "c>" + self}));
    // "reg a" stands although the following request was rolled back, so the rollback reaches no
    // further than the refused host. "refused" has no entry because its insert was aborted before
    // the logging trigger.
    EXPECT_EQ(view.calls(), (std::vector<std::string>{"reg a", "reg b", "reg c", "dereg a"}));
    EXPECT_TRUE(has(text, "Call to database stored procedure, \"SPQVR_RegisterHost('refused','" + self +
                              "')\", was not successful. SQL STATUS=-1.\n"))
        << text;
    // Tried once; the rest went on a second thread and a second connection.
    EXPECT_EQ(occurrences(text, "Registering host with \"SPQVR_RegisterHost('refused'"), 1u) << text;
    // The first thread and connection end with the refused request; the second pair handles b, c
    // and the withdrawal of a.
    EXPECT_EQ(master.registration_threads_started, 2);
    EXPECT_EQ(connections_opened, 2);
}

TEST_F(Registration, HostNamesAreBoundValues) {
    // Pasted into the text of a statement, this name would close its quotes and the DELETE would
    // empty the table, taking "keep" with it. As a bound value it is just a long host name.
    const std::string odd = "o'brien'); DELETE FROM \"TQVR_RegisteredHost\"; --";
    queue({{REG, "keep"}, {REG, odd}});
    ASSERT_TRUE(settled());
    EXPECT_EQ(view.rows(), (std::vector<std::string>{"keep>" + self, odd + ">" + self}));
    queue({{DEREG, odd}});
    ASSERT_TRUE(settled());
    // The withdrawal has to match the odd name literally and leave the other row alone.
    EXPECT_EQ(view.rows(), (std::vector<std::string>{"keep>" + self}));
    EXPECT_EQ(view.calls(), (std::vector<std::string>{"reg keep", "reg " + odd, "dereg " + odd}));
}

TEST_F(Registration, WithoutAPoolTheWaitingRequestsAreDropped) {
    // Ended before anything is queued, so that the registration thread finds no pool when it asks
    // for a connection.
    DBConnectionPool::terminate();
    queue({{REG, "a"}, {REG, "b"}, {DEREG, "c"}});
    ASSERT_TRUE(settled());
    const std::string text = log.text();
    // One message for three requests: the thread gives up the whole queue at the first failure to
    // get a connection, instead of trying again for each request.
    EXPECT_EQ(occurrences(text, ": 2544-002 Cannot get a connection from the database connection pool.\n"), 1u) << text;
    EXPECT_FALSE(has(text, "Registering host")) << text;
    // A later request, with a pool again, is the only one that arrives.
    openPool();
    queue({{REG, "d"}});
    ASSERT_TRUE(settled());
    // Had a, b or c been kept for later, they would have been logged along with d once the pool
    // was back.
    EXPECT_EQ(view.calls(), (std::vector<std::string>{"reg d"}));
}

// Without the database-configuration thread a statistics request does not
// wait for a pass that never comes.
TEST(ConfigurationFromDB, AThreadThatCouldNotStartIsNotWaitedFor) {
    LogCapture log(D_ALWAYS);
    Master master(1);
    // One thread held running, so that a limit of the threads running now
    // is one that refuses the next.
    static std::atomic<bool> release{false};
    // The flag is static so that the lambda can read it without a capture, and so that it still
    // exists if this thread, which is not joined, outlives the test body.
    ASSERT_GE(Thread::start(
                  Thread::default_attrs, [] { while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                  Thread::UNCONTROLLED_THREAD, "held"),
              0);
    // With the limit equal to the number of threads now running, the next start is one too many.
    // The held thread keeps that number from dropping to zero.
    Thread::set_thread_limit(Thread::active_thread_count());
    const int rc = master.startGetConfigFromDBThread();
    // The limit is global to the process, so it is reset, and the held thread released, before any
    // check. Later tests need to start threads whatever the outcome here.
    Thread::set_thread_limit(0);
    release = true;
    EXPECT_EQ(rc, Thread::THREAD_LIMIT_REACHED);
    EXPECT_TRUE(has(log.text(), "Cannot start new thread to get configuration from database. rc = -99\n")) << log.text();
    // Has to return false without blocking; if it waited for the thread that was refused, the test
    // would hang here.
    EXPECT_FALSE(master.waitForConfigFromDB());
}

// ---- the real master ----

// The eight buffers of a 79 answer; false when the answer is not ack 0
// with eight.
bool readBuffers(PeerConnection& c, int& ack, std::vector<std::string>& out) {
    // True means the answer was well formed, not that it was favourable: with a nonzero ack the
    // function returns after that integer and leaves out untouched. The caller has to look at ack
    // as well.
    std::optional<BodyReader> r = c.readRecord();
    if (!r) return false;
    ack = r->readInt();
    if (ack != 0) return r->ok();
    const int count = r->readInt();
    if (count != 8) return false;
    out.clear();
    for (int i = 0; i < count; ++i)
        if (!r->read([&](QvStream& s) {
                // Routing a datum in allocates dptr, so the bytes are copied into a string and the
                // buffer freed here. The length is passed explicitly, which keeps whatever follows
                // a zero byte.
                datum d;
                if (!s.route(&d)) return false;
                out.emplace_back(d.dptr ? d.dptr : "", d.dsize);
                std::free(d.dptr);
                return true;
            }))
            return false;
    // Bytes left over after the eighth buffer make the answer invalid.
    return r->ok() && r->atEnd();
}

// The tests do not depend on which buffer carries a keyword, so all are searched. Text split
// across two buffers would not be found.
bool anyHolds(const std::vector<std::string>& bufs, const std::string& what) {
    for (const std::string& b : bufs)
        if (has(b, what)) return true;
    return false;
}

// Runs the real programs against one SQLite file. The order in SetUp matters: the node's files are
// written, qvrconfig loads them into the database, the triggers are added, and then the master
// starts. The tests act as a peer over the wire and check the effects through DbView and the
// master's log.
class ConfigService : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "the master runs the configurator only as root";
        ASSERT_TRUE(box.own_namespace);
        if (!qvtest::ownLoopbackNetwork()) GTEST_SKIP() << "no network namespace of the test's own";
        view.db = TestDataSource::sqlite();
        ASSERT_TRUE(view.db.ok()) << view.db.why;
        node.hosts_extra = std::string(Peer) + " cfgpeer\n127.0.0.1 cfgclient\n";
        node.keywords["MASTER_CONFIG_PORT"] = "9601";
        node.keywords["MASTER_DEBUG"] = "0x200000A0000";  // D_COMMAND | D_MACHINE | D_FULLDEBUG
        // A value easily recognised in the raw buffers; it tells which configuration the master is
        // serving.
        node.keywords["CFGSVC_MARK"] = "first-mark-3141";
        node.writeConfiguration();
        master_file = node.root + "/etc/Quarv.cfg";
        // The key derives from the master file's path, so it can be computed once master_file is
        // set. The sandbox learns it before any program uses the segment.
        box.keys.insert(QvConfig::generateShmKey(1, master_file.c_str()));
        // Appended, because writeConfiguration() has already filled the file. The temporary stream
        // closes at the end of the statement, so the text is on disk before a program reads it.
        std::ofstream(master_file, std::ios::app) << "QuarvCfgProgram = " QV_CONFIGURATOR "\n";
        const std::string cfgloc = node.root + "/etc/cfgloc";
        std::ofstream(cfgloc, std::ios::trunc) << "dsn = " << view.db.dsn << "\n";
        env = {"QV_MASTER_CFG=" + master_file, "QV_CFGLOC=" + cfgloc, "QV_SYSROOT=" + node.root + "/sys",
               "QV_HOSTS_FILE=" + node.root + "/etc/hosts", "QV_NODE_NAME=" + node.name,
               "QV_CLUSTER_SECRET_FILE=" + node.root + "/etc/secret"};
        // This run also has to leave the tables in the database, since addCallLog below needs
        // TQVR_RegisteredHost. Its ASSERT would return from the helper alone; the next line checks
        // that the master file now names a database.
        qvrconfig({"-i", "-q", "-f", node.root + "/etc/Quarv_config"});
        ASSERT_TRUE(has(cfgtest::readFile(master_file), "QuarvDB = ")) << cfgtest::readFile(master_file);
        {
            DBConnection conn;
            ASSERT_LE(conn.connect(view.db.dsn.c_str(), "", "", ""), 1) << conn.lastError().c_str();
            // Added before the master starts, so that its very first registration is logged. The
            // enclosing block closes the connection before then.
            addCallLog(conn);
        }
        node.env_extra = {"QV_CFGLOC=" + cfgloc};
        // The test process resolves host names itself, so it needs the same hosts file. It also
        // authenticates as a daemon with the same secret file that the configurator programs are
        // given.
        setenv("QV_HOSTS_FILE", (node.root + "/etc/hosts").c_str(), 1);
        ASSERT_EQ(StreamSecurity::setupDaemon((node.root + "/etc/secret").c_str()), 0);
        node.start({"-f"});
        // The service is ready once its port accepts a connection. The probe sends no command and
        // so registers nothing, which leaves the call log empty for the tests.
        ASSERT_TRUE(MasterNode::waitUntil([&] { return connect() != nullptr; })) << node.log() << node.err();
    }
    // Also runs when SetUp has skipped or failed, so stop() can be reached for a node that was not
    // started.
    void TearDown() override {
        node.stop();
        StreamSecurity::reset();
    }
    // Takes the arguments by value because the program's path is inserted in front of them.
    void qvrconfig(std::vector<std::string> args) {
        args.insert(args.begin(), QV_QVRCONFIG);
        const cfgtest::Result r = cfgtest::runAs(0, args, env, node.root, "");
        ASSERT_EQ(r.rc, 0) << r.out << r.err;
    }
    std::unique_ptr<PeerConnection> connect(int port = 9601) {
        // The connection comes from the Peer address, which the node's hosts file calls cfgpeer.
        // That is the name the registrations carry.
        return PeerConnection::tcp(node.name.c_str(), port, Peer, 0, 200);
    }
    // A 79 from the peer: its ack, and the buffers after 0.
    int fetch(std::vector<std::string>& bufs, int port = 9601) {
        auto c = connect(port);
        // Starts at 1, which here stands for failure on the test's side: no connection, a failed
        // send or a malformed answer. The acks the tests expect are 0 and -1, so the two cases
        // stay apart.
        int ack = 1;
        if (!c || !c->send(Outgoing(RawCfgCmd).from(QV_XactConfigurator).to(QV_XactMaster)) ||
            !readBuffers(*c, ack, bufs))
            return 1;
        return ack;
    }
    // A 13 from the peer: its ack, and the statistics after 0.
    int stats(QvConfigStats& out) {
        auto c = connect();
        if (!c || !c->send(Outgoing(ConfigStatsCmd).from(QV_XactConfigurator).to(QV_XactMaster))) return 1;
        std::optional<BodyReader> r = c->readRecord();
        if (!r) return 1;
        const int ack = r->readInt();
        // Statistics follow only an ack of 0. With another ack, out keeps its former contents and
        // the ack itself is returned.
        if (ack == 0 && !r->read([&](QvStream& s) {
                s.routeFlag(QvConfigStatsInboundTx::StatsRoute);
                Element* e = &out;
                return s.route(e) != 0;
            }))
            return 1;
        return ack;
    }
    // Registration goes on after the fetch has been answered, so the log is polled. The sequences
    // have to be equal: one call too many stays in the log and makes the wait fail.
    bool callsAre(const std::vector<std::string>& want) {
        return MasterNode::waitUntil([&] { return view.calls() == want; }, 30);
    }

    static constexpr const char* Peer = "127.0.0.141";
    shmtest::ShmSandbox box;
    MasterNode node{140};
    DbView view;
    std::string master_file;
    std::vector<std::string> env;
};

TEST_F(ConfigService, FetchesRegisterThePeerAndItsWithdrawalDeregistersIt) {
    std::vector<std::string> bufs;
    ASSERT_EQ(fetch(bufs), 0) << node.log();
    ASSERT_EQ(bufs.size(), 8u);
    EXPECT_TRUE(anyHolds(bufs, "first-mark-3141"));
    ASSERT_TRUE(callsAre({"reg cfgpeer"})) << node.log();
    EXPECT_EQ(view.rows(), (std::vector<std::string>{"cfgpeer>" + node.name}));

    // Two fetches, two registrations; the buffers held have not changed.
    std::vector<std::string> again;
    ASSERT_EQ(fetch(again), 0);
    EXPECT_EQ(again, bufs);
    ASSERT_TRUE(callsAre({"reg cfgpeer", "reg cfgpeer"})) << node.log();

    // No answer is read for this command; its effect is seen in the database.
    auto c = connect();
    ASSERT_TRUE(c && c->send(Outgoing(DeregisterHostCmd).from(QV_XactConfigurator).to(QV_XactMaster)));
    // The delete trigger fires once per row, so a single "dereg" shows that the two fetches had
    // shared one row.
    ASSERT_TRUE(callsAre({"reg cfgpeer", "reg cfgpeer", "dereg cfgpeer"})) << node.log();
    EXPECT_TRUE(view.rows().empty());

    // The master's own port serves the same table.
    ASSERT_EQ(fetch(again, node.port("MASTER_STREAM_PORT")), 0);
    EXPECT_EQ(again, bufs);
    ASSERT_TRUE(callsAre({"reg cfgpeer", "reg cfgpeer", "dereg cfgpeer", "reg cfgpeer"})) << node.log();
}

TEST_F(ConfigService, StatisticsAfterADatabaseChangeAreThoseOfTheNewConfiguration) {
    QvConfigStats first;
    ASSERT_EQ(stats(first), 0) << node.log();
    EXPECT_EQ(first._kind, QvConfigStats::DB_STATS);
    // The baseline is taken after the first answer, so that reading the parameters at start-up is
    // not counted as a reconfiguration.
    const size_t reads = occurrences(node.log(), "CONFIG - Master::init_params - RestartsPerHour = ");

    // Two separate changes precede the next request, which has to pick up both in a single pass:
    // the count below rises by one, not two.
    qvrconfig({"-N", "-c", "CFGSVC_MARK=second-mark-2718"});
    qvrconfig({"-N", "-c", "RESTARTS_PER_HOUR=7"});
    QvConfigStats second;
    ASSERT_EQ(stats(second), 0) << node.log();
    EXPECT_GT(second._db_stamp, first._db_stamp);
    // The master reconfigured before it answered.
    const std::string text = node.log();
    // The log is read without waiting, directly after the answer, which is what shows that the
    // reconfiguration came first.
    EXPECT_EQ(occurrences(text, "CONFIG - Master::init_params - RestartsPerHour = "), reads + 1) << text;
    EXPECT_TRUE(has(text, "CONFIG - Master::init_params - RestartsPerHour = 7\n")) << text;
    std::vector<std::string> bufs;
    ASSERT_EQ(fetch(bufs), 0);
    EXPECT_TRUE(anyHolds(bufs, "second-mark-2718"));
    EXPECT_FALSE(anyHolds(bufs, "first-mark-3141"));

    // Nothing changed: no reconfiguration.
    QvConfigStats third;
    ASSERT_EQ(stats(third), 0);
    EXPECT_EQ(third._db_stamp, second._db_stamp);
    EXPECT_EQ(occurrences(node.log(), "CONFIG - Master::init_params - RestartsPerHour = "), reads + 1);
}

TEST_F(ConfigService, StatisticsWhileAnotherTransactionHoldsTheControlToken) {
    // A 71 whose parameters never end keeps its transaction (and the
    // token) waiting in their decoding.
    auto stalled = connect();
    ASSERT_TRUE(stalled);
    // Reference counted: this reference keeps the object alive while the lambda uses the raw
    // pointer, and it is given back after sending.
    CtlParms* parms = new CtlParms(CMD_FROM_USER);
    parms->get_ref("test");
    parms->setCmd(ControlCmd);
    // The names, "class-0" to "class-39999", come to about 429,000 characters, so the record spans
    // several fragments and holding back the last leaves the reader in the middle of it.
    for (int i = 0; i < 40000; ++i) parms->arguments.insert(string(("class-" + std::to_string(i)).c_str()));
    ASSERT_TRUE(stalled->sendAllButLastFragment(
        Outgoing(ControlCmd).from(QV_XactCommand).to(QV_XactMaster).put([parms](QvStream& s) {
            Element* e = parms;
            return s.route(e) != 0;
        })));
    parms->rel_ref("test");
    // Without this wait the statistics request could arrive before the control transaction has
    // begun, and nothing would be tested.
    ASSERT_TRUE(MasterNode::waitUntil([&] { return has(node.log(), "@@@ Control\n"); })) << node.log();
    QvConfigStats s;
    // The stalled connection stays open until the end of the test, so this answer is given while
    // the other transaction is still waiting for its data.
    EXPECT_EQ(stats(s), 0) << node.log();
    EXPECT_EQ(s._kind, QvConfigStats::DB_STATS);
}

TEST_F(ConfigService, WithTheFilesAsSourceAFetchGetsMinusOneAndStillRegisters) {
    // The master file is pointed back at the files; the pool and the
    // service stay.
    std::ofstream(master_file, std::ios::trunc) << "QuarvUserid = root\nQuarvConfig = " << node.root
                                                 << "/etc/Quarv_config\nQuarvCfgProgram = " QV_CONFIGURATOR "\n";
    // Counted before the signal, because start-up has already logged this line; only a further one
    // shows that SIGHUP was handled.
    const size_t before = occurrences(node.log(), "Leaving Master::init_params");
    kill(node.masterPid(), SIGHUP);
    ASSERT_TRUE(MasterNode::waitUntil([&] { return occurrences(node.log(), "Leaving Master::init_params") > before; }))
        << node.log();
    std::vector<std::string> bufs;
    EXPECT_EQ(fetch(bufs), -1) << node.log();
    EXPECT_TRUE(has(node.log(), ": Quarvel is not configured to use a database.\n"));
    // Registration uses the connection pool, not the configuration source, so the refused fetch is
    // still recorded.
    ASSERT_TRUE(callsAre({"reg cfgpeer"})) << node.log();
    QvConfigStats s;
    EXPECT_EQ(stats(s), -1);
}

// The configurator of another node, whose source is this master.
TEST_F(ConfigService, TheRealConfiguratorTakesItsConfigurationFromTheMaster) {
    const std::string client_master = node.root + "/etc/client.cfg";
    // The client's master file has another path and so a key of its own, which the sandbox must
    // know as well.
    box.keys.insert(QvConfig::generateShmKey(1, client_master.c_str()));
    std::ofstream(client_master, std::ios::trunc) << "QuarvUserid = root\nQuarvServerHosts = " << node.name << "\n";
    std::vector<std::string> client_env;
    // Both entries are left out and then added with the client's values, so that neither name
    // occurs twice in the environment. The rest, such as the hosts file and the secret, is shared
    // with the master.
    for (const std::string& e : env)
        if (e.rfind("QV_MASTER_CFG=", 0) != 0 && e.rfind("QV_NODE_NAME=", 0) != 0) client_env.push_back(e);
    client_env.push_back("QV_MASTER_CFG=" + client_master);
    client_env.push_back("QV_NODE_NAME=cfgclient");
    const cfgtest::Result r = cfgtest::runAs(0, {QV_CONFIGURATOR}, client_env, node.root);
    ASSERT_EQ(r.rc, 0) << r.out << r.err << node.log();
    ASSERT_TRUE(MasterNode::waitUntil([&] { return view.calls().size() == 1; }, 30)) << node.log();
    const std::vector<std::string> rows = view.rows();
    ASSERT_EQ(rows.size(), 1u);
    // Checks the part after ">", that is, which master made the registration; the client's own
    // name is not compared.
    EXPECT_TRUE(has(rows[0], ">" + node.name)) << rows[0];
}

}  // namespace
