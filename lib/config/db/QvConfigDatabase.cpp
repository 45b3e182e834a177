#include "config/db/QvConfigDatabase.h"

int QvConfigDatabase::initDBConnectionPool(const MasterConfigData&, int, int) { return -1; }
void QvConfigDatabase::terminateDBConnectionPool() {}
int QvConfigDatabase::verifyDBVersion() { return -1; }
int QvConfigDatabase::getRawConfigFromDB(const MasterConfigData&, ConfigTree&, ConfigDiagnostics&) { return -1; }
int QvConfigDatabase::getDBTimes(int64_t& stamp) {
    stamp = 0;
    return -1;
}
int QvConfigDatabase::registerHost(const char*, const char*) { return -1; }
int QvConfigDatabase::deregisterHost(const char*) { return -1; }
QvConfigStats* QvConfigDatabase::getConfigStats(const MasterConfigData&) { return nullptr; }
int QvConfigDatabase::storeTree(const ConfigTree&, const char*, ConfigDiagnostics&) { return -1; }
