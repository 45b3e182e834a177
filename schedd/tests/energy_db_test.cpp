// Coefficients and energy policy tags in the database: the coefficient read
// with its default and nominal frequencies, the parameters that switch the
// energy functions, and the tag reads, writes and touches, on SQLite and on
// the private PostgreSQL server.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "EnergyFixtures.h"
#include "base_class/DBConnectionPool.h"
#include "base_class/DBSchema.h"
#include "base_class/TQVR_EnergyCoEfficients.h"
#include "base_class/TQVR_EnergyPolicyTag.h"
#include "config/QvConfigReader.h"
#include "config/tests/ConfigFiles.h"
#include "energy/QvEnergyTag.h"
#include "schedd/EnergyPerfThreshold.h"
#include "thread/tests/LogCapture.h"
#include "util/DebugFlags.h"

using namespace energytest;

namespace {

// The id the daemon reads with and the default for rows written by the fixture. Rows under
// kCluster + 1 serve as data the daemon must not pick up.
constexpr int kCluster = 3;

struct SqliteBackend {
    static constexpr const char* name = "SQLite";
    static TestDataSource make() { return TestDataSource::sqlite(); }
};
struct PostgresBackend {
    static constexpr const char* name = "PostgreSQL";
    static TestDataSource make() { return TestDataSource::postgres(); }
};
using Backends = ::testing::Types<SqliteBackend, PostgresBackend>;
// Supplies the backend's name for the typed suite, so a failure shows the database it ran on
// instead of an index.
struct BackendNames {
    template <typename T>
    static std::string GetName(int) {
        return T::name;
    }
};

// The pool goes to the test's database and the cluster id is given.
struct PoolDaemon : EnergyDaemon {
    // The data source is read at call time, so src has to be set before init_energy_params() runs.
    // The counter lets a test tell whether the pool was started at all.
    int initEnergyDBPool() override {
        ++pool_inits;
        return DBConnectionPool::init(src->dsn.c_str(), src->user.c_str(), src->password.c_str(),
                                      src->schema.c_str(), 1, 2);
    }
    int getDBClusterID() override { return kCluster; }
    int pool_inits = 0;
};

template <class Backend>
class EnergyDb : public ::testing::Test {
protected:
    // A backend that is not available skips its tests instead of failing them. The pool is opened
    // on the same source as conn, so rows written through conn are visible to reads made through
    // the pool.
    void SetUp() override {
        src = Backend::make();
        if (!src.ok()) GTEST_SKIP() << src.why;
        conn = std::make_unique<DBConnection>();
        const int rc = conn->connect(src.dsn.c_str(), src.user.c_str(), src.password.c_str(), src.schema.c_str());
        ASSERT_TRUE(rc == 0 || rc == 1) << conn->lastError().c_str();
        ASSERT_EQ(DBSchema::install(*conn), 0) << conn->lastError().c_str();
        d.src = &src;
        d.localClusterId(kCluster);
        DBConnectionPool::init(src.dsn.c_str(), src.user.c_str(), src.password.c_str(), src.schema.c_str(), 1, 2);
    }
    // The pool is shared by the whole process. It has to be closed between tests, because the next
    // one may use another database.
    void TearDown() override { DBConnectionPool::terminate(); }
    bool sqlite() const { return conn->kind() == DBConnection::SQLITE; }

    // Writes one value to all six coefficients. A row with 0 is a candidate for the default
    // frequency.
    void coeff(int f, double v, int cluster = kCluster) {
        TxObject tx(conn.get());
        TQVR_EnergyCoEfficients c;
        c.setBitMap(0xff);
        c.frequency = f;
        c.clusterID = cluster;
        c.coeff_a = c.coeff_b = c.coeff_c = c.coeff_d = c.coeff_e = c.coeff_f = v;
        ASSERT_EQ(tx.insert(c), 0) << tx.lastError().c_str();
    }
    // Name, user, frequency and cluster can be varied one at a time to test the read's filters.
    // Every row starts with the last-used time 100.
    void tagRow(const std::string& name, int uid, int freq, double saving, double degradation, int cluster = kCluster) {
        TxObject tx(conn.get());
        TQVR_EnergyPolicyTag t;
        t.setBitMap(TQVR_EnergyPolicyTag::COL_ALL);
        t.energy_tag_name = name.c_str();
        t.userid = uid;
        t.frequency = freq;
        t.clusterID = cluster;
        t.job_step_id = "h.1.0";
        t.user_name = "u";
        t.last_used_time = 100;
        t.power = freq / 10.0;
        t.energy_saving_pct = saving;
        t.exec_time = 1000;
        t.perf_degrad_pct = degradation;
        ASSERT_EQ(tx.insert(t), 0) << tx.lastError().c_str();
    }
    // Returns one time per row of the tag, whatever its user or cluster. The order is the
    // database's, so callers that compare lists must sort first.
    std::vector<int64_t> lastUsed(const std::string& name) {
        std::vector<int64_t> out;
        TxObject tx(conn.get());
        TQVR_EnergyPolicyTag t;
        t.setBitMap(TQVR_EnergyPolicyTag::COL_ALL);
        DBCondition c;
        c.equals("energy_tag_name", name);
        EXPECT_EQ(tx.query(t, c), 0);
        while (tx.fetch(t) == 0) out.push_back(t.last_used_time);
        return out;
    }

