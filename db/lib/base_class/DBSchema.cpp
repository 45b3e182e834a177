/*
 * Builds the database schema from two static lists, one of tables and one of stored procedures,
 * and keeps a version row that records the build. Column names and types come from the table
 * classes themselves, so the DDL agrees with the statements those classes generate; only primary
 * keys and unique sets are written here. install() runs the table and procedure DDL and then
 * replaces the version row, version() reads that row back, and verify() compares it with the
 * compiled-in number. procedure() finds a list entry by name.
 */
#include "base_class/DBSchema.h"

#include <cstring>
#include <memory>
#include <string>

#include "base_class/DBConnection.h"
#include "base_class/DBTable.h"
#include "base_class/TQVR_EnergyCoEfficients.h"
#include "base_class/TQVR_EnergyPolicyTag.h"
#include "base_class/TQVR_RegisteredHost.h"
#include "base_class/TQV_ConfigKeyword.h"
#include "base_class/TQV_ConfigStamp.h"
#include "base_class/TQV_ConfigStanza.h"
#include "base_class/TQV_Cluster.h"
#include "base_class/TQV_SchemaVersion.h"
#include "base_class/TxObject.h"
#include "util/dprintf.h"

namespace {

// Holds a factory rather than an object, because a table object also carries the fields of a row.
// An empty key or unique list leaves that clause out of the DDL.
struct TableDef {
    std::unique_ptr<DBTable> (*make)();
    std::vector<const char*> key;     // primary key columns
    std::vector<const char*> unique;  // one further unique column set
};

template <class T>
std::unique_ptr<DBTable> makeTable() {
    return std::make_unique<T>();
}

// Key names must match the spelling in the class's column table exactly: createTable() finds the
// columns to mark NOT NULL with strcmp. No table refers to another, so the order of the entries
// carries no dependency.
const std::vector<TableDef>& tables() {
    static const std::vector<TableDef> t = {
        {makeTable<TQV_SchemaVersion>, {}, {}},
        {makeTable<TQV_Cluster>, {"clusterID"}, {"cluster_name"}},
        {makeTable<TQVR_EnergyCoEfficients>, {"clusterID", "frequency"}, {}},
        {makeTable<TQVR_EnergyPolicyTag>,
         {"clusterID", "userid", "energy_tag_name", "frequency"},
         {}},
        {makeTable<TQVR_RegisteredHost>, {"host_name"}, {}},
        {makeTable<TQV_ConfigKeyword>, {"clusterID", "host", "keyword"}, {}},
        {makeTable<TQV_ConfigStanza>, {"clusterID", "type", "label", "key"}, {}},
        {makeTable<TQV_ConfigStamp>, {"clusterID"}, {}},
    };
    return t;
}

// Gives the quoted names joined by commas, so clusterID and frequency become
// "clusterID","frequency"; an empty list gives an empty string.
std::string nameList(const std::vector<const char*>& names) {
    std::string s;
    for (const char* n : names) {
        if (!s.empty()) s += ",";
        s += DBTable::quoteName(n);
    }
    return s;
}

// For TQVR_RegisteredHost on PostgreSQL this yields CREATE TABLE IF NOT EXISTS
// "TQVR_RegisteredHost" ("host_name" VARCHAR(256) NOT NULL, "master_host" VARCHAR(256), PRIMARY
// KEY ("host_name")). A table that already exists is left as it is, so a changed column list does
// not reach it this way.
std::string createTable(DBTable& t, const std::vector<const char*>& key,
                        const std::vector<const char*>& unique, bool postgres) {
    std::string s = "CREATE TABLE IF NOT EXISTS " + DBTable::quoteName(t.tableName()) + " (";
    for (int i = 0; i < t.columnCount(); ++i) {
        const DBColumn* c = t.columnInfo(i);
        std::string q = DBTable::quoteName(c->name);
        if (i) s += ", ";
        s += q + " ";
        switch (c->type) {
            case DBType::Integer: s += "INTEGER"; break;
            case DBType::BigInt: s += "BIGINT"; break;
            case DBType::Double: s += postgres ? "DOUBLE PRECISION" : "REAL"; break;
            case DBType::Text:
                // SQLite keeps any length: the check holds it to the same width.
                if (postgres)
                    s += "VARCHAR(" + std::to_string(c->width) + ")";
                else
                    s += "TEXT CHECK (length(" + q + ") <= " + std::to_string(c->width) + ")";
                break;
        }
        // SQLite accepts NULL in most primary key columns unless NOT NULL is spelled out;
        // PostgreSQL implies it.
        for (const char* k : key)
            if (strcmp(k, c->name) == 0) s += " NOT NULL";
    }
    if (!key.empty()) s += ", PRIMARY KEY (" + nameList(key) + ")";
    if (!unique.empty()) s += ", UNIQUE (" + nameList(unique) + ")";
    s += ")";
    return s;
}

// Each entry states the same effect twice, as a PostgreSQL function and as SQLite steps, and both
// must change together. The step's numbers are argument indexes: {0, 1} binds the host to the
// first marker and the master to the second. ON CONFLICT makes registering a known host update its
// master instead of failing on the key. SET search_path FROM CURRENT ties the function to the
// schema in effect when it was created.
const std::vector<DBSchema::Procedure>& procedures() {
    static const std::vector<DBSchema::Procedure> p = {
        {"SPQVR_RegisterHost",
         2,
         "CREATE OR REPLACE FUNCTION \"SPQVR_RegisterHost\"(p_host VARCHAR, p_master VARCHAR) "
         "RETURNS void LANGUAGE plpgsql SET search_path FROM CURRENT AS $body$ BEGIN "
         "INSERT INTO \"TQVR_RegisteredHost\" (\"host_name\",\"master_host\") VALUES (p_host, "
         "p_master) "
         "ON CONFLICT (\"host_name\") DO UPDATE SET \"master_host\" = EXCLUDED.\"master_host\"; "
         "END $body$",
         {{"INSERT INTO \"TQVR_RegisteredHost\" (\"host_name\",\"master_host\") VALUES (?, ?) "
           "ON CONFLICT (\"host_name\") DO UPDATE SET \"master_host\" = excluded.\"master_host\"",
           {0, 1}}}},
        {"SPQVR_DeregisterHost",
         1,
         "CREATE OR REPLACE FUNCTION \"SPQVR_DeregisterHost\"(p_host VARCHAR) "
         "RETURNS void LANGUAGE plpgsql SET search_path FROM CURRENT AS $body$ BEGIN "
         "DELETE FROM \"TQVR_RegisteredHost\" WHERE \"host_name\" = p_host; "
         "END $body$",
         {{"DELETE FROM \"TQVR_RegisteredHost\" WHERE \"host_name\" = ?", {0}}}},
    };
    return p;
}

}  // namespace

