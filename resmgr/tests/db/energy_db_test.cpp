// Energy coefficients and energy policy tags in the database: the
// coefficient read, the tag reads and their filters, the two removals with
// their rollback, and the stale-tag run, on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base_class/DBConnection.h"
#include "base_class/DBConnectionPool.h"
#include "base_class/DBSchema.h"
#include "base_class/TQVR_EnergyCoEfficients.h"
#include "base_class/TQVR_EnergyPolicyTag.h"
#include "base_class/TxObject.h"
#include "api/common/QueryAnswers.h"
#include "api/common/QueryParms.h"
#include "config/QvCluster.h"
#include "config/QvConfigReader.h"
#include "config/tests/ConfigFiles.h"
#include "energy/QvEnergyTag.h"
#include "fwork/AllCommands.h"
#include "fwork/InetListenInfo.h"
#include "fwork/RouteDaemon.h"
#include "standins/peer/PeerConnection.h"
#include "resmgr/ResMgrDaemon.h"
#include "testing/TestDataSource.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"
#include "util/PowerClock.h"

namespace {

// Sets up each case once per backend, on a database that the fixture connects to and fills with
// rows of known values. The fixture keeps one connection for writing and inspecting rows while the
// daemon under test opens its own to the same source, so a result has to travel through the
// database. DbResMgr can also refuse a connection or cut a fetch short after a set number of rows.
// SetUp pins the clock and TearDown gives it back. The coefficient tests bracket their reads with
// DBConnectionPool::init and terminate, while tag reads get their connections from
// create_db_connection.
constexpr uint64_t kMask = D_ALWAYS | D_FULLDEBUG;
constexpr int kCluster = 4;
// Row ages are written relative to this instant, so kNow - 86400 is exactly one day old however
// long a test takes to run.
constexpr time_t kNow = 1781604000;
time_t setNow() { return kNow; }

// A backend supplies a printable name and a make() whose source may turn out not to be ok(); SetUp
// then skips the test instead of failing it.
struct SqliteBackend {
    static constexpr const char* name = "SQLite";
    static TestDataSource make() { return TestDataSource::sqlite(); }
};
struct PostgresBackend {
    static constexpr const char* name = "PostgreSQL";
    static TestDataSource make() { return TestDataSource::postgres(); }
};
using Backends = ::testing::Types<SqliteBackend, PostgresBackend>;
struct BackendNames {
    template <typename T>
    static std::string GetName(int) {
        // gtest puts this in the suite name in place of the type's index, so a run reads
        // EnergyDb/SQLite or EnergyDb/PostgreSQL.
        return T::name;
    }
};

// The daemon's connections go to the test's database.
class DbResMgr : public ResMgrDaemon {
public:
    // The timers stop here, while the overrides and members of this class still exist; by the time
    // the base destructor runs, a timer would reach the base versions of the virtual methods.
    ~DbResMgr() override { stopTimers(); }
    // Gives a new connection to the test's source, or null when refuse is set or the connect
    // fails. The object is not recorded here, so it belongs to whoever asked for it.
    DBConnection* create_db_connection() override {
        // Counted before the refusal and the connect, so failed attempts are in the number too.
        ++connections;
        if (refuse) return nullptr;
        auto* c = new DBConnection();
        const int rc = c->connect(src->dsn.c_str(), src->user.c_str(), src->password.c_str(), src->schema.c_str());
        // Both 0 and 1 count as connected, as in SetUp; any other code frees the half-made object
        // and reports null.
        if (rc != 0 && rc != 1) {
            delete c;
            return nullptr;
        }
        return c;
    }
    // Breaks the fetches off after that many rows (-1: never).
    int fetchRow(TxObject& tx, TQVR_EnergyPolicyTag& row) override { return fetched(tx.fetch(row)); }
    // Both row types go through fetched(), so one pair of counters serves tags and coefficients.
    int fetchRow(TxObject& tx, TQVR_EnergyCoEfficients& row) override { return fetched(tx.fetch(row)); }
    // Passes on the real result until break_after rows have gone through, then turns a good row
    // into -1. With break_after 2 the counter is 0 and 1 for the first two rows, which pass, and 2
    // for the third, which fails. A real end or error is returned as it is and not counted.
    int fetched(int rc) {
        if (rc != 0 || break_after < 0) return rc;
        if (rows_fetched++ >= break_after) return -1;
        return rc;
    }
    int break_after = -1;
    // Runs on across reads and is not cleared by a new query, so a test sets it to 0 before it
    // expects another read to get break_after rows.
    int rows_fetched = 0;
    // Borrowed from the fixture, which has to keep the source alive as long as the daemon can ask
    // for connections.
    const TestDataSource* src = nullptr;
    // Atomic, so connections made on different threads are all counted.
    std::atomic<int> connections{0};
    bool refuse = false;
};

// The field order matters, because the tests fill rows by position. {"t", 1001, 1200} leaves the
// last three at their defaults: step host.1.0, used at kNow, in the daemon's own cluster.
struct TagRow {
    std::string name;
    int uid;
    int freq;
    std::string step = "host.1.0";
    int64_t last = kNow;
    int cluster = kCluster;
};

// Copies by length, so the result does not depend on where a NUL stands.
std::string str(const string& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }

template <class Backend>
class EnergyDb : public ::testing::Test {
protected:
    void SetUp() override {
        src = Backend::make();
        // The skip returns from SetUp before conn and d are made, and gtest then leaves out the
        // test body.
        if (!src.ok()) GTEST_SKIP() << src.why;
        conn = std::make_unique<DBConnection>();
        const int rc = conn->connect(src.dsn.c_str(), src.user.c_str(), src.password.c_str(), src.schema.c_str());
        ASSERT_TRUE(rc == 0 || rc == 1) << conn->lastError().c_str();
        // The tables have to exist before the daemon or a helper issues its first statement.
        ASSERT_EQ(DBSchema::install(*conn), 0) << conn->lastError().c_str();
        d = std::make_unique<DbResMgr>();
        d->src = &src;
        // Set by hand because these tests start the daemon without its normal configuration. Reads
        // are confined to this cluster, so a row with another clusterID must not show up.
        d->_local_cluster_id = kCluster;
        PowerClock::set(setNow, nullptr);
    }
    // Also runs after a skipped or failed SetUp, when d is still null; reset() accepts that.
    void TearDown() override {
        PowerClock::set(nullptr, nullptr);
        d.reset();
    }
    // Needs the connection made by SetUp, so it is for use in test bodies.
    bool sqlite() const { return conn->kind() == DBConnection::SQLITE; }

