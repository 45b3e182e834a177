#pragma once
// The configuration database as a configuration source.
//
// Tables (created by DBSchema):
//   TQV_Cluster        the clusters, id by name
//   TQV_ConfigKeyword  (clusterID, host, keyword, value, expandable): the
//                      global keywords and every machine's keys. The host
//                      "default" holds the globals and the default machine's
//                      keys; a global is stored under the keyword as written,
//                      a key of the default machine stanza under the keyword
//                      with the prefix "machine:" (see MACHINE_KEY_PREFIX),
//                      which no configuration keyword can begin with.
//   TQV_ConfigStanza   (clusterID, type, label, seq, key, value): every other
//                      stanza, one row per key in the order written; a stanza
//                      without keys is one row with an empty key.
//   TQV_ConfigStamp    (clusterID, stamp): raised by one in the transaction
//                      of every change.
// Every value, keyword name and label is bound, never part of a statement.
//
// The tree read back holds the values as written (ConfigEntry::value is the
// raw text): each reader expands and checks them as it does for the files.
// A process reads the statistics (getConfigStats) before the tree, so that a
// change between the two makes the next comparison see a newer stamp.
// Every call but initDBConnectionPool uses the process's connection pool.
#include <cstdint>

#include "config/QvConfigStats.h"
#include "config/parser/ConfigDiagnostics.h"
#include "config/parser/ConfigTree.h"
#include "config/parser/MasterConfigData.h"

class TxObject;

class QvConfigDatabase {
public:
    static constexpr const char* MACHINE_KEY_PREFIX = "machine:";

    static int initDBConnectionPool(const MasterConfigData& master, int initial, int maximum);  // 0 / -1
    static void terminateDBConnectionPool();
    static int verifyDBVersion();  // negative when the schema is older than this program's
    // The parse tree the configuration files would give (values as written), from the record's database.
    static int getRawConfigFromDB(const MasterConfigData& master, ConfigTree& tree, ConfigDiagnostics& diag);
    static int getDBTimes(int64_t& stamp);  // the change stamp: 0, or -1
    static int registerHost(const char* official, const char* name);
    static int deregisterHost(const char* official);
    // A QvConfigStats of the database kind (master file and stamp), referenced for the caller.
    static QvConfigStats* getConfigStats(const MasterConfigData& master);
    // Replaces the configuration data with the tree's, in one transaction (qvrconfig -i): 0, or -1.
    static int storeTree(const ConfigTree& tree, const char* cluster, ConfigDiagnostics& diag);
    // The change stamp, or -1 when it cannot be read.
    static int64_t currentStamp();
};
