/*
 * Keeps energy records in a dbm file, one host_energy value per name. store puts records in, scan
 * walks them, and readEnergyQueue restores them: it copies the entries out, hands them to the
 * daemon's energyFromQueue, then deletes the names found in the daemon's expiredlist. The
 * constructor, the destructor, closeDatabase and readEnergyQueue take the queue's lock themselves;
 * store, scan, deleteRec and removeExpired expect the caller to hold it. A null eng_database means
 * closed: store then tries to open the file again, while scan and deleteRec do nothing and return
 * 0.
 */
#include "resmgr/EnergyCappingQueue.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dbm/Dbm4.h"
#include "resmgr/NodeEnergyData.h"
#include "resmgr/ResMgrDaemon.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/PowerClock.h"
#include "util/dprintf.h"

const string EnergyCappingQueue::EnergyQueueName("QvEngQueue");

EnergyCappingQueue::EnergyCappingQueue(const char* fname, int flags, int mode)
    : _file_name(fname != nullptr ? fname : ""), _flags(flags), _mode(mode) {
    lock();
    openDatabase(_file_name.data(), flags, mode);
    unlock();
}

EnergyCappingQueue::~EnergyCappingQueue() {
    lock();
    if (eng_database != nullptr) dbm_close4(eng_database);
    eng_database = nullptr;
    unlock();
}

void EnergyCappingQueue::openDatabase(const char* fname, int flags, int mode) {
    eng_database = dbm_open4(fname, flags, mode);
    // The second try creates a missing file and opens it for reading and writing, whatever flags
    // the caller passed. If it fails too, eng_database stays null and the error logged is that of
    // this second try.
    if (eng_database == nullptr) eng_database = dbm_open4(fname, O_RDWR | O_CREAT, mode);
    if (eng_database != nullptr) {
        dprintfx(D_FULLDEBUG, "Open energy capping queue successfully(%p)\n", static_cast<void*>(eng_database));
    } else {
        // errno is saved first, since the logging call may change it.
        const int e = errno;
        dprintfx(D_ALWAYS, "ERROR: Can't open the energy capping database %s, errno = %d, %s\n", fname, e,
                 std::strerror(e));
    }
}

int EnergyCappingQueue::store(NodeEnergyData* node) {
    const char* fn = "EnergyCappingQueue::store";
    // A null node stores nothing: the call just opens the database if it is closed, and returns 0
    // whether or not that worked.
    if (node == nullptr) {
        dprintfx(D_FULLDEBUG, "%s: Enter(%p)\n", fn, static_cast<void*>(node));
        if (eng_database == nullptr) openDatabase(_file_name.data(), _flags, _mode);
        dprintfx(D_FULLDEBUG, "%s: Leave(%d)\n", fn, 0);
        return 0;
    }
    node->lock();
    node->printNodeData();
    node->_energy.reserved = 0;
    // Name and value are copied under the record's lock and written after it is released, so that
    // a thread that needs the record does not wait for the disk. The lock is taken again below to
    // mark the record.
    const host_energy value = node->_energy;
    const string name = node->nodename;
    node->unlock();
    const int rc = store(name, value);
    if (isOpen()) {
        node->lock();
        node->updated(3);
        node->unlock();
    }
    return rc;
}

int EnergyCappingQueue::store(const string& name, host_energy value) {
    const char* fn = "EnergyCappingQueue::store";
    dprintfx(D_FULLDEBUG, "%s: Enter(%s)\n", fn, name.data());
    if (eng_database == nullptr) openDatabase(_file_name.data(), _flags, _mode);
    if (eng_database == nullptr) {
        dprintfx(D_FULLDEBUG, "%s: Leave(%d)\n", fn, 0);
        return 0;
    }
    // value is this method's own copy, so clearing the field does not touch the caller's record.
    value.reserved = 0;
    datum k;
    k.dptr = const_cast<char*>(name.data());
    // The key is the name's bytes without a terminating null: "node7" gives a size of 5.
    // removeExpired builds its keys the same way; a different length would miss the entry.
    k.dsize = name.length();
    datum v;
    v.dptr = reinterpret_cast<char*>(&value);
    v.dsize = static_cast<int>(sizeof value);
    dprintfx(D_FULLDEBUG, "store: key size %d, ptr %p, data size %d, dptr %p\n", k.dsize,
             static_cast<void*>(k.dptr), v.dsize, static_cast<void*>(v.dptr));
    const int rc = dbm_store4(eng_database, k, v, 1);
    dprintfx(D_FULLDEBUG, "%s: Leave(%d)\n", fn, rc);
    return rc;
}

