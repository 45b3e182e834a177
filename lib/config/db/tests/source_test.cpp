// The configuration database as a source: the tree stored and read back,
// the change stamp, the schema version, host registration and texts that
// SQL would take for its own.
#include <gtest/gtest.h>

#include "ConfigDbFixture.h"
#include "base_class/TQVR_RegisteredHost.h"
#include "base_class/TQV_Cluster.h"
#include "base_class/TQV_ConfigKeyword.h"
#include "base_class/TQV_ConfigStamp.h"
#include "base_class/TQV_SchemaVersion.h"
#include "config/QvConfigStats.h"

namespace {

// Adds nothing to the fixture, so these tests start with the schema installed but no configuration
// stored; those that need one store it themselves.
template <class Backend>
class ConfigSource : public ConfigDbTest<Backend> {};
TYPED_TEST_SUITE(ConfigSource, DbBackends, DbBackendNames);

TYPED_TEST(ConfigSource, TheStoredTreeReadsBackAsTheFilesGiveIt) {
    ConfigTree files = this->fixtureTree();
    ConfigDiagnostics diag;
    ASSERT_EQ(QvConfigDatabase::storeTree(files, "east", diag), 0);
    std::string expected = dumpTree(files);
    // Makes sure the expected text reaches the adapter stanza, so that two dumps cut short in the
    // same way cannot pass as equal.
    EXPECT_NE(expected.find("adapter eth0\n  type=adapter\n  adapter_name=eth0\n"), std::string::npos);
    EXPECT_EQ(this->fromDb(), expected);

    // The rows: globals and the default machine's keys under "default", told
    // apart by the prefix; expandable values marked; the cluster by name.
    TxObject tx(this->conn.get());
    // Ordered by seq, because without an order the database may return rows in any sequence and
    // the comparison below is positional.
    auto rows = readRows(tx, TQV_ConfigKeyword(),
                         DBCondition().equals("host", "default").orderBy("seq", false));
    std::vector<std::string> seen;
    for (const auto& r : rows)
        seen.push_back(std::string(r.keyword.c_str()) + "=" + r.value.c_str() + "/" +
                       std::to_string(r.expandable));
    // The digit after the slash is the expandable mark: $(tilde)/log/MasterLog gets 1 because it
    // holds a reference, Quarv_admin gets 0. The machine: prefix shows in the rows only and is
    // gone again in the tree read back.
    EXPECT_EQ(seen, (std::vector<std::string>{"ADMIN_FILE=Quarv_admin/0", "RESTARTS_PER_HOUR=12/0",
                                              "QUARV_ADMIN=alice, bob/0",
                                              "MASTER_LOG=$(tilde)/log/MasterLog/1",
                                              "EXECUTE=/var/qv/$(host)/execute/1",
                                              "machine:type=machine/0", "machine:machine_speed=2.5/0"}));
    auto stamps = readRows(tx, TQV_ConfigStamp());
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(stamps[0].clusterID, TQV_Cluster::lookupID(tx, "east"));

    // Stored again (qvrconfig -i over existing data): replaced, not added to.
    ConfigTree fewer;
    // The last two arguments are the file and line an entry came from, which diagnostics report.
    fewer.setKeyword(ConfigEntry("ONLY", "1", "f", 1));
    fewer.addStanza(STANZA_CLASS, "c1", "f", 2).set(ConfigEntry("type", "class", "f", 2));
    // A different cluster name is used on purpose: the data stored for east must go too, not just
    // rows of the same cluster.
    ASSERT_EQ(QvConfigDatabase::storeTree(fewer, "other", diag), 0);
    EXPECT_EQ(this->fromDb(), "ONLY=1\nclass c1\n  type=class\n");
}

TYPED_TEST(ConfigSource, NoConfigurationNoPoolAndUnstorableKeywordsFail) {
    MasterConfigData m;
    ConfigTree t;
    ConfigDiagnostics diag;
    EXPECT_EQ(QvConfigDatabase::getRawConfigFromDB(m, t, diag), -1);
    EXPECT_TRUE(diag.has("configuration database", 0, "holds no configuration"));
    // For the stamp, on the other hand, an empty database is no error: the call succeeds and gives
    // 0.
    EXPECT_EQ(this->stamp(), 0);

    // A global that would read back as a default machine key is refused.
    ConfigTree bad;
    bad.setKeyword(ConfigEntry("machine:speed", "1", "f", 3));
    EXPECT_EQ(QvConfigDatabase::storeTree(bad, "c", diag), -1);
    EXPECT_TRUE(diag.has("f", 3, "machine:speed"));
    // The refused keyword left no trace, not even a raised stamp.
    EXPECT_EQ(this->stamp(), 0);

    DBConnectionPool::terminate();
    // Starts at 7 so that the check for 0 shows the failing call sets its output and does not
    // leave the old value.
    int64_t s = 7;
    EXPECT_EQ(QvConfigDatabase::getDBTimes(s), -1);
    EXPECT_EQ(s, 0);
    // The missing pool gives a negative result as an older schema does, so a caller that tests for
    // below zero stops in both cases.
    EXPECT_EQ(QvConfigDatabase::verifyDBVersion(), -2);
    EXPECT_EQ(QvConfigDatabase::storeTree(t, "c", diag), -1);
    EXPECT_EQ(QvConfigDatabase::getConfigStats(m), nullptr);
    EXPECT_EQ(QvConfigDatabase::registerHost("h", "m"), -1);
}

TYPED_TEST(ConfigSource, TheStampRisesWithEachChangeOnly) {
    this->storeFixture();
    int64_t first = this->stamp();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(this->stamp(), first);
    this->fromDb();
    EXPECT_EQ(this->stamp(), first);
    this->storeFixture();
    // The same tree stored again still counts as a change: the stamp goes from 1 to 2 because it
    // counts transactions and does not compare contents.
    EXPECT_EQ(this->stamp(), first + 1);

    MasterConfigData m;
    m.master_config_file = this->path("Quarv.cfg").c_str();
    QvConfigStats* stats = QvConfigDatabase::getConfigStats(m);
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->_kind, QvConfigStats::DB_STATS);
    EXPECT_EQ(stats->_db_stamp, first + 1);
    EXPECT_EQ(stats->_master_file, m.master_config_file);
    EXPECT_FALSE(stats->isMasterFileChanged());
    // The one reference belongs to the caller, which is why both objects are given back with
    // rel_ref at the end.
    EXPECT_EQ(stats->display_ref(), 1);
    EXPECT_EQ(QvConfigDatabase::currentStamp(), first + 1);

