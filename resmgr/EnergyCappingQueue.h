#pragma once
// The persistent energy capping queue "QvEngQueue": one 64-byte record per
// node and pseudo record, keyed by name, so that the week's totals survive
// a restart. Every use of the database runs under the queue's lock; the lock
// order is the queue's lock, then capping_lock, then a record's lock. The
// file is never read or written under capping_lock: the writer stores
// copies of the records and the restore reads the file before it takes the
// lock, so that a report never waits for the disk. The daemon holds the
// queue through a shared pointer: a capping thread that took it before
// capping was switched off keeps it until it is done.
#include <ctime>
#include <functional>

#include "resmgr/host_energy.h"
#include "sdo/stream/Datum.h"
#include "thread/Semaphore.h"
#include "util/String.h"
#include "util/Vector.h"

class NodeEnergyData;
struct QvDbm;

class EnergyCappingQueue {
public:
    static const string EnergyQueueName;
    // Longest key the restore takes: a host name's bytes.
    static constexpr int MaxKeySize = 255;

    EnergyCappingQueue(const char* fname, int flags, int mode);
    virtual ~EnergyCappingQueue();
    EnergyCappingQueue(const EnergyCappingQueue&) = delete;
    EnergyCappingQueue& operator=(const EnergyCappingQueue&) = delete;

    void openDatabase(const char* fname, int flags, int mode);
    // The caller holds the queue's lock for writing. 0 on success (and when
    // nothing could be written).
    int store(NodeEnergyData* node);
    int update(NodeEnergyData* node) { return store(node); }
    // Stores a copy of a record under its name (the caller holds the
    // queue's lock for writing). Virtual: tests hold a store up.
    virtual int store(const string& name, host_energy value);
    // Restores the node energy table from the file (the daemon's members).
    int readEnergyQueue();
    // Calls func for every entry whose value is a record; the caller holds
    // the queue's lock. Virtual: tests hold a read of the file up.
    virtual int scan(const std::function<int(datum& key, datum& data, time_t t)>& func);
    int deleteRec(datum key);
    int removeExpired(const Vector<string>& explist);
    int closeDatabase();
    bool isOpen() const { return eng_database != nullptr; }

    void lock();
    void lockRead();
    void unlock();
    const string& fileName() const { return _file_name; }

private:
    QvDbm* eng_database = nullptr;
    Semaphore _lock{1, 0, Semaphore::SEM_DEFAULT};
    string _file_name;
    int _flags = 0;
    int _mode = 0;
};
