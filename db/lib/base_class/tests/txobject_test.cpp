// Transactions and table objects on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "DbBackends.h"
#include "base_class/TQVR_EnergyCoEfficients.h"
#include "base_class/TQVR_EnergyPolicyTag.h"
#include "base_class/TQVR_RegisteredHost.h"
#include "base_class/TQV_Cluster.h"
#include "base_class/TQV_SchemaVersion.h"

namespace {

using Tag = TQVR_EnergyPolicyTag;

// Name, user, frequency and cluster tell rows apart in these tests, and the measured values are
// derived from freq so that a mixed-up row shows. The fractions used are exact in binary, so they
// cause no rounding of their own.
Tag makeTag(const std::string& name, int uid, int freq, const std::string& step = "node1.1.0",
            int64_t used = 1000, int cluster = 1) {
    Tag t;
    t.energy_tag_name = name.c_str();
    t.userid = uid;
    t.frequency = freq;
    t.clusterID = cluster;
    t.job_step_id = step.c_str();
    t.user_name = "alice";
    t.last_used_time = used;
    t.power = 100.5 + freq;
    t.energy_saving_pct = -0.25 * freq;
    t.exec_time = 60 + freq;
    t.perf_degrad_pct = 0.125 * freq;
    return t;
}

// Converts the library's string into a standard one by its length, so a comparison covers the
// whole value and not just the part before a null byte.
std::string str(const string& s) {
    return std::string(s.c_str(), static_cast<size_t>(s.length()));
}

// Every test starts on a fresh data source with the schema installed and one open connection, in
// auto-commit until a TxObject changes that.
template <class Backend>
class TxObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        src = Backend::make();
        if (!src.ok()) GTEST_SKIP() << src.why;
        conn = openConnection(src);
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(DBSchema::install(*conn), 0) << conn->lastError().c_str();
    }

    // Stops at the first insert that fails and returns its code, so rows before it have already
    // been sent. Rows are copied because the list is const. An empty list gives 0.
    int insertTags(TxObject& tx, const std::vector<Tag>& tags) {
        for (Tag t : tags) {
            int rc = tx.insert(t);
            if (rc != 0) return rc;
        }
        return 0;
    }

    // Uses a TxObject of its own, so it can count through a second connection and show what others
    // see, or through the test's own.
    int countTags(DBConnection& c, const DBCondition& cond = DBCondition()) {
        TxObject tx(&c);
        Tag t;
        return tx.count(t, cond);
    }

    // Declared before conn, so that the connection is destroyed first and the data source it was
    // opened from afterwards.
    TestDataSource src;
    std::unique_ptr<DBConnection> conn;
};

TYPED_TEST_SUITE(TxObjectTest, DbBackends, DbBackendNames);

// The second connection is the witness: it cannot see the first one's uncommitted work, so its
// counts show what was really kept.
TYPED_TEST(TxObjectTest, RollbackLeavesNothingCommitKeeps) {
    auto other = openConnection(this->src);
    ASSERT_NE(other, nullptr);
    {
        TxObject tx(this->conn.get());
        ASSERT_EQ(tx.setAutoCommit(false), 0);
        ASSERT_EQ(this->insertTags(tx, {makeTag("t1", 5, 1), makeTag("t1", 5, 2)}), 0);
        Tag t;
        EXPECT_EQ(tx.count(t), 2);  // the transaction sees its own rows
        ASSERT_EQ(tx.rollback(), 0);
        // The rollback does not turn auto-commit back on. The inserts that follow belong to a new
        // transaction, which is why t2 needs its own commit.
        EXPECT_EQ(tx.count(t), 0);

        ASSERT_EQ(this->insertTags(tx, {makeTag("t2", 5, 1), makeTag("t2", 5, 2)}), 0);
        ASSERT_EQ(tx.commit(), 0);
        // Work after the commit that is never committed goes with the object.
        ASSERT_EQ(this->insertTags(tx, {makeTag("t3", 5, 1)}), 0);
    }
    EXPECT_EQ(this->countTags(*other), 2);
    EXPECT_EQ(this->countTags(*other, DBCondition().equals("energy_tag_name", "t2")), 2);
    // The object switched auto-commit off and its end switched it on again. The inner block exists
    // so that this has happened before the checks.
    EXPECT_TRUE(this->conn->autoCommit());
}