    this->storeFixture();
    QvConfigStats* later = QvConfigDatabase::getConfigStats(m);
    ASSERT_NE(later, nullptr);
    // stats still holds stamp 2 while the database is at 3, which is the comparison a process uses
    // to notice a change.
    EXPECT_TRUE(later->differsFrom(*stats));
    later->rel_ref("test");
    stats->rel_ref("test");
}

TYPED_TEST(ConfigSource, AnOlderSchemaIsRefused) {
    EXPECT_EQ(QvConfigDatabase::verifyDBVersion(), 0);
    TxObject tx(this->conn.get());
    TQV_SchemaVersion v;
    // One below the current version, the nearest value that must be refused.
    v.version = DBSchema::CURRENT_VERSION - 1;
    ASSERT_EQ(tx.update(v, DBCondition()), 0);
    EXPECT_LT(QvConfigDatabase::verifyDBVersion(), 0);
    ASSERT_EQ(DBSchema::install(*this->conn), 0);  // the update installs the current one
    EXPECT_EQ(QvConfigDatabase::verifyDBVersion(), 0);
}

TYPED_TEST(ConfigSource, HostsAreRegisteredAndDeregistered) {
    // Reads through the fixture's own connection with a new TxObject each time, so it sees what
    // the pool's connections have committed. The order by name makes the result comparable.
    auto hosts = [&] {
        TxObject tx(this->conn.get());
        std::vector<std::string> out;
        for (const auto& r : readRows(tx, TQVR_RegisteredHost(), DBCondition().orderBy("host_name", false)))
            out.push_back(std::string(r.host_name.c_str()) + ">" + r.master_host.c_str());
        return out;
    };
    ASSERT_EQ(QvConfigDatabase::registerHost("node1.example", "m1.example"), 0);
    ASSERT_EQ(QvConfigDatabase::registerHost("o'dd;--%_", "m1.example"), 0);
    // Registering a known host again replaces its master, m1 by m2, and adds no second row.
    ASSERT_EQ(QvConfigDatabase::registerHost("node1.example", "m2.example"), 0);
    EXPECT_EQ(hosts(), (std::vector<std::string>{"node1.example>m2.example", "o'dd;--%_>m1.example"}));
    ASSERT_EQ(QvConfigDatabase::deregisterHost("o'dd;--%_"), 0);
    // Removing a host that was never registered succeeds, so a caller need not check first.
    ASSERT_EQ(QvConfigDatabase::deregisterHost("never-registered"), 0);
    EXPECT_EQ(hosts(), (std::vector<std::string>{"node1.example>m2.example"}));
    // An empty or null name is refused with -1 before it can become a row.
    EXPECT_EQ(QvConfigDatabase::registerHost("", "m"), -1);
    EXPECT_EQ(QvConfigDatabase::deregisterHost(nullptr), -1);
}

