/*
 * Records what the configuration's sources looked like and tells later whether they still look the
 * same. addFile() appends one stamp to four parallel vectors, fileChanged() takes a fresh stamp
 * and compares it with the entry at the same index, and isUpToDate() combines these checks
 * according to the kind. setMasterFile() has to run before any other addFile(), because the master
 * file is expected at index 0.
 */
#include "config/QvConfigStats.h"

#include <sys/stat.h>

#include "sdo/AttributeTable.h"

QvConfigStats::~QvConfigStats() = default;

Context* QvConfigStats::createNew() { return new QvConfigStats(); }

const AttributeTable& QvConfigStats::table() {
    static const AttributeTable t = AttributeTable::of<QvConfigStats, Context>(
        attr<&QvConfigStats::_kind>(QV_VarConfigStatsKind, "kind"),
        attr<&QvConfigStats::_master_file>(QV_VarConfigStatsMasterFile, "master_file"),
        attr<&QvConfigStats::_paths>(QV_VarConfigStatsPaths, "paths"),
        attr<&QvConfigStats::_sizes>(QV_VarConfigStatsSizes, "sizes"),
        attr<&QvConfigStats::_mtimes>(QV_VarConfigStatsMtimes, "mtimes"),
        attr<&QvConfigStats::_inodes>(QV_VarConfigStatsInodes, "inodes"),
        attr<&QvConfigStats::_db_stamp>(QV_VarConfigStatsDbStamp, "db_stamp"));
    return t;
}

namespace {

struct Stamp {
    int64_t size = -1;
    int64_t mtime = 0;
    int64_t inode = 0;
};

Stamp stampOf(const String& path) {
    Stamp s;
    struct stat st;
    // A failed stat gives size -1 with zero time and inode, so a file that was missing and still
    // is counts as unchanged.
    if (::stat(path.c_str(), &st) != 0) return s;
    s.size = static_cast<int64_t>(st.st_size);
    // Seconds and nanoseconds in one number: 5 s and 20 ns give 5000000020.
    s.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    s.inode = static_cast<int64_t>(st.st_ino);
    return s;
}

}  // namespace

void QvConfigStats::addFile(const String& path) {
    const Stamp s = stampOf(path);
    // Taken once, before the first write extends _paths, so that all four entries land at the same
    // index.
    const int at = _paths.size();
    _paths[at] = path;
    _sizes[at] = s.size;
    _mtimes[at] = s.mtime;
    _inodes[at] = s.inode;
}

void QvConfigStats::setMasterFile(const String& path) {
    _master_file = path;
    addFile(path);
}

bool QvConfigStats::fileChanged(int i) const {
    // The vectors are separate attributes and may arrive with different lengths; an entry without
    // a full stamp counts as changed.
    if (i >= _sizes.size() || i >= _mtimes.size() || i >= _inodes.size()) return true;
    const Stamp now = stampOf(_paths[i]);
    return now.size != _sizes[i] || now.mtime != _mtimes[i] || now.inode != _inodes[i];
}

bool QvConfigStats::isMasterFileChanged() const {
    if (_paths.size() == 0 || !(_paths[0] == _master_file)) return true;
    return fileChanged(0);
}

bool QvConfigStats::anyFileChanged() const {
    for (int i = 0; i < _paths.size(); ++i)
        if (fileChanged(i)) return true;
    return false;
}

// Compares only what was recorded and looks at no file. The order of the paths counts as well.
bool QvConfigStats::differsFrom(const QvConfigStats& other) const {
    return _kind != other._kind || !(_master_file == other._master_file) || _paths != other._paths ||
           _sizes != other._sizes || _mtimes != other._mtimes || _inodes != other._inodes ||
           _db_stamp != other._db_stamp;
}

bool (*QvConfigStats::dbStampSource)(const String& master_file, int64_t& stamp) = nullptr;

bool QvConfigStats::isUpToDate() const {
    switch (_kind) {
    case FILE_STATS:
        // The first check is not redundant: with no file recorded anyFileChanged() is false, while
        // isMasterFileChanged() is true.
        return !isMasterFileChanged() && !anyFileChanged();
    case DB_STATS: {
        if (isMasterFileChanged() || dbStampSource == nullptr) return false;
        int64_t now = 0;
        return dbStampSource(_master_file, now) && now == _db_stamp;
    }
    case SERVER_STATS:
        return !isMasterFileChanged();
    // _kind is a plain int, so NO_STATS and any unknown number end here and are never current.
    default:
        return false;
    }
}
