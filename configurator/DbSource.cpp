// database source: wired when lib/config/db lands. Until then a record that
// names a database reads nothing from it: the refresh fails as for a source
// it does not know, and the segment is left as it was.
#include "configurator/DbSource.h"

#include "util/QvError.h"

namespace DbSource {

int openPool(const MasterConfigData&, int, int) { return 0; }

void closePool() {}

std::shared_ptr<ConfigTree> read(const MasterConfigData&, QvConfigStats*&, const char*) {
    throw QvError(QvError::SEVERROR, "%s: Wrong source type.\n", "virtual int QvConfigToShm::read(QV_Type)");
}

void registerHost(const MasterConfigData&, const char*) {}

void deregisterHost(const MasterConfigData&, const char*) {}

}  // namespace DbSource
