#include "configurator/DbSource.h"

#include "config/QvConfigStats.h"
#include "config/db/QvConfigDatabase.h"
#include "util/QvError.h"
#include "util/dprintf.h"

namespace DbSource {

namespace {

bool stampNow(const String&, int64_t& stamp) { return QvConfigDatabase::getDBTimes(stamp) == 0; }

}  // namespace

int openPool(const MasterConfigData& master, int initial, int maximum) {
    if (QvConfigDatabase::initDBConnectionPool(master, initial, maximum) != 0) return -1;
    // The segment's statistics are compared with the database through the pool.
    QvConfigStats::dbStampSource = stampNow;
    return 0;
}

void closePool() {
    QvConfigStats::dbStampSource = nullptr;
    QvConfigDatabase::terminateDBConnectionPool();
}

std::shared_ptr<ConfigTree> read(const MasterConfigData& master, QvConfigStats*& stats, const char* program) {
    if (QvConfigDatabase::verifyDBVersion() < 0)
        throw QvError(QvError::SEVERROR,
                      "%s: 2544-019 The Quarvel database schema is not current. Run the qvdbupdate command to install "
                      "the current schema.\n",
                      program);
    // The statistics before the tree: a change between the two shows as a
    // newer stamp at the next comparison.
    stats = QvConfigDatabase::getConfigStats(master);
    if (stats == nullptr)
        throw QvError(QvError::SEVERROR, "%s: Unable to read the configuration database's change stamp.\n", program);
    auto tree = std::make_shared<ConfigTree>();
    ConfigDiagnostics diag;
    // What the reading found wrong was printed as it was reported.
    if (QvConfigDatabase::getRawConfigFromDB(master, *tree, diag) != 0)
        throw QvError(QvError::SEVERROR, "%s: Unable to read the configuration from the database.\n", program);
    return tree;
}

void registerHost(const MasterConfigData&, const char* official) {
    if (QvConfigDatabase::registerHost(official, official) != 0)
        dprintfx(D_ALWAYS, "Unable to register host %s in the configuration database.\n", official);
}

void deregisterHost(const MasterConfigData&, const char* official) {
    if (QvConfigDatabase::deregisterHost(official) != 0)
        dprintfx(D_ALWAYS, "Unable to deregister host %s in the configuration database.\n", official);
}

}  // namespace DbSource
