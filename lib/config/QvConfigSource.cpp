/*
 * Picks the source of one configuration read and remembers which one it was. read() loads the
 * master file's record, then tries the shared segment, the configurator child or the files, and
 * each success passes through remember(), whose lines logLastRead() later prints once. The two
 * process switches are atomics, and the remembered lines share last_lock. The second half keeps
 * the configurator's raw buffers on the configuration object, together with reference counted
 * statistics.
 */
#include "config/QvConfigSource.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>

#include "config/ConfiguratorChild.h"
#include "config/QvConfigReader.h"
#include "config/QvConfigStats.h"
#include "config/QvRawConfig.h"
#include "config/QvShmConfig.h"
#include "config/parser/MasterConfigData.h"
#include "fwork/QvConfigOutboundTx.h"
#include "util/dprintf.h"

namespace {

std::atomic<bool> configurator_process{false};
std::atomic<bool> keep_raw{false};

// The lines of the last read that succeeded (logLastRead).
std::mutex last_lock;
// These two and last_logged belong together and are touched only under last_lock.
std::string last_run, last_origin;
bool last_logged = false;

// Clearing last_logged is what lets logLastRead() speak again after each new successful read. An
// empty run also wipes the line of an earlier configurator run.
void remember(const std::string& run, const std::string& origin) {
    std::lock_guard<std::mutex> g(last_lock);
    last_run = run;
    last_origin = origin;
    last_logged = false;
}

std::string segmentOrigin(int key) {
    char b[96];
    // Keys are signed, so the cast matters for the hex form: key -256 is printed as 0xffffff00.
    std::snprintf(b, sizeof b, "The configuration was read from the shared memory segment 0x%08x.\n",
                  static_cast<unsigned>(key));
    return b;
}

// Reads the segment of the master record's key (only a current one when
// current): 1, else 0. With stats, its statistics record goes there; key
// receives the segment's key.
int readSegment(QvConfig& cfg, const MasterConfigData& master, bool current, QvConfigStats* stats, int& key) {
    QvShmConfig* shm = QvConfigReader::getShm(master);
    if (shm == nullptr) return 0;
    // Set before the segment is judged, so key can change even when the result is 0; callers use
    // it only after a 1.
    key = shm->key();
    int rc = 0;
    if (!current || QvConfigReader::isConfigUptoDate(*shm)) rc = QvConfigReader::readFromShm(cfg, *shm, master);
    if (rc == 1 && stats != nullptr) {
        // The statistics come from a second copy of the segment. If that fails the read still
        // counts, and NO_STATS tells read() to look for them elsewhere.
        QvShmImage image;
        if (shm->copyOut(image) != 0 || image.sourceData(*stats) != 1) stats->_kind = QvConfigStats::NO_STATS;
    }
    QvConfigReader::releaseShm(shm);
    return rc == 1 ? 1 : 0;
}

// Logs "The configuration was read from the files." when it was.
int readFiles(QvConfig& cfg, const std::string& run = std::string()) {
    // A failed pass remembers nothing, so the lines of the last good read stay.
    const int rc = QvConfigReader::readFiles(cfg);
    if (rc == 1) remember(run, "The configuration was read from the files.\n");
    return rc;
}

}  // namespace

void QvConfigSource::setConfiguratorProcess() { configurator_process = true; }

void QvConfigSource::setKeepRawBuffers(bool keep) { keep_raw = keep; }