    TestDataSource src;
    std::unique_ptr<DBConnection> conn;
    PoolDaemon d;
};
TYPED_TEST_SUITE(EnergyDb, Backends, BackendNames);

}  // namespace

TYPED_TEST(EnergyDb, CoefficientsGiveTheDefaultAndNominalFrequencies) {
    LogCapture log(D_ALWAYS);
    QvCoEfficients none;
    EXPECT_EQ(1, this->d.ReadCoefficientsFromDB(none));
    EXPECT_NE(log.take().find("No coefficients records are stored in DB.\n"), std::string::npos);
    // F2, F3, F1 inserted, two zero rows, a row of another cluster: the
    // vectors follow the order the database returns, the later zero row
    // gives the default frequency and the highest the nominal one.
    this->coeff(2000, 0);
    this->coeff(2400, 1.5);
    this->coeff(1600, 0);
    this->coeff(9999, 2, kCluster + 1);
    // The row order is not fixed, so the same cluster is queried here on its own to learn it.
    // Whichever of 1600 and 2000 comes later is then the expected default frequency.
    std::vector<int> order;
    int lastZero = -1;
    {
        TxObject tx(this->conn.get());
        TQVR_EnergyCoEfficients r;
        r.setBitMap(0xff);
        DBCondition cond;
        cond.equals("clusterID", kCluster);
        ASSERT_EQ(0, tx.query(r, cond));
        while (tx.fetch(r) == 0) {
            order.push_back(r.frequency);
            if (r.coeff_a == 0) lastZero = r.frequency;
        }
    }
    QvCoEfficients c;
    ASSERT_EQ(0, this->d.ReadCoefficientsFromDB(c));
    ASSERT_EQ(3, c.rows());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(order[i], c.frequencies[i]);
        EXPECT_DOUBLE_EQ(order[i] == 2400 ? 1.5 : 0, c.f[i]);
    }
    // 9999 would be higher but belongs to another cluster, so the nominal frequency is 2400.
    EXPECT_EQ(2400, this->d.nominalFrequency());
    EXPECT_EQ(lastZero, this->d.defaultFrequency());
    // Not reset by a later read: the nominal frequency stays the highest seen.
    this->d.nominalFrequency(5000);
    QvCoEfficients again;
    ASSERT_EQ(0, this->d.ReadCoefficientsFromDB(again));
    EXPECT_EQ(5000, this->d.nominalFrequency());
    // A fetch broken off.
    this->d.break_after = 1;
    QvCoEfficients broken;
    EXPECT_EQ(1, this->d.ReadCoefficientsFromDB(broken));
    EXPECT_NE(log.take().find("Not all coefficients records are read out from DB.\n"), std::string::npos);
    this->d.localClusterId(0);
    // Lifting the break leaves the cluster id of 0 as the reason for the second failure.
    this->d.break_after = -1;
    EXPECT_EQ(1, this->d.ReadCoefficientsFromDB(broken));
}