TYPED_TEST(TxObjectTest, FailedStatementThenRollbackKeepsConnectionUsable) {
    TxObject tx(this->conn.get());
    ASSERT_EQ(tx.setAutoCommit(false), 0);
    ASSERT_EQ(this->insertTags(tx, {makeTag("dup", 1, 1)}), 0);
    Tag dup = makeTag("dup", 1, 1);
    // Name, user, frequency and cluster all repeat the first row. On PostgreSQL such an error
    // blocks the whole transaction, and further statements fail until the rollback.
    EXPECT_NE(tx.insert(dup), 0);  // same key
    EXPECT_FALSE(tx.lastError().empty());
    ASSERT_EQ(tx.rollback(), 0);
    // The first "dup" row was inserted without error but goes too, since the rollback covers the
    // whole transaction.
    EXPECT_EQ(this->countTags(*this->conn), 0);
    ASSERT_EQ(this->insertTags(tx, {makeTag("after", 1, 1)}), 0);
    ASSERT_EQ(tx.commit(), 0);
    EXPECT_EQ(this->countTags(*this->conn), 1);
}

TYPED_TEST(TxObjectTest, ColumnMaskSelectsColumnsInTableOrder) {
    TxObject tx(this->conn.get());
    ASSERT_EQ(this->insertTags(
                  tx, {makeTag("m", 7, 1200, "n.3.1", 555), makeTag("m", 7, 2400, "n.3.1", 777)}),
              0);

    Tag proto;
    // In binary the mask is 111 1111 0100. Bits 0, 1 and 3 are clear, and in table order these are
    // energy_tag_name, userid and clusterID.
    proto.setBitMap(0x7f4);  // every column but name, user id and cluster id
    // These three values act as markers. Rows are made from the prototype, so a marker that is
    // still there shows that the fetch left an unselected column alone.
    proto.energy_tag_name = "untouched";
    proto.userid = -9;
    proto.clusterID = -8;
    // The conditions name exactly the columns that are not selected, so filtering must not depend
    // on the bit map. The descending order fixes which row is rows[0].
    auto rows = readRows(tx, proto,
                         DBCondition()
                             .equals("clusterID", 1)
                             .equals("energy_tag_name", "m")
                             .equals("userid", 7)
                             .orderBy("frequency", true));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].frequency, 2400);
    EXPECT_EQ(rows[1].frequency, 1200);
    Tag want = makeTag("m", 7, 2400, "n.3.1", 777);
    EXPECT_EQ(str(rows[0].job_step_id), "n.3.1");
    EXPECT_EQ(str(rows[0].user_name), "alice");
    EXPECT_EQ(rows[0].last_used_time, 777);
    EXPECT_DOUBLE_EQ(rows[0].power, want.power);
    EXPECT_DOUBLE_EQ(rows[0].energy_saving_pct, want.energy_saving_pct);
    EXPECT_EQ(rows[0].exec_time, want.exec_time);
    EXPECT_DOUBLE_EQ(rows[0].perf_degrad_pct, want.perf_degrad_pct);
    EXPECT_EQ(str(rows[0].energy_tag_name), "untouched");
    EXPECT_EQ(rows[0].userid, -9);
    EXPECT_EQ(rows[0].clusterID, -8);

    // Only the name column, the coefficients' layout, both directions.
    Tag names;
    // The two selected columns are not neighbours in the table, userid lies between them. A fetch
    // that ignored the gap would put the frequency into the wrong member.
    names.setBitMap(Tag::COL_ENERGY_TAG_NAME | Tag::COL_FREQUENCY);
    auto asc = readRows(tx, names, DBCondition().orderBy("frequency", false));
    ASSERT_EQ(asc.size(), 2u);
    EXPECT_EQ(asc[0].frequency, 1200);
    EXPECT_EQ(str(asc[0].energy_tag_name), "m");
    EXPECT_EQ(asc[0].userid, 0);

    TQVR_EnergyCoEfficients co;
    co.frequency = 2000;
    co.clusterID = 3;
    // One third has no finite decimal or binary form, and the very small and very large values
    // below would suffer from a fixed number of decimals. Together they show that doubles keep
    // their precision on the way.
    co.coeff_a = 1.0 / 3;
    co.coeff_b = -2.5e-7;
    co.coeff_c = 0;
    co.coeff_d = 1e10;
    co.coeff_e = 7;
    co.coeff_f = -0.0625;
    ASSERT_EQ(tx.insert(co), 0) << tx.lastError().c_str();
    TQVR_EnergyCoEfficients coProto;
    // Clears bit 1 alone, which is clusterID in this table, so the 3 that was inserted must come
    // back as the 0 of a new object.
    coProto.setBitMap(0xfd);
    auto cos = readRows(tx, coProto, DBCondition().equals("clusterID", 3));
    ASSERT_EQ(cos.size(), 1u);
    EXPECT_EQ(cos[0].frequency, 2000);
    EXPECT_EQ(cos[0].clusterID, 0);  // not selected
    EXPECT_DOUBLE_EQ(cos[0].coeff_a, 1.0 / 3);
    EXPECT_DOUBLE_EQ(cos[0].coeff_b, -2.5e-7);
    EXPECT_DOUBLE_EQ(cos[0].coeff_d, 1e10);
    EXPECT_DOUBLE_EQ(cos[0].coeff_f, -0.0625);
}