    // Inserts one row per entry, with measures computed from the frequency so that a test can tell
    // which row a value came from. Frequency 2400 gives power 2500, saving -24, time -1400 and
    // degradation 2.4. A failed insert ends this helper and marks the test as failed.
    void tags(const std::vector<TagRow>& rows) {
        TxObject tx(conn.get());
        for (const TagRow& r : rows) {
            // A new object per row, so no column keeps a value from the row before.
            TQVR_EnergyPolicyTag t;
            t.setBitMap(TQVR_EnergyPolicyTag::COL_ALL);
            t.energy_tag_name = r.name.c_str();
            t.userid = r.uid;
            t.frequency = r.freq;
            t.clusterID = r.cluster;
            t.job_step_id = r.step.c_str();
            // The stored name is u0 for uid 0, not root. A read that finds rows for "root" must
            // therefore have turned the name into a uid and selected by userid.
            std::string user = "u";
            user += std::to_string(r.uid);
            t.user_name = user.c_str();
            t.last_used_time = r.last;
            t.power = 100.0 + r.freq;
            t.energy_saving_pct = -0.01 * r.freq;
            t.exec_time = 1000 - r.freq;
            t.perf_degrad_pct = 0.001 * r.freq;
            ASSERT_EQ(tx.insert(t), 0) << tx.lastError().c_str();
        }
    }
    // name/uid/freq of every row, sorted.
    std::vector<std::string> rowsLeft() {
        // Reads through the fixture's own connection, so it still works when the daemon is refused
        // one. The query has no condition and is not limited to one cluster.
        std::vector<std::string> out;
        TxObject tx(conn.get());
        TQVR_EnergyPolicyTag t;
        t.setBitMap(TQVR_EnergyPolicyTag::COL_ALL);
        EXPECT_EQ(tx.query(t), 0);
        while (tx.fetch(t) == 0)
            out.push_back(str(t.energy_tag_name) + "/" + std::to_string(t.userid) + "/" + std::to_string(t.frequency));
        // The query asks for no order; sorting makes the result comparable between backends and
        // between calls.
        std::sort(out.begin(), out.end());
        return out;
    }
    // A trigger that makes deleting the named tag fail (SQLite).
    void lockTag(const std::string& name) {
        // The name is pasted into both the trigger's name and a string literal, so it has to be a
        // plain identifier such as locked. RAISE(ABORT) undoes just the failing statement: deletes
        // made earlier in the same transaction stay in effect until somebody rolls it back, which
        // is what the tests look for.
        const std::string sql = "CREATE TRIGGER lock_" + name +
                                " BEFORE DELETE ON TQVR_EnergyPolicyTag WHEN OLD.energy_tag_name = '" + name +
                                "' BEGIN SELECT RAISE(ABORT, 'locked'); END";
        ASSERT_EQ(conn->execDirect(sql.c_str()), 0) << conn->lastError().c_str();
    }
    // Keeps the order of the list, so a test can check the order of the read itself or sort the
    // result first.
    std::vector<std::string> names(const Vector<QvEnergyTag*>& v) {
        std::vector<std::string> out;
        for (int i = 0; i < v.size(); ++i) out.push_back(v[i]->tagName + "/" + std::to_string(v[i]->userId));
        return out;
    }