TYPED_TEST(EnergyDb, ReadingATagSortsAndFiltersByClusterAndUser) {
    // The quote, the wildcard characters and the comment dashes must all be taken literally. Used
    // as a pattern, the name could match other tags; pasted into a statement, it would break it.
    const std::string name = "it's 100%_--x";
    this->tagRow(name, 500, 1600, -0.05, 0.1);
    this->tagRow(name, 500, 2000, -0.25, 0.0);
    this->tagRow(name, 500, 2400, -0.15, -0.1);
    this->tagRow(name, 501, 1800, -0.9, 0);            // another user
    this->tagRow(name, 500, 1900, -0.8, 0, kCluster + 1);  // another cluster
    this->tagRow("it's 100%_--y", 500, 1700, -0.7, 0);  // another name
    // An array rather than a literal, because the parameter is a modifiable char pointer.
    char col[] = "energy_saving_pct";
    std::unique_ptr<QvEnergyTag> t(this->d.readDBEnergyTag(string(name.c_str()), 500, col, 0));
    ASSERT_NE(t, nullptr);
    // The last argument 0 sorts upwards: -0.25, -0.15, -0.05 belong to 2000, 2400 and 1600. The
    // rows of the other user, cluster and name are absent although their savings would sort first.
    EXPECT_EQ((std::vector<int>{2000, 2400, 1600}), t->frequencies);
    EXPECT_EQ(name, t->tagName);
    EXPECT_EQ(500, t->userId);
    EXPECT_EQ("h.1.0", t->jobStepId);
    // The column name is accepted in capitals, and 1 sorts downwards: 0.1, 0.0, -0.1 give 1600,
    // 2000, 2400.
    char deg[] = "PERF_DEGRAD_PCT";
    t.reset(this->d.readDBEnergyTag(string(name.c_str()), 500, deg, 1));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ((std::vector<int>{1600, 2000, 2400}), t->frequencies);
    // A column that is not one of the two: no order, and nothing breaks.
    char bad[] = "frequency; DROP TABLE TQVR_EnergyPolicyTag";
    t.reset(this->d.readDBEnergyTag(string(name.c_str()), 500, bad, 0));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(3u, t->frequencies.size());
    // No rows means a null result, not an empty tag. User 0 owns none, and a mere prefix of the
    // name does not match.
    EXPECT_EQ(nullptr, this->d.readDBEnergyTag(string(name.c_str()), 0, nullptr, 0));
    EXPECT_EQ(nullptr, this->d.readDBEnergyTag(string("it's 100%"), 500, nullptr, 0));
    this->d.break_after = 1;
    // A fetch that breaks off gives null as well, so a caller never works with part of a tag.
    EXPECT_EQ(nullptr, this->d.readDBEnergyTag(string(name.c_str()), 500, nullptr, 0));
}

TYPED_TEST(EnergyDb, WritingATagIsOneTransaction) {
    QvEnergyTag tag("t'1", "alice");
    tag.userId = 600;
    tag.jobStepId = "h.9.0";
    tag.addFrequency(1600, 100, -0.1, 1200, 0.2);
    tag.addFrequency(2000, 120, 0, 1000, 0);
    tag.addFrequency(2400, 150, 0.05, 900, -0.1);
    // The result is the number of rows written, or -1 on failure.
    ASSERT_EQ(3, this->d.writeDBEnergyTag(tag));
    const std::vector<int64_t> times = this->lastUsed("t'1");
    ASSERT_EQ(3u, times.size());
    // All rows of one write carry the same time, so the tag counts as used at a single moment.
    EXPECT_EQ(times[0], times[1]);
    EXPECT_EQ(times[1], times[2]);
    std::unique_ptr<QvEnergyTag> back(this->d.readDBEnergyTag(string("t'1"), 600, nullptr, 0));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(3u, back->rows());

    // A second insert refused leaves no row.
    if (this->sqlite()) {
        ASSERT_EQ(0, this->conn->execDirect("CREATE TRIGGER no_second BEFORE INSERT ON TQVR_EnergyPolicyTag WHEN "
                                            "NEW.energy_tag_name = 'refused' AND NEW.frequency = 2000 BEGIN SELECT "
                                            "RAISE(ABORT, 'refused'); END"));
        QvEnergyTag r("refused", "alice");
        r.userId = tag.userId;
        r.jobStepId = tag.jobStepId;
        r.addFrequency(1600, 100, -0.1, 1200, 0.2);
        r.addFrequency(2000, 120, 0, 1000, 0);
        // The row for 1600 goes in and the one for 2000 is refused by the trigger. Finding no row
        // afterwards proves that the first insert was rolled back too.
        EXPECT_EQ(-1, this->d.writeDBEnergyTag(r));
        EXPECT_TRUE(this->lastUsed("refused").empty());
    }
    QvEnergyTag empty("none", "alice");
    empty.userId = 600;
    // A tag without frequencies is an error rather than a successful write of zero rows.
    EXPECT_EQ(-1, this->d.writeDBEnergyTag(empty));
    this->d.localClusterId(-1);
    EXPECT_EQ(-1, this->d.writeDBEnergyTag(tag));
}