TYPED_TEST(TxObjectTest, ConditionsSelectTheRightRows) {
    TxObject tx(this->conn.get());
    // Nearly every entry is a near miss for another: one more digit, other case, one or two extra
    // characters where a wildcard would match, or something other than a dot after the job number.
    const std::vector<std::string> steps = {
        "node1.7.0",  "node1.7.12", "node1.70.0",  "node1.7",    "NODE1.7.0", "nodeX1.7.0",
        "node_1.7.0", "node%1.7.0", "nodeAB1.7.0", "node!1.7.0", "node1.7x0",
    };
    std::vector<Tag> tags;
    // The index serves as the frequency, which keeps the rows distinct, and as the offset of the
    // last use, so times run from 100 to 110. The first three rows go to cluster 2, the others to
    // cluster 1.
    for (size_t i = 0; i < steps.size(); ++i)
        tags.push_back(makeTag("c", 1, static_cast<int>(i), steps[i], 100 + static_cast<int>(i),
                               i < 3 ? 2 : 1));
    ASSERT_EQ(this->insertTags(tx, tags), 0);

    // One condition with the step ids it must find. The description is printed when the case
    // fails.
    struct Case {
        const char* what;
        DBCondition cond;
        std::set<std::string> want;
    };
    // stepsOfJob wants a dot after the job, so node1.7 finds node1.7.0 and node1.7.12 but neither
    // node1.70.0 nor node1.7 itself. An unescaped underscore would also find nodeX1.7.0, and an
    // unescaped percent sign nodeAB1.7.0 as well. For the times, less than 102 leaves 100 and 101,
    // while cluster 2 from 101 on leaves 101 and 102. The last case has quotes in the value, which
    // must be compared as text and match nothing.
    const std::vector<Case> cases = {
        {"job node1.7",
         DBCondition().stepsOfJob("job_step_id", "node1.7"),
         {"node1.7.0", "node1.7.12"}},
        {"underscore is literal",
         DBCondition().stepsOfJob("job_step_id", "node_1.7"),
         {"node_1.7.0"}},
        {"percent is literal", DBCondition().stepsOfJob("job_step_id", "node%1.7"), {"node%1.7.0"}},
        {"escape character is literal",
         DBCondition().stepsOfJob("job_step_id", "node!1.7"),
         {"node!1.7.0"}},
        {"case matters", DBCondition().stepsOfJob("job_step_id", "NODE1.7"), {"NODE1.7.0"}},
        {"plain prefix",
         DBCondition().startsWith("job_step_id", "node1.7"),
         {"node1.7.0", "node1.7.12", "node1.70.0", "node1.7", "node1.7x0"}},
        {"step id", DBCondition().equals("job_step_id", "node1.7"), {"node1.7"}},
        {"before a deadline",
         DBCondition().lessThan("last_used_time", 102),
         {"node1.7.0", "node1.7.12"}},
        {"cluster and deadline",
         DBCondition().equals("clusterID", 2).where("last_used_time", DBCondition::GE, 101),
         {"node1.7.12", "node1.70.0"}},
        {"nothing", DBCondition().equals("job_step_id", "node1.7.0' OR '1'='1"), {}},
    };
    Tag proto;
    proto.setBitMap(Tag::COL_JOB_STEP_ID);
    for (const Case& c : cases) {
        // A set, because the conditions ask for no order. It would hide a row returned twice,
        // which the count below would not.
        std::set<std::string> got;
        for (const Tag& t : readRows(tx, proto, c.cond)) got.insert(str(t.job_step_id));
        EXPECT_EQ(got, c.want) << c.what << ": " << c.cond.text().c_str();
        EXPECT_EQ(tx.count(proto, c.cond), static_cast<int>(c.want.size())) << c.what;
    }
}