    // Declared before the daemon, which holds a pointer to it; members are destroyed in reverse,
    // so the source goes last.
    TestDataSource src;
    std::unique_ptr<DBConnection> conn;
    std::unique_ptr<DbResMgr> d;
};
TYPED_TEST_SUITE(EnergyDb, Backends, BackendNames);

TYPED_TEST(EnergyDb, CoefficientsAreOneBlockOfSevenDoublesPerRow) {
    // The read runs with the pool set up on this backend's source. It is terminated at the end, so
    // a later test can start it on another source.
    DBConnectionPool::init(this->src.dsn.c_str(), this->src.user.c_str(), this->src.password.c_str(),
                           this->src.schema.c_str(), 1, 2);
    LogCapture cap(kMask);
    // An id below 1: null without a message.
    EXPECT_EQ(this->d->readCoeffsFromDB(0), nullptr);
    EXPECT_EQ(this->d->readCoeffsFromDB(-1), nullptr);
    EXPECT_EQ(cap.take(), "");
    // No rows.
    EXPECT_EQ(this->d->readCoeffsFromDB(kCluster), nullptr);
    EXPECT_NE(cap.take().find("Error: virtual Vector<datum>* ResMgrDaemon::readCoeffsFromDB(int): No coefficients "
                              "records are found in DB.\n"),
              std::string::npos);
    {
        TxObject tx(this->conn.get());
        // 999 is stored under cluster 5 and must be missing from the read; the others are inserted
        // out of order.
        for (int f : {2400, 1200, 1800, 999}) {
            TQVR_EnergyCoEfficients c;
            c.setBitMap(0xff);
            c.frequency = f;
            c.clusterID = f == 999 ? 5 : kCluster;
            // Each coefficient is the frequency plus a tenth per position, so two swapped columns
            // would show: for 1200 the block must read 1200, 1200.1, 1200.2 and on to 1200.6.
            c.coeff_a = f + 0.1;
            c.coeff_b = f + 0.2;
            c.coeff_c = f + 0.3;
            c.coeff_d = f + 0.4;
            c.coeff_e = f + 0.5;
            c.coeff_f = f + 0.6;
            ASSERT_EQ(tx.insert(c), 0) << tx.lastError().c_str();
        }
    }
    Vector<datum>* v = this->d->readCoeffsFromDB(kCluster);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->size(), 3);
    std::vector<int> freqs;
    for (int i = 0; i < v->size(); ++i) {
        // Seven doubles of 8 bytes: the frequency, converted to double, then the coefficients a to
        // f. The cluster id is not part of the block.
        ASSERT_EQ((*v)[i].dsize, 56);
        const auto* x = reinterpret_cast<const double*>((*v)[i].dptr);
        freqs.push_back(static_cast<int>(x[0]));
        for (int k = 1; k <= 6; ++k) EXPECT_DOUBLE_EQ(x[k], x[0] + 0.1 * k);
    }
    // The read's order is left open here, so the frequencies are compared after sorting.
    std::vector<int> sorted = freqs;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{1200, 1800, 2400})) << "only the cluster's rows";
    // Empties the vector but does not free it; the vector came as a pointer and is deleted
    // separately.
    this->d->clear_coefficients(*v);
    EXPECT_EQ(v->size(), 0);
    delete v;
    DBConnectionPool::terminate();
}