// The result points into the static list and stays valid for the life of the program. The match is
// case sensitive.
const DBSchema::Procedure* DBSchema::procedure(const char* name) {
    if (name == nullptr) return nullptr;
    for (const Procedure& p : procedures())
        if (strcmp(p.name, name) == 0) return &p;
    return nullptr;
}

// Works as a chain on rc: the first failing statement stops both loops and leads to the rollback
// branch. Running it again is harmless to existing tables, since the DDL creates only what is
// absent or replaces functions.
int DBSchema::install(DBConnection& conn) {
    const char* fn = "static int DBSchema::install(DBConnection&)";
    if (!conn.isConnected()) return -1;
    bool pg = conn.kind() == DBConnection::POSTGRESQL;
    if (pg && !conn.schema().empty()) {
        std::string s = "CREATE SCHEMA IF NOT EXISTS " + DBTable::quoteName(conn.schema().c_str());
        if (conn.execDirect(s.c_str()) != 0) return -1;
    }
    conn.clearStatements();
    if (conn.setAutoCommit(false) != 0) return -1;
    int rc = conn.beginIfNeeded();
    for (const TableDef& t : tables()) {
        if (rc != 0) break;
        std::unique_ptr<DBTable> tbl = t.make();
        rc = conn.execDirect(createTable(*tbl, t.key, t.unique, pg).c_str());
    }
    if (pg)
        for (const Procedure& p : procedures()) {
            if (rc != 0) break;
            rc = conn.execDirect(p.postgres);
        }
    // The version table has no primary key, so nothing in it would refuse a second row. Deleting
    // with an empty condition before the insert keeps a repeated install at one record.
    if (rc == 0) {
        TxObject tx(&conn);
        TQV_SchemaVersion v;
        rc = tx.del(v, DBCondition());
        v.version = CURRENT_VERSION;
        if (rc == 0) rc = tx.insert(v);
        if (rc == 0) rc = tx.commit();
        // Both databases run DDL inside transactions, so this takes back the new tables and
        // functions along with the version row.
        if (rc != 0) tx.rollback();
        conn.setAutoCommit(true);
    } else {
        conn.endTransaction(false);
        conn.setAutoCommit(true);
    }
    conn.clearStatements();
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: The database schema could not be installed: %s\n", fn,
                 conn.lastError().c_str());
        return -1;
    }
    return 0;
}

int DBSchema::version(DBConnection& conn) {
    TxObject tx(&conn);
    TQV_SchemaVersion v;
    if (tx.query(v) != 0) return -1;
    // A failed query and an empty table both end as -1, which no valid version equals. The close
    // is needed whether or not a row was fetched.
    int found = tx.fetch(v) == 0 ? v.version : -1;
    tx.close(v);
    return found;
}

// Only an exact match passes: with CURRENT_VERSION at 2, a recorded 1 or 3 fails just as a missing
// record does.
int DBSchema::verify(DBConnection& conn) {
    return version(conn) == CURRENT_VERSION ? 0 : -1;
}