TYPED_TEST(TxObjectTest, UpdateAndDeleteTouchOnlyMatchingRows) {
    TxObject tx(this->conn.get());
    ASSERT_EQ(this->insertTags(tx, {makeTag("u", 1, 1), makeTag("u", 1, 2), makeTag("u", 2, 1),
                                    makeTag("v", 1, 1)}),
              0);
    // Here the bit map chooses the columns to write. The condition alone chooses the rows, so the
    // unset key members of touch do not matter.
    Tag touch;
    touch.setBitMap(Tag::COL_LAST_USED_TIME);
    touch.last_used_time = 99999;
    touch.power = -1;  // not in the bit map: stays as it was
    // Leaves the frequency open and so covers two of the four rows, u with user 1 at frequencies 1
    // and 2.
    DBCondition one =
        DBCondition().equals("clusterID", 1).equals("energy_tag_name", "u").equals("userid", 1);
    ASSERT_EQ(tx.update(touch, one), 0) << tx.lastError().c_str();
    EXPECT_EQ(tx.rowCount(), 2);

    Tag all;
    // A new Tag selects every column. Sorted by name, user and frequency the rows are u/1/1,
    // u/1/2, u/2/1 and v/1/1, which the indexes below rely on.
    auto rows = readRows(tx, all,
                         DBCondition()
                             .orderBy("energy_tag_name", false)
                             .orderBy("userid", false)
                             .orderBy("frequency", false));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].last_used_time, 99999);
    EXPECT_EQ(rows[1].last_used_time, 99999);
    EXPECT_EQ(rows[2].last_used_time, 1000);  // other user
    EXPECT_EQ(rows[3].last_used_time, 1000);  // other tag
    EXPECT_DOUBLE_EQ(rows[0].power, makeTag("u", 1, 1).power);

    // Matching no row is a success. Callers who need to know whether something changed have to
    // look at rowCount.
    ASSERT_EQ(tx.update(touch, DBCondition().equals("energy_tag_name", "none")), 0);
    EXPECT_EQ(tx.rowCount(), 0);

    ASSERT_EQ(tx.del(all, one), 0);
    EXPECT_EQ(tx.rowCount(), 2);
    EXPECT_EQ(tx.count(all), 2);
    ASSERT_EQ(tx.del(all, DBCondition().equals("energy_tag_name", "none")), 0);
    EXPECT_EQ(tx.rowCount(), 0);
    // An empty condition puts no limit on the delete, so it empties the table.
    ASSERT_EQ(tx.del(all, DBCondition()), 0);
    EXPECT_EQ(tx.count(all), 0);
}

