/*
 * Keeps records in an ndbm database made of a .pag and a .dir file. scan and store each open the
 * database, work on it and close it again, so no handle outlives a call. scan copies out the keys,
 * then fetches each record, setting the next identifier apart from the object records it passes to
 * the callback. Once the records are taken over, unlinkFiles deletes the pair or renameAside keeps
 * it under another name.
 */
#include "queue/OldSpoolFile.h"

#include <fcntl.h>
extern "C" {
#include <ndbm.h>
}
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

// One half is enough, as scan can still open the pair when writing is allowed. lstat also counts a
// symbolic link whose target is gone.
bool OldSpoolFile::exists() const {
    struct stat st;
    return ::lstat(pagPath().c_str(), &st) == 0 || ::lstat(dirPath().c_str(), &st) == 0;
}

int OldSpoolFile::scan(const char* nextName,
                       const std::function<void(const std::string&, const std::string&)>& fn, int& next,
                       bool read_only) const {
    next = -1;
    // Some ndbm headers declare the path as a plain char*, so a writable, NUL-terminated copy is
    // passed.
    std::vector<char> base(base_.begin(), base_.end());
    base.push_back('\0');
    // Opening makes a missing half, even to read.
    struct stat st;
    if (read_only && (::lstat(pagPath().c_str(), &st) != 0 || ::lstat(dirPath().c_str(), &st) != 0)) return -1;
    DBM* db = dbm_open(base.data(), read_only ? O_RDONLY : O_RDWR | O_CREAT, 0600);
    if (db == nullptr) return -1;
    // Keys first: fetching while walking is not safe in every dbm.
    std::vector<std::string> keys;
    for (datum k = dbm_firstkey(db); k.dptr != nullptr; k = dbm_nextkey(db))
        keys.emplace_back(k.dptr, static_cast<size_t>(k.dsize));
    int n = 0;
    const std::string nextKey(nextName);
    for (const std::string& key : keys) {
        datum k;
        k.dptr = const_cast<char*>(key.data());
        k.dsize = static_cast<int>(key.size());
        datum v = dbm_fetch(db, k);
        if (v.dptr == nullptr) continue;
        // The fetched bytes belong to the library and may change with its next call, so they are
        // copied before fn runs.
        const std::string value(v.dptr, static_cast<size_t>(v.dsize));
        if (key == nextKey) {
            char* end = nullptr;
            const long id = std::strtol(value.c_str(), &end, 10);
            // "17" gives 17; "0", a negative number or text without leading digits leaves -1.
            // Values from 0x7fffffff up are refused too.
            if (end != value.c_str() && id > 0 && id < 0x7fffffff) next = static_cast<int>(id);
            continue;
        }
        fn(key, value);
        ++n;
    }
    dbm_close(db);
    return n;
}

int OldSpoolFile::store(const std::string& key, const std::string& value) const {
    std::vector<char> base(base_.begin(), base_.end());
    base.push_back('\0');
    DBM* db = dbm_open(base.data(), O_RDWR | O_CREAT, 0600);
    if (db == nullptr) return -1;
    datum k, v;
    k.dptr = const_cast<char*>(key.data());
    k.dsize = static_cast<int>(key.size());
    v.dptr = const_cast<char*>(value.data());
    v.dsize = static_cast<int>(value.size());
    const int rc = dbm_store(db, k, v, DBM_REPLACE);
    dbm_close(db);
    return rc == 0 ? 0 : -1;
}

void OldSpoolFile::unlinkFiles() const {
    ::unlink(pagPath().c_str());
    ::unlink(dirPath().c_str());
}

std::string OldSpoolFile::asidePath(const std::string& p) {
    const size_t slash = p.rfind('/');
    // "/s/job_queue.pag" becomes "/s/unmigrated.job_queue.pag"; without a slash the prefix goes in
    // front of the whole name.
    const size_t at = slash == std::string::npos ? 0 : slash + 1;
    return p.substr(0, at) + "unmigrated." + p.substr(at);
}

void OldSpoolFile::renameAside() const {
    for (const std::string& p : {pagPath(), dirPath()}) std::rename(p.c_str(), asidePath(p).c_str());
}