// Quotes, semicolons, LIKE's wildcards and comment dashes are data in
// keyword names, labels, host names and values alike.
TYPED_TEST(ConfigSource, TextsSqlWouldReadAreStoredAsWritten) {
    const char* const odd[] = {
        "it's",  "say \"hi\"", "x'); DROP TABLE \"TQV_ConfigKeyword\"; --", "100%", "a_b", "--c", "%_!",
        "machine:", ";",
    };
    ConfigTree t;
    int n = 0;
    for (const char* s : odd) {
        // The number keeps names distinct and goes ahead of the odd text. It also stops the eighth
        // keyword from beginning with machine:, which would be refused; it becomes K8machine:
        // instead.
        std::string tag = std::to_string(++n);
        t.setKeyword(ConfigEntry(("K" + tag + s).c_str(), s, "f", n));
        ConfigStanza& m = t.addStanza(STANZA_MACHINE, ("h" + tag + s).c_str(), "f", n);
        m.set(ConfigEntry("type", "machine", "f", n));
        m.set(ConfigEntry(s, s, "f", n));
        ConfigStanza& c = t.addStanza(STANZA_CLASS, (tag + s).c_str(), "f", n);
        c.set(ConfigEntry("type", "class", "f", n));
        c.set(ConfigEntry(s, s, "f", n));
    }
    ConfigStanza& d = t.addStanza(STANZA_MACHINE, "default", "f", 99);
    d.set(ConfigEntry("type", "machine", "f", 99));
    // A key that is itself a wildcard, stored for the default machine as machine:%.
    d.set(ConfigEntry("%", "_", "f", 99));
    // Has to come back as a global: a pattern match that took the underscore for any character
    // could confuse it with the prefix machine:.
    t.setKeyword(ConfigEntry("machine_x", "kept", "f", 100));
    ConfigDiagnostics diag;
    ASSERT_EQ(QvConfigDatabase::storeTree(t, "it's; --", diag), 0);
    EXPECT_EQ(this->fromDb(), dumpTree(t));
    TxObject tx(this->conn.get());
    // The cluster is found again by the exact name, quote and dashes included.
    EXPECT_GT(TQV_Cluster::lookupID(tx, "it's; --"), 0);
}

}  // namespace