// Names with quotes, statement ends, comment marks, wildcards, a backslash and bytes outside
// ASCII. The list is built on the first call and returned by reference, so both loops of the test
// go through the same objects.
const std::vector<std::string>& awkwardNames() {
    static const std::vector<std::string> names = {
        "it's",
        "say \"hi\"",
        "a;b; DROP TABLE \"TQVR_EnergyPolicyTag\";",
        "100%_done",
        "-- comment",
        "x' OR '1'='1' --",
        "'); DELETE FROM \"TQVR_RegisteredHost\"; --",
        "back\\slash!",
        "caf\xc3\xa9",
    };
    return names;
}

TYPED_TEST(TxObjectTest, AwkwardTagNamesRoundTripUnchanged) {
    TxObject tx(this->conn.get());
    int freq = 0;
    // The running frequency keeps the rows apart, and the name is also put into the step id so
    // that the prefix search meets the same characters.
    for (const std::string& n : awkwardNames())
        ASSERT_EQ(this->insertTags(tx, {makeTag(n, 3, ++freq, n + ".1.0")}), 0) << n;
    Tag proto;
    for (const std::string& n : awkwardNames()) {
        auto rows = readRows(tx, proto, DBCondition().equals("energy_tag_name", n.c_str()));
        ASSERT_EQ(rows.size(), 1u) << n;
        EXPECT_EQ(str(rows[0].energy_tag_name), n);
        EXPECT_EQ(str(rows[0].job_step_id), n + ".1.0");
        // A prefix search turns the value into a pattern, so here the wildcard characters in the
        // names need escaping too. Exactly one hit shows that they matched just themselves.
        auto byJob =
            readRows(tx, proto, DBCondition().startsWith("job_step_id", (n + ".1.").c_str()));
        ASSERT_EQ(byJob.size(), 1u) << n;
        EXPECT_EQ(str(byJob[0].energy_tag_name), n);
    }
    // All nine rows are still there, so no part of a name was run as a statement.
    EXPECT_EQ(tx.count(proto), static_cast<int>(awkwardNames().size()));
}

// Tries both sides of each limit: 256 characters fit the name and 280 the step id, one more is
// refused and not cut short. The frequencies differ, so a refusal cannot come from a repeated key.
TYPED_TEST(TxObjectTest, TextLongerThanItsColumnIsRefused) {
    TxObject tx(this->conn.get());
    EXPECT_EQ(this->insertTags(tx, {makeTag(std::string(256, 'n'), 1, 1, std::string(280, 's'))}),
              0);
    EXPECT_NE(this->insertTags(tx, {makeTag(std::string(257, 'n'), 1, 2)}), 0);
    EXPECT_NE(this->insertTags(tx, {makeTag("n", 1, 3, std::string(281, 's'))}), 0);
    Tag t;
    EXPECT_EQ(tx.count(t), 1);
}