int QvConfigSource::read(QvConfig& cfg) {
    MasterConfigData master;
    ConfigDiagnostics diag;
    // A master file that cannot be read is reported by the file reader.
    if (master.read(diag) < 0) return readFiles(cfg);
    const bool force = QvConfig::configurator_force_parse.load();
    const bool startup = QvConfig::configurator_startup.load();
    // The configurator itself is not treated as root here; otherwise its own read would start
    // another configurator.
    const bool root = geteuid() == 0 && !configurator_process.load();

    int key = 0;
    // A process that is not root tries the segment even when a flag is set, since it has no
    // configurator to fall back on.
    if (!root || (!force && !startup)) {
        if (readSegment(cfg, master, true, nullptr, key) == 1) {
            remember(std::string(), segmentOrigin(key));
            return 1;
        }
        if (!root) return readFiles(cfg);
    }

    const bool raw = keep_raw.load() && (master._flags & MasterConfigData::SOURCE_IS_DB);
    SimpleVector<datum> buffers(ConfiguratorChild::BufferCount, 5);
    const ConfiguratorChild::Result r = ConfiguratorChild::run(master.cfg_program, force, raw ? &buffers : nullptr);
    std::string run;
    if (r.outcome == ConfiguratorChild::RAN) {
        char b[PATH_MAX + 64];
        std::snprintf(b, sizeof b, "The configurator %s was run (exit %d).\n", master.cfg_program.c_str(), r.exitCode);
        run = b;
    }
    if (r.succeeded()) {
        // The configurator may have moved the segment to another key and
        // recorded it in the master file.
        MasterConfigData after;
        // If the second read fails, the record from before the run is still used.
        if (after.read(diag) >= 0) master = after;
        QvConfigStats* stats = raw ? new QvConfigStats(QvConfigStats::DB_STATS) : nullptr;
        // This reference is the function's own and is dropped below, after keepRawBuffers() has
        // taken another.
        if (stats != nullptr) stats->get_ref(nullptr);
        // The currency check is skipped: the configurator has just succeeded.
        const int rc = readSegment(cfg, master, false, stats, key);
        if (rc == 1 && raw && r.buffersRead) {
            if (stats->_kind == QvConfigStats::NO_STATS) {
                stats->rel_ref(nullptr);
                // getDBTimes() may give null, else an object already referenced, so the release
                // below fits both cases.
                stats = QvConfig::getDBTimes(master);
            }
            cfg.keepRawBuffers(buffers, stats);
        }
        if (stats != nullptr) stats->rel_ref(nullptr);
        // Frees the buffers when they were not kept; after keepRawBuffers() the list is empty.
        clearDatumList(buffers);
        if (rc == 1) {
            remember(run, segmentOrigin(key));
            return 1;
        }
        dprintfx(D_ALWAYS, "The configurator %s left no segment that could be read.\n", master.cfg_program.c_str());
    }
    // The files: with a database or servers alone the record names none, so
    // the pass fails as any failed pass does (the old configuration stays).
    return readFiles(cfg, run);
}

void QvConfigSource::logLastRead() {
    std::string run, origin;
    {
        // The lines are copied under the lock and printed after it is released, so logging does
        // not hold up remember().
        std::lock_guard<std::mutex> g(last_lock);
        if (last_logged) return;
        last_logged = true;
        run = last_run;
        origin = last_origin;
    }
    if (!run.empty()) dprintfx(D_ALWAYS, "%s", run.c_str());
    if (!origin.empty()) dprintfx(D_ALWAYS, "%s", origin.c_str());
}

// ---- the raw buffers a configuration object keeps ----

QvRawConfig::~QvRawConfig() {
    clearDatumList(buffers);
    if (stats != nullptr) stats->rel_ref(nullptr);
}

const SimpleVector<datum>& QvConfig::rawBuffers() {
    static const SimpleVector<datum> none(0, 5);
    return raw_config_ ? raw_config_->buffers : none;
}

void QvConfig::keepRawBuffers(SimpleVector<datum>& buffers, QvConfigStats* stats) {
    auto kept = std::make_unique<QvRawConfig>();
    kept->buffers.resize(buffers.size());
    for (int i = 0; i < buffers.size(); ++i) {
        kept->buffers[i] = buffers[i];
        // Blanking the source leaves one owner for each buffer; otherwise both lists would free
        // the same memory.
        buffers[i] = datum();
    }
    buffers.clear();
    if (stats != nullptr) stats->get_ref("void QvConfig::keepRawBuffers(SimpleVector<datum>&, QvConfigStats*)");
    kept->stats = stats;
    // The old raw configuration, if any, goes only now, when its replacement is complete.
    raw_config_ = std::move(kept);
}

// The caller gets its own reference and has to release it; null means no statistics are kept.
QvConfigStats* QvConfig::configStats() {
    if (!raw_config_ || raw_config_->stats == nullptr) return nullptr;
    raw_config_->stats->get_ref("QvConfigStats* QvConfig::configStats()");
    return raw_config_->stats;
}

// Null when no stamp source is installed or the stamp is unknown; otherwise the result carries a
// reference for the caller.
QvConfigStats* QvConfig::getDBTimes(const MasterConfigData& master) {
    if (QvConfigStats::dbStampSource == nullptr) return nullptr;
    const String file(master.master_config_file.c_str());
    int64_t stamp = 0;
    if (!QvConfigStats::dbStampSource(file, stamp)) return nullptr;
    auto* s = new QvConfigStats(QvConfigStats::DB_STATS);
    s->setMasterFile(file);
    s->_db_stamp = stamp;
    s->get_ref("static QvConfigStats* QvConfig::getDBTimes(const MasterConfigData&)");
    return s;
}
