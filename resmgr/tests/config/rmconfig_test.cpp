// The resource manager's configuration in process: config's lock trace and
// banner, the parameters and timers, the topology trees, the database, the
// S3 decision and the reconfiguration's edge cases, on configuration files
// the test writes (and rewrites before each SIGHUP).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base_class/DBConnection.h"
#include "base_class/DBConnectionPool.h"
#include "base_class/DBSchema.h"
#include "base_class/TQVR_RegisteredHost.h"
#include "base_class/TQV_Cluster.h"
#include "base_class/TxObject.h"
#include "config/QvCluster.h"
#include "config/QvMachine.h"
#include "config/QvConfigReadLock.h"
#include "config/QvConfigReader.h"
#include "fwork/CommandDriver.h"
#include "fwork/Machine.h"
#include "fwork/MachineQueue.h"
#include "fwork/MachineStreamQueue.h"
#include "fwork/RASModule.h"
#include "fwork/StreamSecurity.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/PowerTransactions.h"
#include "resmgr/RegistrationTransactions.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/SendEnergyAwareInfoOutboundTransaction.h"
#include "sdo/stream/Datum.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "security/ClusterSecret.h"
#include "standins/peer/Peer.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"
#include "util/PowerClock.h"
#include "dbm/Dbm4.h"
#include "resmgr/EnergyCappingQueue.h"
#include "resmgr/NodeEnergyData.h"