TYPED_TEST(EnergyDb, RowsOfOneNameAndUserMakeOneTagFromTheHighestFrequencyDown) {
    // The three rows of t/1000 go in as 1200, 2400, 1800, so a descending list cannot come from
    // insertion order. t/1001 shares the name but not the user, and the last row lies in cluster
    // 9.
    this->tags({{"t", 1000, 1200, "h.1.0", kNow - 30},
                {"t", 1000, 2400, "h.2.0", kNow - 10},
                {"t", 1000, 1800, "h.3.0", kNow - 20},
                {"t", 1001, 1200},
                {"other-cluster", 1000, 1200, "h.1.0", kNow, 9}});
    Vector<QvEnergyTag*> all = this->d->readAllETagsFromDB();
    std::vector<std::string> got = this->names(all);
    // Compared without sorting, so this also checks that the tags come ordered by name and user.
    EXPECT_EQ(got, (std::vector<std::string>{"t/1000", "t/1001"}));
    ASSERT_EQ(all.size(), 2);
    QvEnergyTag* t = all[0];
    // The lists run in parallel: index 0 of each belongs to 2400, index 1 to 1800 and index 2 to
    // 1200. For 1800 that means power 100 + 1800 = 1900 and time 1000 - 1800 = -800.
    EXPECT_EQ(t->frequencies, (std::vector<int>{2400, 1800, 1200}));
    EXPECT_EQ(t->powers, (std::vector<double>{2500.0, 1900.0, 1300.0}));
    EXPECT_EQ(t->times, (std::vector<int>{-1400, -800, -200}));
    EXPECT_EQ(t->savings.size(), 3u);
    EXPECT_DOUBLE_EQ(t->savings[0], -24.0);
    EXPECT_DOUBLE_EQ(t->degradations[2], 1.2);
    // The single-valued fields come from the 2400 row. It is the latest used here as well; the
    // stale-tag test has rows where the two differ.
    EXPECT_EQ(t->jobStepId, "h.2.0");
    EXPECT_EQ(t->userName, "u1000");
    EXPECT_EQ(t->lastUsedTime, kNow - 10);
    EXPECT_EQ(t->fullName(), "u1000.t");
    EXPECT_EQ(t->indexOfFrequency(1800), 1);
    this->d->clear_etags(all);
    // One connection serves the whole read, however many rows and tags it has.
    EXPECT_EQ(this->d->connections.load(), 1);
}

TYPED_TEST(EnergyDb, AFetchBrokenOffGivesNothing) {
    this->tags({{"t", 1000, 2400}, {"t", 1000, 2000}, {"u", 1000, 1200}});
    LogCapture cap(kMask);
    // The third fetch fails. Whole tags may have been gathered by then, and they must be dropped
    // with the rest.
    this->d->break_after = 2;
    Vector<QvEnergyTag*> all = this->d->readAllETagsFromDB();
    EXPECT_EQ(all.size(), 0) << "never a partial list";
    EXPECT_NE(cap.take().find("Not all energy policy tag records are read out from DB.\n"), std::string::npos);
    // Back to 0, so the filtered read also gets two rows before its failure.
    this->d->rows_fetched = 0;
    Vector<string> none(0, 5);
    EXPECT_EQ(this->d->readETagsFromDB(none, none, none).size(), 0);
    // A negative limit switches the break off without touching the counter; the same rows now give
    // the tags t and u.
    this->d->break_after = -1;
    EXPECT_EQ(this->d->readAllETagsFromDB().size(), 2);

    // The coefficients likewise.
    {
        TxObject tx(this->conn.get());
        for (int f : {1, 2, 3}) {
            TQVR_EnergyCoEfficients c;
            c.setBitMap(0xff);
            c.frequency = f;
            c.clusterID = kCluster;
            ASSERT_EQ(tx.insert(c), 0);
        }
    }
    DBConnectionPool::init(this->src.dsn.c_str(), this->src.user.c_str(), this->src.password.c_str(),
                           this->src.schema.c_str(), 1, 2);
    this->d->break_after = 1;
    // The counter stands at 3 after the broken filtered read. Left there, the first coefficient
    // fetch would fail at once instead of the second.
    this->d->rows_fetched = 0;
    EXPECT_EQ(this->d->readCoeffsFromDB(kCluster), nullptr);
    EXPECT_NE(cap.take().find("Error occured when reading coefficients records from DB, status=-1.\n"),
              std::string::npos);
    DBConnectionPool::terminate();
}

