/*
 * Gives the rest of the program its access to the configuration database: checking the schema,
 * reading and storing the whole configuration, getting its stamp, and registering hosts. The
 * connection pool must be initialized first, because each operation takes its connection from it
 * through a TxObject of its own. Reading and storing go through a QvConfigDBStore inside one
 * transaction, while host registration calls stored procedures. Failures come back as negative
 * numbers, or as a null pointer from getConfigStats, with the reason reported or logged in most
 * cases.
 */
#include "config/db/QvConfigDatabase.h"

#include <strings.h>

#include <cstring>

#include "base_class/DBConnection.h"
#include "base_class/DBConnectionPool.h"
#include "base_class/DBSchema.h"
#include "base_class/TxObject.h"
#include "config/db/QvConfigDBStore.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

constexpr const char* SOURCE = "configuration database";

// The ODBC status as a result of ours: negative.
int failed(int rc) {
    return rc < 0 ? rc : -1;
}

}  // namespace

int QvConfigDatabase::initDBConnectionPool(const MasterConfigData& master, int initial, int maximum) {
    if (master.odbc_stanza.empty()) {
        dprintfx(D_ALWAYS, "%s: The master configuration names no data source.\n",
                 "static int QvConfigDatabase::initDBConnectionPool(const MasterConfigData&, int, int)");
        return -1;
    }
    return DBConnectionPool::initFromConfig(master.odbc_stanza.c_str(), initial, maximum) == 0 ? 0 : -1;
}

void QvConfigDatabase::terminateDBConnectionPool() {
    DBConnectionPool::terminate();
}

// The results differ by cause: -2 means no connection could be had, -1 that the schema has another
// version, and 0 that it matches.
int QvConfigDatabase::verifyDBVersion() {
    TxObject tx(DBConnectionPool::Instance());
    DBConnection* conn = tx.getConnection();
    if (conn == nullptr) return -2;
    int v = DBSchema::version(*conn);
    if (v == DBSchema::CURRENT_VERSION) return 0;
    dprintfx(D_SPOOL, "%s: The database holds schema version %d; this program uses %d.\n",
             "static int QvConfigDatabase::verifyDBVersion()", v, DBSchema::CURRENT_VERSION);
    return -1;
}

int QvConfigDatabase::getRawConfigFromDB(const MasterConfigData& master, ConfigTree& tree, ConfigDiagnostics& diag) {
    string file = master.odbc_stanza.empty() ? string(SOURCE) : master.odbc_stanza;
    TxObject tx(DBConnectionPool::Instance());
    if (tx.getConnection() == nullptr) {
        diag.report(file, 0, "cannot get a connection to the configuration database");
        return -1;
    }
    // One transaction, so that the rows are those of one change.
    tx.setAutoCommit(false);
    QvConfigDBStore store(tx);
    int rc = store.findCluster();
    // No stamp row is a state of its own with its own message. It must be tested before load,
    // which would otherwise run without a valid cluster.
    if (rc == 1) {
        diag.report(file, 0, "the configuration database holds no configuration");
        return -1;
    }
    // The rows go into a local tree that is moved out at the end, so on a failure the caller's
    // tree keeps its former content.
    ConfigTree read;
    if (rc == 0) rc = store.load(read, file.c_str());
    if (rc != 0) {
        diag.report(file, 0, "cannot read the configuration database: %s", tx.lastError().c_str());
        return -1;
    }
    tx.commit();
    tree = std::move(read);
    return 0;
}

int QvConfigDatabase::getDBTimes(int64_t& stamp) {
    stamp = 0;
    TxObject tx(DBConnectionPool::Instance());
    if (tx.getConnection() == nullptr) return -1;
    QvConfigDBStore store(tx);
    int rc = store.findCluster();
    if (rc < 0) return -1;
    // A database without a configuration is not an error here: the result is 0 and the stamp stays
    // 0.
    if (rc == 0) stamp = store.stamp();
    return 0;
}