namespace {

// The categories the log captures take in: the unconditional lines, the lock trace, full debug and
// the queue's lines. Tests that look for connection or command lines add D_SPOOL, D_COMMAND or
// D_MACHINE to it.
constexpr uint64_t kMask = D_ALWAYS | D_LOCK | D_FULLDEBUG | D_QUEUE;

// One node's configuration files in a temporary directory; the process's
// environment points at them for the lifetime of the object.
class RmFiles {
public:
    // The directories come first because an ofstream does not create missing ones. The three
    // configuration files are then written with no extra lines, so a daemon started right after
    // construction finds a complete configuration.
    RmFiles() {
        char tmpl[] = "/tmp/rmconfig-XXXXXX";
        const char* d = mkdtemp(tmpl);
        root = d ? d : "";
        for (const char* sub : {"etc", "log", "spool", "ras", "capping"})
            std::filesystem::create_directories(root + "/" + sub);
        write("etc/hosts", "127.0.0.61 rmhost\n127.0.0.62 cmhost\n");
        ClusterSecret::create((root + "/etc/secret").c_str());
        // The last argument 1 replaces a value left by an earlier object, so the newest RmFiles is
        // the one the process reads.
        setenv("QV_MASTER_CFG", (root + "/etc/Quarv.cfg").c_str(), 1);
        setenv("QV_HOSTS_FILE", (root + "/etc/hosts").c_str(), 1);
        setenv(StreamSecurity::SecretFileVariable, (root + "/etc/secret").c_str(), 1);
        master("");
        config("");
        admin("");
    }
    ~RmFiles() {
        std::error_code ec;
        // The overload with an error code reports a failed removal through ec instead of throwing,
        // which a destructor must not do.
        std::filesystem::remove_all(root, ec);
    }
    // Opening truncates, and the temporary stream is closed at the end of the statement, so the
    // whole new text is in the file before a following handleSighup reads it.
    void write(const std::string& rel, const std::string& text) const { std::ofstream(root + "/" + rel) << text; }
    // Extra lines of the master file (QuarvDB = ...).
    void master(const std::string& extra) const {
        // Each call replaces the file: the fixed lines stay and extra lines of an earlier call are
        // gone. That is how master("") takes QuarvDB away again.
        write("etc/Quarv.cfg", "QuarvUserid = root\nQuarvConfig = " + root + "/etc/Quarv_config\n" + extra);
    }
    void config(const std::string& extra) const {
        write("etc/Quarv_config", "ADMIN_FILE = " + root + "/etc/Quarv_admin\nSPOOL = " + root + "/spool\nLOG = " +
                                      root + "/log\n" + extra);
    }
    void admin(const std::string& text) const { write("etc/Quarv_admin", text); }
    std::string root;
};

// A machine stanza.
std::string machine(const std::string& name, const std::string& keys = "") {
    // The keys are whole lines, each with its own newline, so stanzas can be joined with +. For
    // example, name "topo-b1" with "  super_node = 7\n" gives "topo-b1: type = machine\n
    // super_node = 7\n".
    return name + ": type = machine\n" + keys;
}

// A daemon whose ties to the outside are replaced by fields: the answer about the power command,
// the coefficients and a record of the header resets. The start-up path reads voltnode and coeffs,
// so a test sets them before calling startUp.
class TestResMgr : public ResMgrDaemon {
public:
    // The timers are stopped here, while the derived part still exists. Once this destructor has
    // ended, virtual calls would reach the base versions and no longer the overrides below.
    ~TestResMgr() override { stopTimers(); }
    int check_voltnode() override { return voltnode; }
    Vector<datum>* readCoeffsFromDB(int id) override {
        // With coeffs false the real reading runs, which the Database test needs for its warning
        // about missing coefficients. With true a vector of one element is returned and no
        // database is asked.
        if (!coeffs) return ResMgrDaemon::readCoeffsFromDB(id);
        auto* v = new Vector<datum>(0, 5);
        datum d;
        // Four bytes without a terminating null, because dsize carries the length. Each call makes
        // a new vector and a new block and keeps no pointer to them here.
        d.dsize = 4;
        d.dptr = static_cast<char*>(std::malloc(4));
        std::memcpy(d.dptr, "coef", 4);
        v->insert(d);
        return v;
    }
    // Records the argument and leaves the header as it is, so the tests can check both how often a
    // reset was asked for and with which value.
    void resetEngHeader(bool clear) override { resets.push_back(clear); }
    // The frame's exit request ends the process here, as main would after it.
    void exit(int code) override { std::_Exit(code); }
    int voltnode = 0;
    bool coeffs = false;
    std::vector<bool> resets;
};

// The start-up path: config under the read hold start-up takes.
int startUp(ResMgrDaemon& d) {
    // The caller must not hold the lock already. Inside config the read hold is given up, the
    // write hold taken and the read hold taken back, as the first test's trace shows, so the
    // release here still matches the lock above.
    Semaphore& lock = QvConfigReadLock::processLock();
    CONFIG_READ_LOCK(lock);
    int rc = d.config();
    CONFIG_RELEASE_LOCK(lock);
    return rc;
}

ResMgrMachine* rm(const char* name) {
    Machine* m = Machine::find_machine(name);
    auto* r = dynamic_cast<ResMgrMachine*>(m);
    // The reference from find_machine is given back at once, so the returned pointer is borrowed
    // and callers have nothing to release. It is null for an unknown name or for a machine of
    // another class.
    if (m) m->rel_ref(nullptr);
    return r;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search goes on one character after the start of a match, so overlapping matches count
    // too: "aa" is found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Positions of the lines in text, in order; npos for a missing one.
void expectInOrder(const std::string& text, std::initializer_list<const char*> lines) {
    size_t at = 0;
    for (const char* l : lines) {
        size_t found = text.find(l, at);
        ASSERT_NE(found, std::string::npos) << "missing after " << at << ": " << l << "\n" << text;
        // Moving past the start of the match makes equal entries need separate places in the log.
        // "Unlocked Configuration", listed twice in the first test, must therefore appear twice.
        at = found + 1;
    }
}

TEST(ResMgrConfig, LockTraceBannerAndCappingOff) {
    RmFiles f;
    TestResMgr d;
    LogCapture cap(kMask);
    ASSERT_EQ(startUp(d), 0);
    const std::string log = cap.take();
    // The read hold is dropped before the write hold is asked for. The parameters and the banner
    // are logged under the write hold, and the read hold comes back last.
    expectInOrder(log, {"Unlocked Configuration", "Attempting to lock Configuration for write",
                        "Got Configuration write lock", "Energy capping is disabled\n",
                        "**************************************************************\n"
                        "***       QUARV_RESOURCE_MANAGER_DAEMON STARTING UP        ***\n"
                        "**************************************************************\n\n",
                        "Unlocked Configuration", "Attempting to lock Configuration for read",
                        "Got Configuration read lock"});
    // With capping off the monitoring timer stays at interval 0, no queue object exists and no
    // header reset was asked for.
    EXPECT_EQ(d._eng_mon_timer.get_interval(), 0);
    EXPECT_TRUE(d.resets.empty());
    EXPECT_EQ(d.capping_queue, nullptr);
}

TEST(ResMgrConfig, TimerIntervals) {
    struct Case {
        const char* name;
        const char* config;
        const char* energytest;  // null: unset
        int monitor_ms;
        int tag_ms;
        const char* update_line;
    };
    // Seconds become milliseconds: 45 gives 45000, and the default 300 gives 300000. Clean-up
    // after 2 days sets the tag timer to one hour, 3600000. ENERGYTEST shortens that to 10000 even
    // when it is empty, so its presence counts and not its value. Clean-up at 0 days keeps the
    // timer at 0 although ENERGYTEST is set.
    const Case cases[] = {
        {"defaults", "", nullptr, 300000, 0, "Machine Update Interval = 300\n"},
        {"interval and clean-up", "MACHINE_UPDATE_INTERVAL = 45\nENERGY_TAG_CLEANUP_DAYS = 2\n", nullptr, 45000,
         3600000, "Machine Update Interval = 45\n"},
        {"clean-up below 1", "ENERGY_TAG_CLEANUP_DAYS = 0\n", "1", 300000, 0, nullptr},
        {"ENERGYTEST set", "ENERGY_TAG_CLEANUP_DAYS = 1\n", "1", 300000, 10000, nullptr},
        {"ENERGYTEST empty", "ENERGY_TAG_CLEANUP_DAYS = 1\n", "", 300000, 10000, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The files are declared before the daemon, so they are destroyed after it and are still
        // there while it shuts down.
        RmFiles f;
        f.config(c.config);
        // The environment outlives a row, so both branches are needed: without unsetenv a row
        // marked null would take over a value set earlier.
        if (c.energytest) setenv("ENERGYTEST", c.energytest, 1);
        else unsetenv("ENERGYTEST");
        TestResMgr d;
        LogCapture cap(kMask);
        ASSERT_EQ(startUp(d), 0);
        EXPECT_EQ(d.monitor_thread.get_interval(), c.monitor_ms);
        EXPECT_EQ(d.forward_startd_update_thread.get_interval(), 1000);
        EXPECT_EQ(d._eng_timer.get_interval(), c.tag_ms);
        if (c.update_line) {
            EXPECT_NE(cap.text().find(c.update_line), std::string::npos);
        }
        // All three timers go back to interval 0 before the daemon of this row is destroyed and
        // the next row starts its own.
        d.monitor_thread.update_interval(0);
        d.forward_startd_update_thread.update_interval(0);
        d._eng_timer.update_interval(0);
    }
    // The last row leaves the variable set to an empty value, which still counts as set, so it is
    // removed for the tests that follow.
    unsetenv("ENERGYTEST");
}

TEST(ResMgrConfig, CappingQueueOpensOncePerSwitchOn) {
    RmFiles f;
    // No ENERGY_CAPPING_DATA_DIR is given here, so the queue file is expected in the SPOOL
    // directory. The later part of the test names a directory and expects the file there.
    const std::string on = "ENERGY_CAPPING_THRESHOLD = 5.5\nENERGY_CAPPING_LOG = " + f.root + "/log/cap\n";
    f.config(on);
    TestResMgr d;
    LogCapture cap(kMask);
    ASSERT_EQ(startUp(d), 0);
    std::string log = cap.take();
    EXPECT_NE(log.find("init_params(): capping queue " + f.root + "/spool/QvEngQueue\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Energy capping is enabled\n"), std::string::npos);
    EXPECT_EQ(d._eng_mon_timer.get_interval(), 60000);
    // One reset, with true, for the first opening: there was no stored header to restore.
    EXPECT_EQ(d.resets, std::vector<bool>{true});

    // Still on: nothing is opened again.
    d.handleSighup();
    // take() must leave the capture empty. This text then holds the second reading alone;
    // otherwise the check for a missing line would find the one logged at start-up.
    log = cap.take();
    EXPECT_EQ(log.find("init_params(): capping queue"), std::string::npos);
    EXPECT_NE(log.find("Energy capping is enabled\n"), std::string::npos);
    EXPECT_EQ(d.resets.size(), 1u);

    // Off, then on again with a data directory of its own.
    f.config("");
    d.handleSighup();
    EXPECT_NE(cap.take().find("Energy capping is disabled\n"), std::string::npos);
    EXPECT_EQ(d._eng_mon_timer.get_interval(), 0);
    f.config(on + "ENERGY_CAPPING_DATA_DIR = " + f.root + "/capping\n");
    d.handleSighup();
    log = cap.take();
    EXPECT_NE(log.find("init_params(): capping queue " + f.root + "/capping/QvEngQueue\n"), std::string::npos);
    // The second opening asks for a reset again, as the new directory holds no queue file either,
    // but with false this time: the argument is true for the daemon's first opening and not for a
    // later one.
    EXPECT_EQ(d.resets, (std::vector<bool>{true, false}));
    d._eng_mon_timer.update_interval(0);
}

void installSchema(bool with_cluster_row);

// A Tuesday, 16 Jun 2026 10:00 UTC; the records below are of that week.
time_t cappingNow() { return 1781604000; }

// Stores the raw bytes of e under the key, without a terminating null. The file is opened and
// closed for each record, so everything is written and nothing is held open when the daemon opens
// the same file.
void storeRecord(const std::string& path, const std::string& key, const host_energy& e) {
    // O_CREAT makes the file on the first call, and later calls add to it. The path is a base
    // name: the test later looks for it with ".pag" appended.
    QvDbm* db = dbm_open4(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_NE(db, nullptr);
    datum k;
    k.dptr = const_cast<char*>(key.data());
    k.dsize = static_cast<int>(key.size());
    datum v;
    // A datum takes a pointer to non-const data, hence the casts here and for the key.
    v.dptr = reinterpret_cast<char*>(const_cast<host_energy*>(&e));
    v.dsize = sizeof e;
    ASSERT_EQ(dbm_store4(db, k, v, 1), 0);
    dbm_close4(db);
}

TEST(ResMgrConfig, CappingSetUpRestoresTheQueueAndAReconfigurationKeepsItsFile) {
    RmFiles f;
    // The time zone and the clock are fixed before the daemon starts, so the stored times relate
    // to "now" in the same way on every host. tzset makes the C library read the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    PowerClock::set(cappingNow, nullptr);
    const std::string path = f.root + "/capping/QvEngQueue";
    host_energy e;
    e.ac_eng = 50.0;
    e.dc_eng = 20.0;
    e.ac_eng_accu = 500.0;
    e.dc_eng_accu = 200.0;
    e.first_update_time = 1;
    // One hour before the fixed clock, so 09:00 UTC on the same day.
    e.last_update_time = cappingNow() - 3600;
    // Stored before startUp, since the queue is read back while the parameters are read. Without
    // the header record the daemon would ask for a reset, as the test before this one shows.
    storeRecord(path, "_queue_header", e);
    storeRecord(path, "_non_comp_nodes", e);
    storeRecord(path, "n1", e);
    const std::string on = "ENERGY_CAPPING_THRESHOLD = 5.5\nENERGY_CAPPING_LOG = " + f.root +
                           "/log/cap\nENERGY_CAPPING_DATA_DIR = " + f.root + "/capping\n";
    f.config(on);
    TestResMgr d;
    LogCapture cap(kMask);
    ASSERT_EQ(startUp(d), 0);
    EXPECT_NE(cap.take().find("read energy capping data from the queue\n"), std::string::npos);
    ASSERT_NE(d.queue_header, nullptr);
    EXPECT_TRUE(d.resets.empty()) << "a restored header is not reset";
    // The first parameter reading: the accumulated values start again.
    EXPECT_EQ(d.queue_header->ac_eng, 50.0);
    // The first reading clears the accumulated values of the header and of _non_comp_nodes, while
    // the current value 50.0 is kept. The record of n1 keeps its 500.0, as checked below.
    EXPECT_EQ(d.queue_header->ac_eng_accu, 0.0);
    EXPECT_EQ(d.queue_header->dc_eng_accu, 0.0);
    // The stored time 1 is replaced by the start time of the parameters, so the new accumulation
    // has a matching beginning.
    EXPECT_EQ(d.queue_header->first_update_time, d.params_st_time);
    NodeEnergyData* nc = d.getNodeEnergy("_non_comp_nodes", false);
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(nc->_energy.ac_eng_accu, 0.0);
    EXPECT_EQ(d.getNodeEnergy("n1", false)->_energy.ac_eng_accu, 500.0);
    // Twice the 50.0 that each record holds, although three records were stored, so the total is
    // not a plain sum over the file.
    EXPECT_EQ(d.updated_aceng, 100.0);

    // Off: the state goes, the file stays.
    f.config("");
    d.handleSighup();
    EXPECT_EQ(d.capping_queue, nullptr);
    EXPECT_EQ(d.queue_header, nullptr);
    // The node records go together with the queue, so a pointer obtained before this reading, such
    // as nc, must not be used from here on.
    EXPECT_EQ(d.getNodeEnergy("n1", false), nullptr);
    struct stat st;
    // The .pag file holds the data pages of the dbm database. It has to survive for the next
    // switch-on to read the records back.
    EXPECT_EQ(stat((path + ".pag").c_str(), &st), 0);

    // On again: read back, and no longer the first reading.
    f.config(on);
    d.handleSighup();
    ASSERT_NE(d.queue_header, nullptr);
    // This is the 500.0 that storeRecord wrote: the clearing at start-up did not reach the file,
    // and this second switch-on does not clear the value again.
    EXPECT_EQ(d.queue_header->ac_eng_accu, 500.0);
    EXPECT_NE(d.getNodeEnergy("n1", false), nullptr);
    d._eng_mon_timer.update_interval(0);
    // The clock and the time zone belong to the whole process, so both are put back for the tests
    // that follow.
    PowerClock::set(nullptr, nullptr);
    unsetenv("TZ");
    tzset();
}

TEST(ResMgrConfig, ADatabaseConnectionNamesItsSourceAndNeverThePassword) {
    RmFiles f;
    {
        TestResMgr d;
        ASSERT_EQ(startUp(d), 0);
        // The capture starts after startUp, so start-up's own lines cannot spoil the check that
        // the call logs nothing.
        LogCapture cap(kMask);
        EXPECT_EQ(d.create_db_connection(), nullptr);
        EXPECT_EQ(cap.take(), "") << "not configured: nothing logged";
    }
    installSchema(true);
    // An unusual string, so that finding it anywhere in the log can only mean that the password
    // was printed.
    const std::string secret = "pw-Very-Secret-77";
    f.write("etc/cfgloc", "type = sqlite\ndsn = qv_rm\nuser = rmuser\npassword = " + secret + "\n");
    // The file holds a password, so its mode is narrowed to the owner whatever the umask gave it.
    chmod((f.root + "/etc/cfgloc").c_str(), 0600);
    setenv("QV_CFGLOC", (f.root + "/etc/cfgloc").c_str(), 1);
    f.master("QuarvDB = qv_rm\n");
    // The capture is opened before the daemon starts, so the password check also covers the
    // connections start-up makes, not just the one asked for below.
    LogCapture cap(kMask | D_SPOOL);
    {
        TestResMgr d;
        ASSERT_EQ(startUp(d), 0);
        DBConnection* c = d.create_db_connection();
        ASSERT_NE(c, nullptr);
        // The connection belongs to the caller, which closes and deletes it.
        c->disconnect();
        delete c;
    }
    const std::string log = cap.take();
    // The file names no schema, and the line shows the user name in its place.
    EXPECT_NE(log.find(": create a db(sqlite) connection with db=qv_rm, user=rmuser, schema=rmuser\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("A new db connection has been established.\n"), std::string::npos);
    EXPECT_EQ(log.find(secret), std::string::npos) << "the password is in no log";
    unsetenv("QV_CFGLOC");
    // The pool is reached through static calls and is not part of the daemon, so the test that
    // used it shuts it down.
    DBConnectionPool::terminate();
}

TEST(ResMgrConfig, TopologyTrees) {
    {
        RmFiles f;
        // Names carry a prefix of their own in each test. A machine that has left the
        // configuration can still be found by name, so a name used twice could bring old state
        // into another test.
        f.admin(machine("topo-a1") + machine("topo-a2"));
        TestResMgr d;
        LogCapture cap(kMask);
        ASSERT_EQ(startUp(d), 0);
        // No machine has an index key, so all four trees stay empty and no enqueue is logged.
        EXPECT_EQ(d.globalSuperNodePath.size(), 0u);
        EXPECT_EQ(d.globalSuperSegmentPath.size(), 0u);
        EXPECT_EQ(d.globalShuffleSegmentPath.size(), 0u);
        EXPECT_EQ(d.globalSectorPath.size(), 0u);
        EXPECT_EQ(cap.text().find("RES "), std::string::npos);
    }
    RmFiles f;
    f.admin(machine("topo-b1", "  super_node = 7\n") + machine("topo-b2", "  super_node = 7\n") +
            machine("topo-b3"));
    TestResMgr d;
    LogCapture cap(kMask);
    ASSERT_EQ(startUp(d), 0);
    const std::string log = cap.take();
    // Two machines share index 7 and make one entry at the top of the tree, while each of them is
    // logged as enqueued once. topo-b3 has no index and adds nothing.
    EXPECT_EQ(d.globalSuperNodePath.size(), 1u);
    EXPECT_EQ(count(log, "RES supernode: ResMgrDaemon::reconfig: topo-b1 has been enqueued to BTreeManager (OK).\n"),
              1u);
    EXPECT_EQ(count(log, "RES supernode: ResMgrDaemon::reconfig: topo-b2 has been enqueued to BTreeManager (OK).\n"),
              1u);

    // topo-b3 leaves the configuration: a later reading passes it by
    // without its lock (the test holds it meanwhile).
    f.admin(machine("topo-b1", "  super_node = 7\n") + machine("topo-b2", "  super_node = 7\n"));
    // Fetched while topo-b3 is still configured. The object stays usable after the reading that
    // drops it, which the isCurrent check relies on.
    ResMgrMachine* gone = rm("topo-b3");
    ASSERT_NE(gone, nullptr);
    gone->objectLock().p();
    Semaphore& lock = QvConfigReadLock::processLock();
    // init_params is called directly here, so the test takes the write hold that config takes
    // around it at start-up.
    CONFIG_WRITE_LOCK(lock);
    EXPECT_EQ(d.init_params(), 0);
    CONFIG_RELEASE_LOCK(lock);
    EXPECT_FALSE(gone->isCurrent());
    gone->objectLock().v();
    EXPECT_EQ(cap.take().find("lock for machine topo-b3"), std::string::npos);
}

TEST(ResMgrConfigDeath, SegmentWithoutSuperNodeEndsTheProcess) {
    // The threadsafe style starts the test binary anew for the child instead of going on from a
    // plain fork, which suits a daemon that runs threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            RmFiles f;
            f.admin(machine("topo-c1", "  super_segment = 3\n"));
            TestResMgr d;
            startUp(d);
        },
        ::testing::ExitedWithCode(1), "config: The super node index for the resmgr machine is -1");
}

// Prepares the database behind "qv_rm" for a test. A failed ASSERT leaves this function but not
// the calling test.
void installSchema(bool with_cluster_row) {
    DBConnection c;
    ASSERT_EQ(c.connect("qv_rm", "", "", ""), 0) << c.lastError().c_str();
    // Several tests call this on the same database file, so the installation must also return 0
    // when the schema is already there.
    ASSERT_EQ(DBSchema::install(c), 0);
    TxObject tx(&c);
    TQV_Cluster row;
    row.setBitMap(TQV_Cluster::COL_CLUSTER_NAME);
    // The condition is empty, so the delete covers all rows of the table. A cluster row from an
    // earlier test would otherwise give an id where the test expects none.
    tx.del(row, DBCondition());
    if (with_cluster_row) {
        // The bit map names the columns the statement carries, so it is widened to include the id
        // before the insert.
        row.setBitMap(TQV_Cluster::COL_CLUSTER_ID | TQV_Cluster::COL_CLUSTER_NAME);
        row.clusterID = 4;
        row.cluster_name = "qv_cluster";
        ASSERT_EQ(tx.insert(row), 0);
    }
    // Outside the if, so the delete takes effect even when no row is inserted.
    tx.commit();
}

TEST(ResMgrConfig, Database) {
    {
        RmFiles f;
        TestResMgr d;
        LogCapture cap(kMask);
        ASSERT_EQ(startUp(d), 0);
        EXPECT_NE(cap.text().find("Warning: virtual int ResMgrDaemon::config(): DB is not configured, energy aware "
                                  "management will be disabled.\n"),
                  std::string::npos);
        EXPECT_EQ(d._local_cluster_id, -1);
    }
    {
        installSchema(false);
        RmFiles f;
        f.master("QuarvDB = qv_rm\n");
        TestResMgr d;
        LogCapture cap(kMask);
        ASSERT_EQ(startUp(d), 0);
        // The missing cluster row is reported first and the missing coefficients second, and
        // neither stops start-up. coeffs is false here, so the real reading runs against the empty
        // tables.
        expectInOrder(cap.text(), {"Error: virtual int ResMgrDaemon::config(): Failed to get clusterID from table "
                                   "TQV_Cluster, all energy aware related DB operations will fail.\n",
                                   "Warning: virtual int ResMgrDaemon::config(): Failed to read coefficients from "
                                   "DB, energy aware management will be disabled.\n"});
        EXPECT_EQ(d._local_cluster_id, -1);
    }
    installSchema(true);
    RmFiles f;
    f.master("QuarvDB = qv_rm\n");
    f.admin(machine("db-m1") + machine("db-m2", "  startd_runs_here = false\n"));
    TestResMgr d;
    // Set before startUp, which reads the coefficients. The single element made by the override is
    // the count of 1 checked below.
    d.coeffs = true;
    LogCapture cap(kMask);
    ASSERT_EQ(startUp(d), 0);
    EXPECT_EQ(d._local_cluster_id, 4);
    EXPECT_EQ(QvConfig::this_cluster->get_energy_aware_enabled(), 1);
    EXPECT_EQ(QvConfig::this_cluster->energy_coeff_count(), 1);
    EXPECT_EQ(rm("db-m1")->energy_aware_enabled(), 1);
    // db-m2 has startd_runs_here = false and stays at 0 although the cluster is enabled.
    EXPECT_EQ(rm("db-m2")->energy_aware_enabled(), 0);

    // The database leaves the configuration: energy awareness goes off.
    f.master("");
    d.handleSighup();
    // The coefficients could still be had from the override, so it is the missing QuarvDB line
    // alone that switches off the cluster and its machines.
    EXPECT_EQ(QvConfig::this_cluster->get_energy_aware_enabled(), 0);
    EXPECT_EQ(rm("db-m1")->energy_aware_enabled(), 0);
    DBConnectionPool::terminate();
}

TEST(ResMgrConfigDeath, UnopenableDataSourceShutsDownWithZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A statement that simply returns makes EXPECT_EXIT fail, so a start-up that carried on
    // without the data source would not pass for an exit with 0.
    EXPECT_EXIT(
        {
            RmFiles f;
            f.master("QuarvDB = qv_no_such_source\n");
            TestResMgr d;
            startUp(d);
        },
        ::testing::ExitedWithCode(0), "");
}

std::mutex power_mutex;
std::condition_variable power_cv;
// Guarded by power_mutex, because the counting function runs on the thread that start-up makes and
// the test reads the count on its own.
int power_runs = 0;
void countingPowerInit() {
    std::lock_guard<std::mutex> g(power_mutex);
    ++power_runs;
    power_cv.notify_all();
}

TEST(ResMgrConfig, S3Decision) {
    // Puts the counting function in place of the real thread body. The pointer is static, so the
    // end of the test sets powerInitThread again.
    ResMgrDaemon::power_init_body = &countingPowerInit;
    struct Case {
        const char* name;
        int voltnode;
        bool node_policy;
        int cluster_policy;
        const char* line;
        int threads;
    };
    // One policy of either kind starts one thread. Both together switch S3 off with a warning, and
    // without the power command the policies do not matter. _s3_support follows voltnode alone, so
    // it is true in the first row although no thread runs.
    const Case cases[] = {
        {"both", 1, true, 1, "WARN: both machine policy and new policy are configed, disable S3!\n", 0},
        {"node policy only", 1, true, 0, "Energy: S3 function is enabled on this cluster.\n", 1},
        {"cluster policy only", 1, false, 2, "Energy: S3 function is enabled on this cluster.\n", 1},
        {"no power command", 0, true, 1, "Energy: S3 function is disabled on this cluster.\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RmFiles f;
        f.config("CLUSTER_POWER_POLICY = " + std::to_string(c.cluster_policy) + "\nPOWER_RESUME_WAIT_TIME = 9\n");
        // A node under the policy "all", as the machine groups give it.
        if (c.node_policy)
            f.admin("s3group: type = machine_group\n" +
                    machine("s3-node", "  machine_group = s3group\n  power_management_policy = all\n"));
        TestResMgr d;
        d.voltnode = c.voltnode;
        {
            std::lock_guard<std::mutex> g(power_mutex);
            power_runs = 0;
        }
        LogCapture cap(kMask);
        ASSERT_EQ(startUp(d), 0);
        const std::string log = cap.take();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(d._s3_support, c.voltnode == 1);
        if (c.threads == 1) {
            EXPECT_NE(log.find("voltnode wait time is set to 9\n"), std::string::npos);
            std::unique_lock<std::mutex> lk(power_mutex);
            // The predicate is checked under the mutex before waiting, so a thread that ran before
            // this line is not missed. The 20 seconds are a limit for a failure, not a delay.
            EXPECT_TRUE(power_cv.wait_for(lk, std::chrono::seconds(20), [] { return power_runs > 0; }));
            EXPECT_EQ(power_runs, 1);
        } else {
            std::lock_guard<std::mutex> g(power_mutex);
            EXPECT_EQ(power_runs, 0);
        }
    }
    ResMgrDaemon::power_init_body = &powerInitThread;
}

// An empty record of a command nobody else sends: once it arrives, all that
// was queued before it has arrived.
class Sentinel : public OutboundTransAction {
public:
    // Number 990 sets it apart from the daemon's own commands, so the test can wait for it by
    // number.
    Sentinel() : OutboundTransAction(990, SockStream) {}
    void do_command() override {
        stream->encode();
        stream->endofrecord(TRUE);
    }
};

TEST(ResMgrReconfig, EdgeCases) {
    RmFiles f;
    Peer cm;
    // The address is the one etc/hosts gives for cmhost, so the queue to that machine ends at this
    // peer.
    const int port = cm.listenTcp("127.0.0.62");
    ASSERT_GT(port, 0);
    const std::string stanzas = machine("rc-a", "  super_node = 1\n  region = north\n") +
                                machine("rc-b", "  super_node = 1\n") +
                                machine("rc-fenced-up", "  super_node = 2\n  schedd_fenced = true\n") +
                                machine("rc-fenced-down", "  super_node = 2\n  schedd_fenced = true\n") +
                                machine("rc-never-active", "  super_node = 2\n");
    // rc-leaves is kept out of the shared stanzas, so writing them alone later removes just this
    // machine.
    f.admin(stanzas + machine("rc-leaves", "  super_node = 2\n"));
    f.config("RAS_DIR = " + f.root + "/ras\n");
    TestResMgr d;
    LogCapture cap(kMask);
    ASSERT_EQ(startUp(d), 0);
    EXPECT_EQ(rm("rc-a")->getMyRegion(), "north");
    EXPECT_EQ(rm("rc-b")->getMyRegion(), "");
    Machine* cmm = Machine::get_machine("cmhost");
    // The peer never reports a version itself, so the test gives the machine one before the queue
    // is attached.
    cmm->setVersion(240);
    d.setCollectorQueue(new MachineStreamQueue("collector", port, AfInet, MachineQueue::QV_TOL), cmm);

    // The records as reports would have left them.
    auto set = [](const char* name, uint32_t flags) {
        ResMgrMachine* m = rm(name);
        // Replaces the whole set of flags, so nothing from start-up remains. The name must be a
        // configured machine, as the pointer is used unchecked.
        m->status_flags = flags;
    };
    const uint32_t up = ResMgrMachine::ACTIVE | ResMgrMachine::SCHEDD_UP | ResMgrMachine::STARTD_UP |
                        ResMgrMachine::CONNECTED;
    set("rc-a", up);
    set("rc-fenced-up", up);
    set("rc-fenced-down", ResMgrMachine::ACTIVE | ResMgrMachine::STARTD_UP);
    set("rc-leaves", up);
    set("rc-never-active", ResMgrMachine::STARTD_UP);
    // Drops start-up's lines, among them the first enqueues, so the counts below belong to the
    // reconfiguration alone.
    cap.take();

    // Unchanged, authentication off: only the fenced schedd that is up goes
    // down; every indexed machine's enqueue fails; one 246.
    Semaphore& lock = QvConfigReadLock::processLock();
    // Copied into a string, so the comparison after the reconfiguration does not depend on what
    // state() returns later.
    const std::string free_state = lock.state();
    d.handleSighup();
    std::string log = cap.take();
    EXPECT_EQ(count(log, "Schedd on machine "), 1u) << log;
    EXPECT_NE(log.find("Schedd on machine rc-fenced-up is down\n"), std::string::npos);
    EXPECT_NE(log.find("Send QVR_JOB_MGR_DOWN_EVENT to all registered processes.\n"), std::string::npos);
    EXPECT_EQ(count(log, "Startd on machine "), 0u);
    // These machines were enqueued at start-up, and enqueuing them again is reported as FAILED.
    // That is the expected outcome of an unchanged configuration.
    for (const char* m : {"rc-a", "rc-b", "rc-fenced-up", "rc-leaves"})
        EXPECT_NE(log.find(std::string("RES supernode: ResMgrDaemon::reconfig: ") + m +
                           " has been enqueued to BTreeManager (FAILED).\n"),
                  std::string::npos)
            << m;
    EXPECT_FALSE(rm("rc-fenced-up")->isSet(ResMgrMachine::SCHEDD_UP));
    EXPECT_FALSE(rm("rc-fenced-up")->isSet(ResMgrMachine::CONNECTED));
    // handleSighup takes and releases its own holds. Neither this thread nor the lock as a whole
    // may be left with one.
    EXPECT_EQ(QvConfigReadLock::heldByThisThread(lock), 0);
    EXPECT_EQ(std::string(lock.state()), free_state);
    d.queueCollector(new Sentinel);
    ASSERT_TRUE(cm.waitForCount(1, 990));
    // One 246 and the sentinel. A second 246 would have been queued before the sentinel and so
    // have arrived already.
    EXPECT_EQ(cm.received().size(), 2u);
    std::optional<Received> info = cm.next(SendEnergyAwareInfoOutboundTransaction::Command, 0);
    ASSERT_TRUE(info);
    // The low byte F6 is 246, the command's number.
    EXPECT_EQ(info->route, 0xC30000F6u);
    // Energy awareness off, no coefficient record.
    BodyReader body = info->reader();
    EXPECT_EQ(body.readInt(), 0);
    EXPECT_EQ(body.readInt(), 0);
    EXPECT_TRUE(body.ok() && body.atEnd());

    // Off: a machine that left keeps ACTIVE and its daemons.
    f.admin(stanzas);
    // rc-leaves is gone from the file but keeps its flags. The next step depends on this: there it
    // is still ACTIVE and can be taken down.
    d.handleSighup();
    log = cap.take();
    EXPECT_TRUE(rm("rc-leaves")->isSet(ResMgrMachine::ACTIVE));
    EXPECT_EQ(log.find("on machine rc-leaves is down"), std::string::npos);

    // On: it loses ACTIVE, its startd and then its schedd go down; the one
    // that never was ACTIVE is left alone.
    f.config("RAS_DIR = " + f.root + "/ras\nMACHINE_AUTHENTICATE = true\n");
    // rc-never-active is the last stanza of the string, so cutting at its name removes that
    // machine and no other. A stanza added after it would be lost as well.
    f.admin(stanzas.substr(0, stanzas.find("rc-never-active")));
    d.handleSighup();
    log = cap.take();
    ResMgrMachine* left = rm("rc-leaves");
    EXPECT_FALSE(left->isSet(ResMgrMachine::ACTIVE));
    EXPECT_FALSE(left->isSet(ResMgrMachine::STARTD_UP));
    EXPECT_FALSE(left->isSet(ResMgrMachine::SCHEDD_UP));
    // The startd goes down first, then the machine's event is sent, and the schedd follows. All
    // three lines come from a machine that had left one reading earlier.
    expectInOrder(log, {"Startd on machine rc-leaves is down\n",
                        "Send QVR_MACHINE_DOWN_EVENT for machine rc-leaves to all registered processes.\n",
                        "Schedd on machine rc-leaves is down\n"});
    EXPECT_TRUE(rm("rc-never-active")->isSet(ResMgrMachine::STARTD_UP));
    EXPECT_EQ(log.find("rc-never-active is down"), std::string::npos);
    EXPECT_EQ(log.find("rc-fenced-down is down"), std::string::npos);
    // The RAS module is detached before its file is read.
    RASModule::setDefRASModule(nullptr);
    std::ifstream ras(f.root + "/ras/RM.RAS");
    const std::string ras_text((std::istreambuf_iterator<char>(ras)), std::istreambuf_iterator<char>());
    EXPECT_NE(ras_text.find("QV001000"), std::string::npos) << ras_text;
    EXPECT_NE(ras_text.find("QV001001"), std::string::npos) << ras_text;

    // Only the last machine in name order without an index: topology
    // scheduling ends at 0.
    f.admin(machine("rc-a", "  super_node = 1\n") + machine("rc-zz-last"));
    d.handleSighup();
    EXPECT_EQ(QvConfig::this_cluster->supportTopologyScheduling(), 0);
    // The queue is taken from the daemon before the peer and the other locals of the test are
    // destroyed.
    d.setCollectorQueue(nullptr, nullptr);
}

// Where a counted transaction tells that it was dropped.
std::mutex& droppedLock() {
    // A static inside a function is built on first use and shared by every Counted type, whatever
    // its base class.
    static std::mutex x;
    return x;
}
std::condition_variable& dropped() {
    static std::condition_variable c;
    return c;
}

// Counts its attempts through reInit and tells when it is dropped.
template <class Base>
class Counted : public Base {
public:
    // The first two arguments refer to the test's own variables and the rest go to the base class.
    // Those variables must outlive the transaction, so a test waits for gone before it leaves
    // their scope.
    template <class... Args>
    Counted(std::atomic<int>& a, std::atomic<bool>& g, Args&&... args)
        : Base(std::forward<Args>(args)...), attempts(a), gone(g) {}
    ~Counted() override {
        // gone is set under the lock, so a waiter cannot miss the notification between its check
        // and its sleep. Notifying before the lock is released also means the test cannot move on
        // while this body still runs.
        std::lock_guard<std::mutex> l(droppedLock());
        gone = true;
        dropped().notify_all();
    }
    int reInit(int attempt) override {
        // Counts first and then lets the base class decide whether another attempt follows, so the
        // last attempt is counted too.
        ++attempts;
        return Base::reInit(attempt);
    }
    std::atomic<int>& attempts;
    std::atomic<bool>& gone;
};

// 246 and 259 to a peer that refuses the connection: three attempts, then
// the transaction is dropped.
TEST(ResMgrConfig, AMachinesRegionIsItsStanzasElseItsMachineGroups) {
    RmFiles f;
    const std::string regions =
        "north: type = region\n  region_mgr_list = rmhost\nsouth: type = region\n  region_mgr_list = rmhost\n";
    // Writes the whole admin file anew with nothing changed but the region of group gs. The four
    // machines cover a region of their own beside a group, a group's region, a group without one
    // and no group at all.
    auto groups = [&](const char* gs_region) {
        f.admin(machine("rr-own", "  region = north\n  machine_group = gs\n") +
                machine("rr-grouped", "  machine_group = gs\n") + machine("rr-none", "  machine_group = gx\n") +
                machine("rr-alone") + "gs: type = machine_group\n  region = " + gs_region +
                "\ngx: type = machine_group\n" + regions);
    };
    groups("south");
    TestResMgr d;
    ASSERT_EQ(startUp(d), 0);
    struct Row {
        const char* machine;
        const char* region;
        const char* after_reread;
    } rows[] = {{"rr-own", "north", "north"},
                {"rr-grouped", "south", "north"},
                {"rr-none", "", ""},
                {"rr-alone", "", ""}};
    // rr-own keeps north although its group says south, and rr-grouped takes south from the group.
    // The other two end with an empty region.
    for (const Row& r : rows) EXPECT_EQ(rm(r.machine)->getMyRegion(), r.region) << r.machine;
    // A reading follows the group's new region.
    groups("north");
    // init_params runs under the write hold here, as it does inside config.
    Semaphore& lock = QvConfigReadLock::processLock();
    CONFIG_WRITE_LOCK(lock);
    EXPECT_EQ(d.init_params(), 0);
    CONFIG_RELEASE_LOCK(lock);
    for (const Row& r : rows) EXPECT_EQ(rm(r.machine)->getMyRegion(), r.after_reread) << r.machine;
}

TEST(ResMgrRetries, ARefusingPeerGetsThreeAttempts) {
    int port;
    {
        // The peer is used just to obtain a port. Its listener closes at the end of the block, so
        // connections to that port are refused afterwards.
        Peer closed;
        port = closed.listenTcp("127.0.0.63");
        ASSERT_GT(port, 0);
    }
    // Shortens the base of the waits between attempts from 1000 to 1 millisecond. It is static, so
    // the last line of the test puts 1000 back.
    MachineQueue::retry_base_ms = 1;
    auto* q = new MachineStreamQueue("collector", port, AfInet, MachineQueue::QV_TOL);
    Machine* peer = Machine::get_machine("127.0.0.63");
    ResMgrDaemon d;
    d.setCollectorQueue(q, peer);
    Vector<string> nodes(0, 5);
    nodes.insert(string("n1"));
    const struct {
        int command;
        // The two transactions take different constructor arguments, so each row brings a function
        // that builds its own.
        std::function<OutboundTransAction*(std::atomic<int>&, std::atomic<bool>&)> make;
    } cases[] = {
        {246,
         [](std::atomic<int>& a, std::atomic<bool>& g) {
             return new Counted<SendEnergyAwareInfoOutboundTransaction>(a, g, nullptr);
         }},
        {259,
         [&](std::atomic<int>& a, std::atomic<bool>& g) {
             return new Counted<ChgPowerStateRetCodeOutboundTransaction>(a, g, nodes, 1, string());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::atomic<int> attempts{0};
        std::atomic<bool> gone{false};
        OutboundTransAction* t = c.make(attempts, gone);
        // Checked before queuing: afterwards the queue owns the transaction and may delete it at
        // any moment, so t is not used again.
        EXPECT_EQ(t->getCommand(), c.command);
        d.queueCollector(t);
        {
            std::unique_lock<std::mutex> lk(droppedLock());
            // Waiting for the drop also keeps attempts and gone alive long enough, as the
            // transaction refers to both until its destructor has run.
            EXPECT_TRUE(dropped().wait_for(lk, std::chrono::seconds(30), [&] { return gone.load(); }));
        }
        EXPECT_EQ(attempts.load(), 3);
    }
    d.setCollectorQueue(nullptr, nullptr);
    MachineQueue::retry_base_ms = 1000;
}

}  // namespace

namespace {

// 223 over a socket pair: the host names answered, or none when nothing
// came back.
std::optional<std::vector<std::string>> queryRegisteredHosts() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return std::nullopt;
    QvStream rm(new FileDesc(sv[0]), 5);
    QvStream peer(new FileDesc(sv[1]), 5);
    rm.decode();
    Machine* from = QvMachine::get_machine("rmhost");
    CommandDriver<QueryRegisteredHostsInboundTransaction>::run(rm, from, nullptr);
    pollfd p{sv[1], POLLIN, 0};
    // The handler has already run on this thread, so an answer is waiting by now or will not come.
    // Timeout 0 keeps the read below from blocking when there is none.
    if (poll(&p, 1, 0) != 1) return std::nullopt;
    peer.decode();
    Vector<string> hosts(0, 5);
    if (!peer.route(hosts)) return std::nullopt;
    std::vector<std::string> out;
    for (int i = 0; i < hosts.size(); ++i) out.push_back(hosts[i].c_str());
    return out;
}

// Needs the schema from installSchema. The bit map has to name both columns that are filled in,
// and the commit makes the row visible to the daemon's own connection.
void registerHostRow(const char* host, const char* master) {
    DBConnection c;
    ASSERT_EQ(c.connect("qv_rm", "", "", ""), 0) << c.lastError().c_str();
    TxObject tx(&c);
    TQVR_RegisteredHost row;
    row.setBitMap(TQVR_RegisteredHost::COL_HOST_NAME | TQVR_RegisteredHost::COL_MASTER_HOST);
    row.host_name = host;
    row.master_host = master;
    ASSERT_EQ(tx.insert(row), 0) << tx.lastError().c_str();
    tx.commit();
}

}  // namespace

TEST(ResMgrConfig, RegisteredHostsComeFromTheDatabaseWithTheGroupMembersMerged) {
    const std::string groups = "rh-g1: type = machine_group\n"
                               "rh-a: type = machine\n  machine_group = rh-g1\n"
                               "rh-b: type = machine\n  machine_group = rh-g1\n";
    {
        RmFiles f;
        f.admin(groups);
        TestResMgr d;
        ASSERT_EQ(startUp(d), 0);
        LogCapture cap(kMask | D_COMMAND | D_MACHINE);
        // Without a database the handler logs the refusal and sends nothing back, not even an
        // empty list.
        EXPECT_EQ(queryRegisteredHosts(), std::nullopt);
        EXPECT_NE(cap.text().find("virtual void QueryRegisteredHostsInboundTransaction::do_command(): Configuration "
                                  "host rmhost queried registered machine list but config database is not in use\n"),
                  std::string::npos)
            << cap.text();
    }
    installSchema(true);
    // Inserted with rh-z.example first, while the answer lists rh-a first, so the order of the
    // answer is not that of the inserts.
    registerHostRow("rh-z.example", "m1");
    registerHostRow("rh-a", "m1");
    RmFiles f;
    f.master("QuarvDB = qv_rm\n");
    f.admin(groups);
    TestResMgr d;
    ASSERT_EQ(startUp(d), 0);
    LogCapture cap(kMask | D_COMMAND | D_MACHINE);
    // The two registered hosts come first, then the group members not yet listed. rh-a is already
    // there, so rh-b alone is merged, which gives one "Merging" line and a size of 3.
    EXPECT_EQ(queryRegisteredHosts(), (std::vector<std::string>{"rh-a", "rh-z.example", "rh-b"}));
    const std::string text = cap.text();
    EXPECT_EQ(count(text, "Merging configured host"), 1u) << text;
    expectInOrder(text, {"@@@ QueryRegisteredHosts transaction received from rmhost\n",
                         "Merging configured host rh-b to registered hosts\n", "Registered hostlist size =3\n",
                         "Found registered host[0]=rh-a in list\n", "Found registered host[1]=rh-z.example in list\n",
                         "Found registered host[2]=rh-b in list\n"});
    DBConnectionPool::terminate();
}