TYPED_TEST(EnergyDb, IdsAreJobsStepsOrNeither) {
    const struct {
        const char* id;
        int kind;
    } ids[] = {
        {"node1.7", 1},     {"node1.7.0", 2}, {"7", 0},        {"node1", 0},   {"node1.7.0.1", 0},
        {"n.7", 1},         {"ab", 0},        {"node1.7x", 0}, {".7", 0},      {"a.b.7", 1},
        {"h.1.2", 2},       {"", 0},          {"1.2", 1},      {"node1.", 0},
    };
    for (const auto& i : ids) EXPECT_EQ(ResMgrDaemon::jobOrStepId(string(i.id)), i.kind) << i.id;

    // Near misses for the job node1.7: node1.70.0 begins with the same text, xnode1.7.0 contains
    // it, and the value node1.7 has no step number. A job id selects its steps, so a and b alone
    // are found.
    this->tags({{"a", 1000, 1, "node1.7.0"},
                {"b", 1000, 1, "node1.7.1"},
                {"c", 1000, 1, "node1.70.0"},
                {"d", 1000, 1, "node1.7"},
                {"e", 1000, 1, "xnode1.7.0"}});
    const struct {
        const char* id;
        std::vector<std::string> found;
    } reads[] = {
        {"node1.7", {"a/1000", "b/1000"}},
        {"node1.7.0", {"a/1000"}},
        {"node1.70", {"c/1000"}},
        {"node1", {}},
    };
    Vector<string> none(0, 5);
    for (const auto& r : reads) {
        SCOPED_TRACE(r.id);
        Vector<string> ids(0, 5);
        ids.insert(string(r.id));
        // An empty list puts no condition on its field, so the id is the sole filter here.
        Vector<QvEnergyTag*> got = this->d->readETagsFromDB(none, none, ids);
        std::vector<std::string> n = this->names(got);
        std::sort(n.begin(), n.end());
        EXPECT_EQ(n, r.found);
        this->d->clear_etags(got);
    }
}

TYPED_TEST(EnergyDb, FiltersOfTheReadsSelectTheirTags) {
    // it's and it are two names that differ from the quote on; a filter that broke off at the
    // quote would select the wrong one.
    this->tags({{"x", 0, 1}, {"y", 0, 1}, {"x", 1, 1}, {"it's", 0, 1}, {"it", 0, 1}});
    Vector<string> none(0, 5);
    // The expected uids need a host where root is 0 and daemon is 1. An unknown user must select
    // nothing, not fall back to an unfiltered read. The name with OR in it is compared whole as a
    // tag name, and no row has that name.
    const struct {
        const char* what;
        const char* user;
        const char* tag;
        std::vector<std::string> found;
    } rows[] = {
        {"user root", "root", nullptr, {"it's/0", "it/0", "x/0", "y/0"}},
        {"user daemon", "daemon", nullptr, {"x/1"}},
        {"tag x", nullptr, "x", {"x/0", "x/1"}},
        {"root's x", "root", "x", {"x/0"}},
        {"a quote as written", nullptr, "it's", {"it's/0"}},
        {"no widening", nullptr, "x' OR '1'='1", {}},
        {"an unknown user", "no-such-user-here", nullptr, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Vector<string> users(0, 5), tags(0, 5);
        // A null column leaves its list empty, which means no condition rather than a condition on
        // an empty name.
        if (r.user) users.insert(string(r.user));
        if (r.tag) tags.insert(string(r.tag));
        Vector<QvEnergyTag*> got = this->d->readETagsFromDB(users, tags, none);
        std::vector<std::string> n = this->names(got);
        std::sort(n.begin(), n.end());
        EXPECT_EQ(n, r.found);
        this->d->clear_etags(got);
    }
}

TYPED_TEST(EnergyDb, TheFilteredRemovalCountsDistinctNames) {
    // a has two rows under uid 0 and counts once. c has the same step and time as a but another
    // user, so it shows whether the user filter holds.
    this->tags({{"a", 0, 1, "h.1.0", kNow - 100},
                {"a", 0, 2, "h.1.0", kNow - 100},
                {"b", 0, 1, "h.2.0", kNow - 5},
                {"c", 1, 1, "h.1.0", kNow - 100},
                {"it's", 0, 1, "h.3.0", kNow},
                {"it", 0, 1, "h.3.0", kNow}});
    // The removals run in order, each on what the earlier ones left. -1 means a bad argument, 0
    // that nothing matched. With the deadline kNow - 50 the rows of a, used at kNow - 100, go and
    // count 1, while b, used at kNow - 5, stays. Deadlines of 0 and -1 apply no time limit: both
    // remove rows used at kNow.
    const struct {
        const char* what;
        const char* user;
        const char* tag;
        const char* id;
        int64_t deadline;
        int result;
    } rows[] = {
        {"an unknown user", "no-such-user-here", "", "", 0, -1},
        {"an id that is neither", "root", "", "node1", 0, -1},
        {"nothing matches", "root", "zzz", "", 0, 0},
        {"a deadline before every use", "root", "", "", kNow - 200, 0},
        {"a deadline keeps the fresh", "", "", "h.1", kNow - 50, 1},  // empty name: the daemon's own id
        {"a quote removes nothing else", "root", "it' OR '1'='1", "", 0, 0},
        {"a name with a quote", "root", "it's", "", -1, 1},
        {"a deadline of 0 filters no time", "root", "", "", 0, 2},
        {"daemon's tags", "daemon", "", "", 0, 1},
    };
    // Rows expected after the removal at the same index. The first four entries are empty because
    // nothing changes there; the last is empty because the table is.
    std::vector<std::vector<std::string>> left = {
        {},
        {},
        {},
        {},
        {"b/0/1", "c/1/1", "it's/0/1", "it/0/1"},
        {"b/0/1", "c/1/1", "it's/0/1", "it/0/1"},
        {"b/0/1", "c/1/1", "it/0/1"},
        {"c/1/1"},
        {},
    };
    const std::vector<std::string> all = this->rowsLeft();
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto& r = rows[i];
        SCOPED_TRACE(r.what);
        EXPECT_EQ(this->d->removeETagsFromDB(string(r.user), string(r.tag), string(r.id), r.deadline), r.result);
        // The index tells the two kinds of empty entry apart: below 4 the table must still equal
        // the first snapshot.
        EXPECT_EQ(this->rowsLeft(), left[i].empty() && i < 4 ? all : left[i]);
    }
}

