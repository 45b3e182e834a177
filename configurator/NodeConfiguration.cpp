#include "configurator/NodeConfiguration.h"

#include "config/QvConfigReader.h"
#include "config/QvConfigStats.h"
#include "config/QvShmConfig.h"
#include "config/parser/MasterConfigData.h"
#include "configurator/DbSource.h"
#include "util/QvError.h"
#include "util/dprintf.h"

namespace NodeConfiguration {

namespace {

// The segment of the record's key into cfg: only a current one when
// current. 1, else 0.
int fromSegment(QvConfig& cfg, const MasterConfigData& master, bool current) {
    QvShmConfig* shm = QvConfigReader::getShm(master);
    if (shm == nullptr) return 0;
    int rc = 0;
    if (!current || QvConfigReader::isConfigUptoDate(*shm)) rc = QvConfigReader::readFromShm(cfg, *shm, master);
    QvConfigReader::releaseShm(shm);
    return rc == 1 ? 1 : 0;
}

int fromDatabase(QvConfig& cfg, const MasterConfigData& master, const char* program) {
    // The pool also lets the segment's statistics be compared with the
    // database's stamp.
    if (DbSource::openPool(master, 1, 2) != 0) return 0;
    int rc = fromSegment(cfg, master, true);
    if (rc != 1) {
        try {
            QvConfigStats* stats = nullptr;
            std::shared_ptr<ConfigTree> tree = DbSource::read(master, stats, program);
            if (stats != nullptr) stats->rel_ref(nullptr);
            rc = QvConfigReader::readTree(cfg, tree, master, "database");
        } catch (const QvError& e) {
            e.explain(D_ALWAYS);
            rc = 0;
        }
    }
    DbSource::closePool();
    return rc == 1 ? 1 : 0;
}

}  // namespace

int read(QvConfig& cfg, const char* program) {
    MasterConfigData master;
    ConfigDiagnostics diag;
    constexpr int DB = MasterConfigData::SOURCE_IS_DB, SERVER = MasterConfigData::SOURCE_IS_SERVER,
                  FILES = MasterConfigData::SOURCE_IS_FILES;
    // A master file that cannot be read is the file reader's to report. The
    // database comes before files named beside it, as in the refresh.
    if (master.read(diag) < 0 || !(master._flags & (DB | SERVER)) || (!(master._flags & DB) && (master._flags & FILES)))
        return QvConfigReader::read(cfg) == 1 ? 1 : 0;
    if (!(master._flags & DB)) return fromSegment(cfg, master, false);
    if (fromDatabase(cfg, master, program) == 1) return 1;
    if (fromSegment(cfg, master, false) == 1) {
        dprintfx(D_ALWAYS, "%s: The configuration was taken from the shared memory segment as it is.\n", program);
        return 1;
    }
    dprintfx(D_ALWAYS, "%s: Neither the database nor the shared memory gave the node's configuration.\n", program);
    return 0;
}

}  // namespace NodeConfiguration
