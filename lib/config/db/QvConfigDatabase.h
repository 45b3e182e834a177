#pragma once
// The configuration database as a configuration source.
//
// Tables (created by DBSchema; README.md, "Configuration database"):
//   TQV_Cluster        the clusters, id by name
//   TQV_ConfigKeyword  (clusterID, host, keyword, value, expandable, seq):
//                      the global keywords and every machine's keys. The
//                      host "default" holds the globals and the default
//                      machine's keys; a global is stored under its name, a
//                      default machine key under its name with the prefix
//                      MACHINE_KEY_PREFIX (so a global of such a name cannot
//                      be stored).
//   TQV_ConfigStanza   (clusterID, type, label, key, value, seq): every
//                      other stanza, one row per key, its "type" key too.
//   TQV_ConfigStamp    (clusterID, stamp): raised by one in the transaction
//                      of every change; the cluster that has it is the one
//                      whose configuration the database holds.
// seq keeps the order written, so the tree read back is the files' tree.
// Every value, keyword name and label is bound, never part of a statement.
//
// The tree read back holds the values as written (ConfigEntry::value is the
// raw text): each reader expands and checks them as it does for the files.
// A process reads the statistics (getConfigStats) before the tree, so that a
// change between the two makes the next comparison see a newer stamp.
// Every call but initDBConnectionPool uses the process's connection pool,
// checking one connection out for its own transaction; any thread may call.
#include <cstdint>

#include "config/QvConfigStats.h"
#include "config/parser/ConfigDiagnostics.h"
#include "config/parser/ConfigTree.h"
#include "config/parser/MasterConfigData.h"

class QvConfigDatabase {
public:
    static constexpr const char* MACHINE_KEY_PREFIX = "machine:";

    static int initDBConnectionPool(const MasterConfigData& master, int initial, int maximum);  // 0 / -1
    static void terminateDBConnectionPool();
    // 0 when the database holds this program's schema; -1 when it holds another
    // version or none (an older one among them), -2 without a connection.
    static int verifyDBVersion();
    // The parse tree the configuration files would give (values as written), from the record's database.
    static int getRawConfigFromDB(const MasterConfigData& master, ConfigTree& tree, ConfigDiagnostics& diag);
    static int getDBTimes(int64_t& stamp);  // the change stamp: 0, or -1
    // The host `official` takes its configuration from the master `name`
    // (SPQVR_RegisterHost), or no longer does (SPQVR_DeregisterHost): 0, or -1.
    static int registerHost(const char* official, const char* name);
    static int deregisterHost(const char* official);
    // A QvConfigStats of the database kind (master file and stamp), referenced
    // for the caller; null when the stamp cannot be read.
    static QvConfigStats* getConfigStats(const MasterConfigData& master);
    // Replaces the configuration data with the tree's, in one transaction (qvrconfig -i): 0, or -1.
    static int storeTree(const ConfigTree& tree, const char* cluster, ConfigDiagnostics& diag);
    // The change stamp, or -1 when it cannot be read.
    static int64_t currentStamp();
};