TYPED_TEST(EnergyDb, AFailedDeleteIsRolledBack) {
    if (!this->sqlite()) GTEST_SKIP() << "the failing delete is a SQLite trigger";
    // Both names belong to root, so a single removal covers one that can be deleted and one that
    // cannot.
    this->tags({{"a", 0, 1}, {"locked", 0, 1}, {"locked", 0, 2}});
    this->lockTag("locked");
    const std::vector<std::string> before = this->rowsLeft();
    LogCapture cap(kMask);
    // If a is deleted before locked fails, its row comes back only through a rollback of the whole
    // removal.
    EXPECT_EQ(this->d->removeETagsFromDB(string("root"), string(""), string(""), 0), -1);
    EXPECT_EQ(this->rowsLeft(), before) << "a is not removed alone";
    // This overload takes the uid as text, "0", where the one with four arguments takes a user
    // name.
    EXPECT_EQ(this->d->removeETagsFromDB(string("0"), string("locked")), -1);
    EXPECT_EQ(this->rowsLeft(), before);
    EXPECT_NE(cap.take().find("Failed to remove the energy policy tag"), std::string::npos);
    // The failures leave nothing behind that blocks a later removal. A second call finds no row
    // and gives 0, and an empty uid is refused with -1.
    EXPECT_EQ(this->d->removeETagsFromDB(string("0"), string("a")), 1);
    EXPECT_EQ(this->d->removeETagsFromDB(string("0"), string("a")), 0);
    EXPECT_EQ(this->d->removeETagsFromDB(string(""), string("a")), -1);
}

TYPED_TEST(EnergyDb, StaleTagsGoByTheirHighestFrequencyRow) {
    // old is exactly one day of age at frequency 2 and goes with both rows, though its frequency 1
    // row was used just now. young is one second short and stays. judged-fresh is the reverse of
    // old: its recent frequency 2 row keeps the far older one. ancient belongs to uid 1, so the
    // run is not bound to one user.
    this->tags({{"old", 0, 2, "h.1.0", kNow - 86400},
                {"old", 0, 1, "h.1.0", kNow},
                {"young", 0, 1, "h.1.0", kNow - 86399},
                {"judged-fresh", 0, 2, "h.1.0", kNow - 10},
                {"judged-fresh", 0, 1, "h.1.0", kNow - 900000},
                {"ancient", 1, 1, "h.1.0", 0}});
    const std::vector<std::string> all = this->rowsLeft();
    // A lifetime of 0 days removes nothing.
    this->d->_settings.stale_energy_tag_cleanup = 0;
    this->d->manage_stale_tag();
    EXPECT_EQ(this->rowsLeft(), all);
    // The setting counts days: 1 puts the limit at 86400 seconds, and an age equal to it is
    // already stale.
    this->d->_settings.stale_energy_tag_cleanup = 1;
    this->d->manage_stale_tag();
    EXPECT_EQ(this->rowsLeft(),
              (std::vector<std::string>{"judged-fresh/0/1", "judged-fresh/0/2", "young/0/1"}));
}

