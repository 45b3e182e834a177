#pragma once
// The configuration database as the refresh's source: the connection pool,
// the configuration read from the database, and the host's registration.
//
// read checks the schema first: an older one (verifyDBVersion negative) is
// the catalog error set 61, number 19, "%1$s: 2544-019 The Quarvel database
// schema is not current. Run the qvdbupdate command to install the current
// schema.\n", and nothing is written. Its statistics are a DB_STATS of the
// master file and the database's change stamp (getDBTimes).
#include <memory>

#include "config/parser/ConfigTree.h"
#include "config/parser/MasterConfigData.h"

class QvConfigStats;

namespace DbSource {
// Sets the connection pool up from the record's data source: 0, or -1.
int openPool(const MasterConfigData& master, int initial, int maximum);
void closePool();
// The database's configuration as a parse tree, with its statistics in
// stats (a reference for the caller). Throws QvError: a schema that is not
// current, or a read that fails.
std::shared_ptr<ConfigTree> read(const MasterConfigData& master, QvConfigStats*& stats, const char* program);
void registerHost(const MasterConfigData& master, const char* official);
void deregisterHost(const MasterConfigData& master, const char* official);
}  // namespace DbSource