int EnergyCappingQueue::scan(const std::function<int(datum& key, datum& data, time_t t)>& func) {
    const char* fn = "EnergyCappingQueue::scan";
    dprintfx(D_FULLDEBUG, "%s: Enter(%p)\n", fn, static_cast<void*>(eng_database));
    if (eng_database != nullptr) {
        // The time is read once, so that the entries of one walk are judged against the same
        // moment.
        const time_t t = PowerClock::now();
        for (datum k = dbm_firstkey4(eng_database); k.dptr != nullptr; k = dbm_nextkey4(eng_database)) {
            // The walk's buffer changes with the fetch: the key is copied first.
            const int n = k.dsize < MaxKeySize ? k.dsize : MaxKeySize;
            // An oversized key is cut for the log line and its entry skipped: 300 bytes give a
            // name of 255 and no callback, while a key of exactly 255 bytes is still taken.
            string name(k.dptr, n);
            if (k.dsize > MaxKeySize) {
                dprintfx(D_ALWAYS, "scan: WARN: no energy data for node %s\n", name.data());
                continue;
            }
            datum key;
            key.dptr = const_cast<char*>(name.data());
            key.dsize = name.length();
            datum v = dbm_fetch4(eng_database, key);
            // The size check lets func treat the bytes as a host_energy; a value of another length
            // is logged and passed over.
            if (v.dptr == nullptr || v.dsize != static_cast<int>(sizeof(host_energy))) {
                dprintfx(D_ALWAYS, "scan: WARN: no energy data for node %s\n", name.data());
                continue;
            }
            dprintfx(D_FULLDEBUG, "scan: engrgy value of %s: %p\n", name.data(), static_cast<void*>(v.dptr));
            // key points into the local name and v into memory this loop does not own, so func
            // must copy what it wants to keep. Its return value is ignored: it cannot stop the
            // walk.
            func(key, v, t);
        }
    }
    dprintfx(D_FULLDEBUG, "%s: Leave(%d)\n", fn, 0);
    return 0;
}

int EnergyCappingQueue::deleteRec(datum key) {
    const char* fn = "EnergyCappingQueue::deleteRec";
    dprintfx(D_FULLDEBUG, "%s: Enter(%d, %p)\n", fn, key.dsize, static_cast<void*>(key.dptr));
    int rc = 0;
    if (eng_database != nullptr) rc = dbm_delete4(eng_database, key);
    dprintfx(D_FULLDEBUG, "%s: Leave(%d)\n", fn, rc);
    return rc;
}

// The result of a deletion is not looked at, so a name that cannot be deleted does not keep the
// later ones from being tried.
int EnergyCappingQueue::removeExpired(const Vector<string>& explist) {
    for (int i = 0; i < explist.size(); ++i) {
        const string& name = explist[i];
        dprintfx(D_FULLDEBUG, "remove %s from the queue\n", name.data());
        datum key;
        key.dptr = const_cast<char*>(name.data());
        key.dsize = name.length();
        deleteRec(key);
    }
    return 0;
}

int EnergyCappingQueue::closeDatabase() {
    lock();
    if (eng_database != nullptr) dbm_close4(eng_database);
    // The null pointer makes a second close, or the destructor after this, a no-op. A later store
    // opens the file again with the saved name, flags and mode.
    eng_database = nullptr;
    unlock();
    return 0;
}

int EnergyCappingQueue::readEnergyQueue() {
    const char* fn = "EnergyCappingQueue::readEnergyQueue";
    dprintfx(D_FULLDEBUG, "%s: Enter.\n", fn);
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (eng_database == nullptr || d == nullptr) {
        dprintfx(D_FULLDEBUG, "%s: Leave(%d).\n", fn, 0);
        return 0;
    }
    lock();
    // The file is read before capping_lock is taken, and the expired
    // entries are deleted after it is let go.
    std::vector<std::pair<string, std::string>> entries;
    time_t when = 0;
    // Both parts are copied with explicit lengths, because scan's pointers do not outlive the
    // callback and a record's bytes may contain zeros.
    scan([&entries, &when](datum& key, datum& data, time_t t) {
        entries.emplace_back(string(key.dptr, key.dsize), std::string(data.dptr, static_cast<size_t>(data.dsize)));
        when = t;
        return 0;
    });
    Vector<string> expired(0, 5);
    WRITE_LOCK(d->capping_lock, "readEnergyQueue");
    for (auto& [name, bytes] : entries) {
        // The datums borrow the memory of entries, which lives until the method returns;
        // energyFromQueue runs with capping_lock held.
        datum key;
        key.dptr = const_cast<char*>(name.data());
        key.dsize = name.length();
        datum data;
        data.dptr = bytes.data();
        data.dsize = static_cast<int>(bytes.size());
        d->energyFromQueue(key, data, when);
    }
    // The names are taken and the list emptied under one hold of capping_lock, so a name added by
    // another thread is not lost between copy and clear.
    if (d->expiredlist.size() > 0) {
        expired = d->expiredlist;
        d->expiredlist.clear();
    }
    RELEASE_LOCK(d->capping_lock, "readEnergyQueue");
    if (expired.size() > 0) removeExpired(expired);
    unlock();
    // Called with neither the queue's lock nor capping_lock held by this method.
    if (d->_s3_support) d->gatherS3List();
    dprintfx(D_FULLDEBUG, "%s: Leave(%d).\n", fn, 0);
    return 0;
}

void EnergyCappingQueue::lock() { WRITE_LOCK(_lock, "EnergyCappingQueue"); }

void EnergyCappingQueue::lockRead() { READ_LOCK(_lock, "EnergyCappingQueue"); }

void EnergyCappingQueue::unlock() { RELEASE_LOCK(_lock, "EnergyCappingQueue"); }