TYPED_TEST(EnergyDb, AStaleTagThatCannotBeRemovedStaysForTheNextRun) {
    if (!this->sqlite()) GTEST_SKIP() << "the failing delete is a SQLite trigger";
    this->tags({{"locked", 0, 1, "h.1.0", 0}, {"gone", 0, 1, "h.1.0", 0}});
    this->lockTag("locked");
    this->d->_settings.stale_energy_tag_cleanup = 1;
    LogCapture cap(kMask);
    this->d->manage_stale_tag();
    // The failure on locked does not bring gone back or stop its removal, so each stale tag
    // succeeds or fails by itself.
    EXPECT_EQ(this->rowsLeft(), std::vector<std::string>{"locked/0/1"});
    EXPECT_NE(cap.take().find("ERROR: Can't remove the staled energy tag (locked,0)!\n"), std::string::npos);
}

TYPED_TEST(EnergyDb, WithoutAClusterIdOrAConnectionNothingIsRead) {
    this->tags({{"a", 0, 1}});
    Vector<string> none(0, 5);
    LogCapture cap(kMask);
    // Without a cluster id a read gives an empty list and a removal -1, so the caller of a removal
    // can tell this from "nothing matched".
    this->d->_local_cluster_id = -1;
    EXPECT_EQ(this->d->readAllETagsFromDB().size(), 0);
    EXPECT_EQ(this->d->removeETagsFromDB(string("root"), string("a"), string(""), 0), -1);
    EXPECT_NE(cap.take().find("Invalid local clusterID = -1.\n"), std::string::npos);
    // The id is valid again, so the next failures can come from the refused connection alone.
    this->d->_local_cluster_id = kCluster;
    this->d->refuse = true;
    EXPECT_EQ(this->d->readETagsFromDB(none, none, none).size(), 0);
    EXPECT_EQ(this->d->removeETagsFromDB(string("0"), string("a")), -1);
    EXPECT_NE(cap.take().find("Failed to create a new db connection!\n"), std::string::npos);
    EXPECT_EQ(this->rowsLeft(), std::vector<std::string>{"a/0/1"});
}