TYPED_TEST(TxObjectTest, StoredProceduresRegisterAndDeregisterHosts) {
    TxObject tx(this->conn.get());
    // Reads through the same tx, so inside a transaction it would also see changes not yet
    // committed. The order by name makes the comparison with a fixed list possible.
    auto hosts = [&] {
        std::vector<std::pair<std::string, std::string>> out;
        TQVR_RegisteredHost h;
        for (const auto& r : readRows(tx, h, DBCondition().orderBy("host_name", false)))
            out.emplace_back(str(r.host_name), str(r.master_host));
        return out;
    };
    const std::string odd = "h'o\"s;t%_--x";
    ASSERT_EQ(tx.execStmt(DBStatement::call("SPQVR_RegisterHost", {"node1", "m1"})), 0)
        << tx.lastError().c_str();
    // Registering node1 a second time replaces its master, so the list below has one node1 with m2
    // and not two rows.
    ASSERT_EQ(tx.execStmt(DBStatement::call("SPQVR_RegisterHost", {"node1", "m2"})), 0)
        << tx.lastError().c_str();
    ASSERT_EQ(tx.execStmt(DBStatement::call("SPQVR_RegisterHost", {odd.c_str(), "m1"})), 0);
    using Rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(hosts(), (Rows{{odd, "m1"}, {"node1", "m2"}}));

    ASSERT_EQ(tx.execStmt(DBStatement::call("SPQVR_DeregisterHost", {odd.c_str()})), 0);
    EXPECT_EQ(hosts(), (Rows{{"node1", "m2"}}));
    // Deregistering a host that is not there is no error, so the call can be repeated.
    EXPECT_EQ(tx.execStmt(DBStatement::call("SPQVR_DeregisterHost", {"never-registered"})), 0);

    // Inside the caller's transaction: rolled back with it.
    ASSERT_EQ(tx.setAutoCommit(false), 0);
    ASSERT_EQ(tx.execStmt(DBStatement::call("SPQVR_RegisterHost", {"node2", "m1"})), 0);
    ASSERT_EQ(tx.execStmt(DBStatement::call("SPQVR_DeregisterHost", {"node1"})), 0);
    ASSERT_EQ(tx.rollback(), 0);
    // Both effects are undone: node2 is not there and node1 is back with the master it had.
    EXPECT_EQ(hosts(), (Rows{{"node1", "m2"}}));
    ASSERT_EQ(tx.execStmt(DBStatement::call("SPQVR_DeregisterHost", {"node1"})), 0);
    ASSERT_EQ(tx.commit(), 0);
    EXPECT_EQ(hosts(), Rows{});

    // Auto-commit has to be on for the failing calls. In one PostgreSQL transaction the first
    // error would make the later ones fail as well, whatever their own fault.
    ASSERT_EQ(tx.setAutoCommit(true), 0);
    // Three different reasons for a refusal: an unknown procedure, a missing argument and a name
    // with a quote in it.
    EXPECT_NE(tx.execStmt(DBStatement::call("SPQVR_NoSuchProcedure", {"x"})), 0);
    EXPECT_NE(tx.execStmt(DBStatement::call("SPQVR_RegisterHost", {"only-one"})), 0);
    EXPECT_NE(tx.execStmt(DBStatement::call("bad\"name", {"x"})), 0);
    // The text form shows the arguments as literals, with the quote inside a'b doubled.
    EXPECT_EQ(DBStatement::call("SPQVR_RegisterHost", {"a'b", "m"}).text(),
              string("SPQVR_RegisterHost('a''b','m')"));
}

// Values are given apart from the statement, one for each question mark and in that order. A
// number and a text with a quote cover both kinds.
TYPED_TEST(TxObjectTest, StatementsWithBoundValues) {
    TxObject tx(this->conn.get());
    ASSERT_EQ(tx.execStmt(DBStatement(
                  "INSERT INTO \"TQV_Cluster\" (\"clusterID\",\"cluster_name\") VALUES (?, ?)",
                  {7, "clu'ster"})),
              0)
        << tx.lastError().c_str();
    EXPECT_EQ(tx.rowCount(), 1);
    EXPECT_EQ(TQV_Cluster::lookupID(tx, "clu'ster"), 7);
    // A name that is not found gives -1, the same answer as a failed lookup in a database without
    // tables.
    EXPECT_EQ(TQV_Cluster::lookupID(tx, "other"), -1);
    EXPECT_NE(tx.execStmt(DBStatement("NOT A STATEMENT")), 0);
}