namespace {

int callProcedure(const char* name, std::vector<DBValue> args) {
    TxObject tx(DBConnectionPool::Instance());
    if (tx.getConnection() == nullptr) return -1;
    tx.setAutoCommit(false);
    int rc = tx.execStmt(DBStatement::call(name, std::move(args)));
    // The commit's status replaces the call's, so a failed commit is logged and rolled back just
    // like a failed procedure.
    if (rc == 0) rc = tx.commit();
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: Call to database stored procedure, \"%s\", was not successful. SQL STATUS=%d.\n",
                 "QvConfigDatabase", name, rc);
        tx.rollback();
        return failed(rc);
    }
    return 0;
}

}  // namespace

int QvConfigDatabase::registerHost(const char* official, const char* name) {
    // A host without an official name is refused before a connection is taken. A null name, by
    // contrast, is passed on as an empty string.
    if (official == nullptr || *official == '\0') return -1;
    return callProcedure("SPQVR_RegisterHost", {official, name ? name : ""});
}

int QvConfigDatabase::deregisterHost(const char* official) {
    if (official == nullptr || *official == '\0') return -1;
    return callProcedure("SPQVR_DeregisterHost", {official});
}

QvConfigStats* QvConfigDatabase::getConfigStats(const MasterConfigData& master) {
    int64_t stamp = 0;
    // The stamp is read before the object is made, so a failure returns null with nothing to free.
    if (getDBTimes(stamp) != 0) return nullptr;
    auto* stats = new QvConfigStats(QvConfigStats::DB_STATS);
    stats->setMasterFile(master.master_config_file.empty() ? MasterConfigData::path() : master.master_config_file);
    stats->_db_stamp = stamp;
    // This reference is taken for the caller, who has to release it.
    stats->get_ref("static QvConfigStats* QvConfigDatabase::getConfigStats(const MasterConfigData&)");
    return stats;
}

int64_t QvConfigDatabase::currentStamp() {
    int64_t stamp = 0;
    // -1 means the stamp could not be read, while 0 means that no configuration is stored.
    return getDBTimes(stamp) == 0 ? stamp : -1;
}

int QvConfigDatabase::storeTree(const ConfigTree& tree, const char* cluster, ConfigDiagnostics& diag) {
    TxObject tx(DBConnectionPool::Instance());
    if (tx.getConnection() == nullptr) {
        diag.report(SOURCE, 0, "cannot get a connection to the configuration database");
        return -1;
    }
    for (const ConfigEntry& e : tree.keywords())
        if (strncasecmp(e.key.c_str(), MACHINE_KEY_PREFIX, strlen(MACHINE_KEY_PREFIX)) == 0) {
            diag.report(e.file, e.line, "the keyword %s cannot be stored: its name begins with \"%s\"", e.key.c_str(),
                        MACHINE_KEY_PREFIX);
            return -1;
        }
    tx.setAutoCommit(false);
    QvConfigDBStore store(tx);
    // Empties the tables and restarts the row numbers at 0, so it must come before the first put.
    // A null or empty name falls back to "qv_cluster".
    int rc = store.replaceAll(cluster && *cluster ? cluster : "qv_cluster");
    for (size_t i = 0; rc == 0 && i < tree.keywords().size(); ++i) {
        const ConfigEntry& e = tree.keywords()[i];
        // Raw values are stored, so references in them are still unexpanded when read back. exists
        // is false because replaceAll has just removed the old rows.
        rc = store.putGlobal(e.key, e.raw, false);
    }
    for (int t = 0; rc == 0 && t < STANZA_TYPE_COUNT; ++t) {
        // The default stanza first, as the files normally have it.
        const ConfigStanza* d = tree.defaultStanza(static_cast<StanzaType>(t));
        if (d) rc = store.addStanza(*d);
        for (const ConfigStanza* s : tree.stanzas(static_cast<StanzaType>(t))) {
            // Also catches a failure of the default stanza, so no further stanza is written after
            // an error.
            if (rc != 0) break;
            rc = store.addStanza(*s);
        }
    }
    if (rc == 0) rc = tx.commit();
    // rc carries the first failure of any step above, including the commit. The rollback then
    // undoes the deletions too, and the former configuration stays in place.
    if (rc != 0) {
        diag.report(SOURCE, 0, "the configuration could not be stored: %s", tx.lastError().c_str());
        tx.rollback();
        return -1;
    }
    return 0;
}
