/*
 * Reads the host names from the database in one short-lived session: a connection pool is opened
 * for this call alone, one ordered query runs on it, and the pool is closed again.
 */
#include "api/common/QvrRegisteredHosts.h"

#include "base_class/DBConnectionPool.h"
#include "base_class/TQVR_RegisteredHost.h"
#include "base_class/TxObject.h"
#include "config/QvConfigReader.h"
#include "config/db/QvConfigDatabase.h"
#include "config/parser/MasterConfigData.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

int getRegisteredHostNames(std::vector<string>& names) {
    names.clear();
    const MasterConfigData master = QvConfigReader::masterConfig();
    if (QvConfigDatabase::initDBConnectionPool(master, 1, 1) != 0) return -1;
    // Stays -1 unless the query succeeds, so an empty table gives 0 and a failure -1.
    int result = -1;
    {
        // The inner block ends the transaction object before the pool it draws on is terminated.
        TxObject tx(DBConnectionPool::Instance());
        TQVR_RegisteredHost proto;
        if (tx.getConnection() != nullptr &&
            tx.query(proto, DBCondition().orderBy("host_name", false)) == 0) {
            // Each fetch starts with a fresh row, so no value of the previous one can linger.
            for (TQVR_RegisteredHost row; tx.fetch(row) == 0; row = TQVR_RegisteredHost())
                if (row.host_name.length() > 0) names.push_back(row.host_name);
            result = static_cast<int>(names.size());
        } else {
            dprintfx(D_FULLDEBUG, "getRegisteredHostNames: the host registrations cannot be read: %s\n",
                     tx.lastError().c_str());
        }
    }
    QvConfigDatabase::terminateDBConnectionPool();
    return result;
}