TYPED_TEST(EnergyDb, TouchingATagSetsItsLastUsedTime) {
    this->tagRow("t1", 500, 1600, 0, 0);
    this->tagRow("t1", 500, 2000, 0, 0);
    this->tagRow("t1", 501, 2000, 0, 0);
    EXPECT_EQ(0, this->d.updateDBLastUsedTime(string("t1"), 500, 777));
    std::vector<int64_t> t = this->lastUsed("t1");
    std::sort(t.begin(), t.end());
    // The update is limited to the given user: both rows of 500 become 777, and the row of 501
    // keeps 100.
    EXPECT_EQ((std::vector<int64_t>{100, 777, 777}), t);
    this->d.src = nullptr;  // no connection
    EXPECT_EQ(1, this->d.updateDBLastUsedTime(string("t1"), 500, 778));
    this->d.localClusterId(0);
    EXPECT_EQ(1, this->d.updateDBLastUsedTime(string("t1"), 500, 778));
}

// The energy function needs both a configured database and coefficient rows. The first case has
// rows but no database setting, so the pool is not started and the cluster id stays -1. The second
// has a database without rows, so the pool starts but the function remains disabled.
TYPED_TEST(EnergyDb, ParametersSwitchTheEnergyFunctions) {
    QvConfigReader::install();
    RkDaemon::addEnergyKeywords();
    ConfigFiles files;
    const std::string thr = files.path("thresholds");
    files.config("ENERGY_PERF_THRESHOLDS_FILE = " + thr + "\n");
    {
        std::FILE* f = std::fopen(thr.c_str(), "w");
        std::fputs("2400 -10\n", f);
        std::fclose(f);
    }
    QvConfig cfg{"EnergyParams"};
    struct Case {
        const char* what;
        bool db;
        bool rows;
        const char* state;
    } cases[] = {
        {"files only", false, true, "disabled"},
        {"no rows", true, false, "disabled"},
        {"rows", true, true, "enabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string master = "QuarvUserid = root\nQuarvConfig = " + files.path("Quarv_config") + "\n";
        if (c.db) master += "QuarvDB = testsource\n";
        files.master(master);
        ASSERT_EQ(cfg.read(), 1);
        if (c.rows) {
            this->coeff(2000, 0);
            this->coeff(2400, 1);
        }
        PoolDaemon p;
        p.src = &this->src;
        LogCapture log(D_ALWAYS | D_FULLDEBUG | D_DAEMON);
        p.init_energy_params();
        const std::string text = log.take();
        EXPECT_NE(text.find(std::string("The energy function is ") + c.state + "\n"), std::string::npos) << text;
        EXPECT_EQ(c.db ? kCluster : -1, p.localClusterId());
        EXPECT_EQ(c.db ? 1 : 0, p.pool_inits);
        // The first letter of the state tells enabled from disabled.
        EXPECT_EQ(c.state[0] == 'e', p.energyEnabled());
        EXPECT_EQ(c.state[0] == 'e', p.coefficients() != nullptr);
        if (c.db && !c.rows) {
            EXPECT_NE(text.find("Error: Can't read coefficients data from DB.\n"), std::string::npos);
        }
        if (c.state[0] == 'e') {
            ASSERT_NE(p.thresholds(), nullptr);
            EnergyPerfThreshold* first = p.thresholds();
            // The file gives percentages and the object keeps fractions: -10 becomes -0.1.
            EXPECT_NEAR(-0.1, first->thresval[2400], 1e-9);
            // SIGHUP: the coefficients again, the thresholds into the same object.
            std::FILE* f = std::fopen(thr.c_str(), "w");
            std::fputs("2400 -20\n", f);
            std::fclose(f);
            p.init_energy_params();
            // The address must not change, so a pointer taken before the reload stays valid and
            // sees the new values.
            EXPECT_EQ(first, p.thresholds());
            EXPECT_NEAR(-0.2, first->thresval[2400], 1e-9);
            EXPECT_EQ(2400, p.nominalFrequency());
        } else {
            // The thresholds file is configured in these cases too, but it is not loaded while the
            // energy function is disabled.
            EXPECT_EQ(nullptr, p.thresholds());
        }
        TxObject tx(this->conn.get());
        TQVR_EnergyCoEfficients all;
        // An empty condition deletes every row. Without this, rows from the first case would
        // remain and the case without rows would find the function enabled.
        ASSERT_EQ(0, tx.del(all, DBCondition()));
    }
    // Energy on with no thresholds setting: no object.
    files.config("\n");
    files.master("QuarvUserid = root\nQuarvConfig = " + files.path("Quarv_config") + "\nQuarvDB = testsource\n");
    ASSERT_EQ(cfg.read(), 1);
    // A single row with zero coefficients is enough to enable the function.
    this->coeff(2000, 0);
    PoolDaemon p;
    p.src = &this->src;
    p.init_energy_params();
    EXPECT_TRUE(p.energyEnabled());
    EXPECT_EQ(nullptr, p.thresholds());
    // Drops the configuration set up by this test, since the fixture's TearDown closes only the
    // pool.
    QvConfigReader::reset();
}