TYPED_TEST(TxObjectTest, DatabaseWithoutTablesFailsCleanly) {
    // A second source is made because the fixture has already installed the schema in its own.
    TestDataSource fresh = TypeParam::make();
    auto c = openConnection(fresh);
    ASSERT_NE(c, nullptr);
    TxObject tx(c.get());
    TQV_Cluster cl;
    cl.setBitMap(TQV_Cluster::COL_CLUSTER_ID);
    EXPECT_NE(tx.query(cl), 0);
    EXPECT_FALSE(tx.lastError().empty());
    // The query failed and left no result open, so the fetch has to report an error too and not an
    // empty result.
    EXPECT_NE(tx.fetch(cl), 0);
    EXPECT_EQ(TQV_Cluster::lookupID(tx, "c1"), -1);
    EXPECT_EQ(DBSchema::version(*c), -1);
    EXPECT_EQ(DBSchema::verify(*c), -1);

    ASSERT_EQ(DBSchema::install(*c), 0);
    EXPECT_EQ(DBSchema::version(*c), DBSchema::CURRENT_VERSION);
    EXPECT_EQ(DBSchema::verify(*c), 0);
    ASSERT_EQ(DBSchema::install(*c), 0);  // again: nothing lost, still current
    EXPECT_EQ(DBSchema::verify(*c), 0);

    TxObject tx2(c.get());
    // Overwrites the stored version with 0 in every row, as the condition is empty. All tables are
    // still there, so the version alone makes verify fail.
    TQV_SchemaVersion v;
    v.version = 0;
    ASSERT_EQ(tx2.update(v, DBCondition()), 0);
    EXPECT_EQ(DBSchema::verify(*c), -1);
}

// A table class that supplies no statements.
class Bare : public DBObj {
public:
    // The binding methods report success, so a refusal in the test below has to come from the
    // empty statements.
    SQLRETURN bind_col(SQLHDBC, SQLHSTMT) override { return SQL_SUCCESS; }
    SQLRETURN bind_param(SQLHDBC, SQLHSTMT) override { return SQL_SUCCESS; }
    SQLRETURN fetch_col(SQLHDBC, SQLHSTMT) override { return SQL_SUCCESS; }
    void dump(std::ostream&) const override {}
};

TYPED_TEST(TxObjectTest, RequestsThatCannotBeStatementsAreRefused) {
    Bare b;
    EXPECT_TRUE(b.getSelectStatement(true).empty());
    EXPECT_TRUE(b.getInsertStatement().empty());
    EXPECT_TRUE(b.getUpdateStatement(false).empty());
    EXPECT_TRUE(b.getDeleteStatement(true).empty());
    // Bare does not override typeinfo, so the base class answers with its own type.
    EXPECT_TRUE(b.typeinfo() == typeid(DBObj));

    TxObject tx(this->conn.get());
    EXPECT_NE(tx.query(b), 0);
    EXPECT_NE(tx.insert(b), 0);
    EXPECT_NE(tx.del(b, DBCondition()), 0);
    // Failure must be negative here, as zero and above are valid counts.
    EXPECT_LT(tx.count(b), 0);

    Tag t;
    // Column names come from the table object, never from outside text.
    EXPECT_NE(tx.query(t, DBCondition().equals("userid = 1 OR 1", 1)), 0);
    EXPECT_NE(tx.del(t, DBCondition().orderBy("frequency; DROP", false)), 0);
    EXPECT_NE(tx.fetch(t), 0);  // no query open
    ASSERT_EQ(this->insertTags(tx, {makeTag("still", 1, 1)}), 0);
    EXPECT_EQ(tx.count(t), 1);

    // The cast picks the constructor. A plain nullptr would fit both the connection and the pool.
    TxObject none(static_cast<DBConnection*>(nullptr));
    EXPECT_EQ(none.getConnection(), nullptr);
    EXPECT_EQ(none.query(t), TxObject::NO_CONNECTION);
    EXPECT_EQ(none.insert(t), TxObject::NO_CONNECTION);
    EXPECT_EQ(none.commit(), TxObject::NO_CONNECTION);
}

TYPED_TEST(TxObjectTest, DumpShowsEveryColumn) {
    std::ostringstream out;
    // With a frequency of 800 the derived values are 100.5 + 800 = 900.5, -0.25 * 800 = -200, 60 +
    // 800 = 860 and 0.125 * 800 = 100.
    makeTag("d", 4, 800, "h.1.2", 42).dump(out);
    EXPECT_EQ(out.str(),
              "TQVR_EnergyPolicyTag: energy_tag_name=d userid=4 frequency=800 clusterID=1 "
              "job_step_id=h.1.2 user_name=alice last_used_time=42 power=900.5 "
              "energy_saving_pct=-200 exec_time=860 perf_degrad_pct=100\n");
}

}  // namespace