// The tag query (247) through the daemon's listener, read back with the
// commands' decoder: every tag for a query of all, the tags its user and
// tag name select (lists from the highest frequency down), a count of 0
// when nothing matches, and -2 without tags while the energy function is
// off; the ending integer closes each.
TYPED_TEST(EnergyDb, TheTagQueryAnswersWhatItsFiltersSelect) {
    this->tags({{"x", 0, 1200, "h.7.0", kNow - 5}, {"x", 0, 2400}, {"y", 0, 1}, {"x", 1, 1}});
    // The process id in the name keeps test processes running at the same time from sharing the
    // file.
    const std::filesystem::path hosts =
        std::filesystem::temp_directory_path() / ("qv-rmetag-hosts-" + std::to_string(getpid()));
    // Names the address from which ask() connects. The admin file below lists that name as a
    // machine, so the peer belongs to the configured cluster.
    std::ofstream(hosts) << "127.0.0.131 etpeer\n";
    setenv("QV_HOSTS_FILE", hosts.c_str(), 1);
    ConfigFiles files;
    files.config("ADMIN_FILE = Quarv_admin\n");
    files.admin("etpeer: type = machine\n");
    QvConfigReader::install();
    QvConfig cfg;
    ASSERT_EQ(QvConfigReader::read(cfg), 1);
    QvCluster* cl = QvConfig::this_cluster;
    ASSERT_NE(cl, nullptr);
    this->d->registerCommands();
    // Port 0 lets the system choose a free one, so the number can be read only after
    // startListener.
    auto* li = new InetListenInfo(0, "tag query test");
    ASSERT_EQ(this->d->startListener(li), 0);
    const int port = li->port();

    // The -1 values mean "not read yet" and differ from what the daemon sends: 0 or more tags, or
    // -2.
    struct Answer {
        int count = -1;
        std::vector<QvEnergyTag*> tags;
        int ending = -1;
    };
    // Sends one query on a connection of its own and decodes the reply. It checks with EXPECT and
    // returns an empty optional on failure, because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    auto ask = [&](int flag, const char* user, const char* tag) {
        std::optional<Answer> out;
        auto c = PeerConnection::tcp("127.0.0.1", port, "127.0.0.131");
        EXPECT_TRUE(c);
        if (!c) return out;
        EXPECT_TRUE(c->send(Outgoing(QueryEnergyTagCmd).from(QV_XactCommand).to(QV_XactResd).put([&](QvStream& s) {
            QueryParms p(CMD_FROM_USER);
            p.setFlag(flag);
            if (user) p.userList.insert(string(user));
            if (tag) p.energyTagList.insert(string(tag));
            Element* e = &p;
            return s.route(e) != 0;
        })));
        std::optional<BodyReader> r = c->readRecord();
        EXPECT_TRUE(r);
        if (!r) return out;
        Answer a;
        std::vector<Context*> got;
        string why;
        const bool ok = r->read([&](QvStream& s) {
            // The count comes first on the wire and is passed to the decoder, which depends on the
            // command and the flag and fills in the tags and the ending integer.
            return s.route(a.count) && QueryAnswers::decoderFor(QueryEnergyTagCmd, flag)(s, a.count, got, a.ending, why);
        });
        EXPECT_TRUE(ok) << why.data();
        // Nothing may follow the ending integer in the record.
        EXPECT_TRUE(r->atEnd());
        // An object of another type becomes null here; names() shows it as ? and release() passes
        // over it.
        for (Context* g : got) a.tags.push_back(dynamic_cast<QvEnergyTag*>(g));
        c->endOfTransmission();
        if (ok) out = a;
        return out;
    };
    auto names = [](const Answer& a) {
        std::vector<std::string> n;
        for (QvEnergyTag* t : a.tags) n.push_back(t != nullptr ? t->tagName + "/" + std::to_string(t->userId) : "?");
        std::sort(n.begin(), n.end());
        return n;
    };
    // The decoded tags are held by reference count, and the test drops its reference once it has
    // compared them.
    auto release = [](Answer& a) {
        for (QvEnergyTag* t : a.tags)
            if (t) t->rel_ref("test");
    };

    cl->set_energy_aware_enabled(1);
    // The first row fills both lists and still expects all tags, since QUERY_ALL makes the daemon
    // ignore them. The last has a count of 0 but a complete reply.
    const struct {
        const char* what;
        int flag;
        const char* user;
        const char* tag;
        std::vector<std::string> found;
    } rows[] = {
        {"all, whatever the lists", QUERY_ALL, "daemon", "y", {"x/0", "x/1", "y/0"}},
        {"root's x", QUERY_USER | QUERY_ETAGNAME, "root", "x", {"x/0"}},
        {"a tag nobody has", QUERY_ETAGNAME, nullptr, "nope", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::optional<Answer> a = ask(row.flag, row.user, row.tag);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->count, static_cast<int>(row.found.size()));
        EXPECT_EQ(names(*a), row.found);
        EXPECT_EQ(a->ending, 2);
        release(*a);
    }
    // The whole tag: its lists from the highest frequency down, and the
    // step, user and time of that row.
    std::optional<Answer> one = ask(QUERY_USER | QUERY_ETAGNAME, "root", "x");
    ASSERT_TRUE(one);
    ASSERT_EQ(one->tags.size(), 1u);
    QvEnergyTag* t = one->tags[0];
    ASSERT_NE(t, nullptr);
    // The 2400 row was written with the default step and time, the 1200 row with h.7.0 and kNow -
    // 5, so host.1.0 and kNow below can come from the 2400 row alone.
    EXPECT_EQ(t->frequencies, (std::vector<int>{2400, 1200}));
    EXPECT_EQ(t->powers, (std::vector<double>{2500.0, 1300.0}));
    EXPECT_EQ(t->times, (std::vector<int>{-1400, -200}));
    EXPECT_DOUBLE_EQ(t->savings[1], -12.0);
    EXPECT_DOUBLE_EQ(t->degradations[0], 2.4);
    EXPECT_EQ(t->jobStepId, "host.1.0");
    EXPECT_EQ(t->userName, "u0");
    EXPECT_EQ(t->lastUsedTime, kNow);
    release(*one);

    cl->set_energy_aware_enabled(0);
    std::optional<Answer> off = ask(QUERY_ALL, nullptr, nullptr);
    ASSERT_TRUE(off);
    // -2 separates "switched off" from a query that matched nothing, which gives 0.
    EXPECT_EQ(off->count, -2);
    EXPECT_TRUE(off->tags.empty());
    EXPECT_EQ(off->ending, 2);

    // The daemon and its listener go first, while the configuration and the hosts file they use
    // still exist. TearDown's own reset then finds null.
    this->d.reset();
    QvConfigReader::reset();
    // A global pointer; cleared so that the next test, such as this one on the other backend, does
    // not begin with the old cluster.
    QvConfig::this_cluster = nullptr;
    unsetenv("QV_HOSTS_FILE");
    std::filesystem::remove(hosts);
}

}  // namespace
