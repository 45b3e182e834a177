#pragma once
// A named table of fair-share entries, keyed by the entry's name. Every
// change made through add, clear, clear_db and clear_db_and_add runs under
// the table's own write lock, with "FAIRSHARE:" lock traces that carry the
// caller's label (the operation's signature when the label is null). When
// two tables are involved only the receiving table is locked.
//
// The stored copy (clear_db, readFairShareQueue, update_all) goes through
// the table's store, when it has one.
#include "FairShare/FairShareData.h"
#include "util/DebugFlags.h"
#include "FairShare/FairShareStore.h"
#include "thread/Semaphore.h"
#include "util/Hashtable.h"
#include "util/String.h"

class NetStream;

class FairShareHashtable {
public:
    // The trace category of the table's life.

    explicit FairShareHashtable(const char* name = nullptr);
    virtual ~FairShareHashtable();
    FairShareHashtable(const FairShareHashtable&) = delete;
    FairShareHashtable& operator=(const FairShareHashtable&) = delete;

    void add(FairShareHashtable* other, const char* label);
    void clear(const char* label);
    void clear_db(const char* label);
    void clear_db_and_add(FairShareHashtable* other, const char* label);

    // The operations behind them; the caller holds the write lock. do_add
    // merges the other table's entries into this one (usage of an entry
    // already here is added to it) and stores every entry it changed.
    void do_add(FairShareHashtable* other, const char* label);
    void do_clear(const char* label, bool db);
    // Replaces the entries by the stored ones; false when the store cannot be read.
    bool readFairShareQueue();
    // Stores every entry: the number that could not be stored.
    int update_all();

    // The store that holds the stored copy (null: none).
    void setFairShareQueue(FairShareStore* store) { fairShareQueue = store; }
    FairShareStore* getFairShareQueue() const { return fairShareQueue; }

    // Entries; the caller holds the lock or owns the table alone.
    FairShareData* find(const char* name);
    // Inserts a copy, replacing an entry of the same name.
    void insert(const FairShareData& data);
    int size() const { return static_cast<int>(table.size()); }
    // Calls f(const FairShareData&) for every entry; the caller holds the
    // lock or owns the table alone.
    template <class F>
    void forEach(F f) const {
        for (const auto& entry : table)
            if (entry._value != nullptr) f(*entry._value);
    }

    const string& name() const { return _name; }
    Semaphore& lock() { return _lock; }

    // Set while the table's data still has to reach the central manager.
    bool waitToBeSent() const { return wait_to_be_sent; }
    void waitToBeSent(bool b) { wait_to_be_sent = b; }
    // The table's wire form in the stream's direction: its name, its size,
    // then per entry name, type, CPU, background usage and time stamp.
    // Decoding fills an empty table; on a failed or oversized read it stops
    // and answers 0 (the table then holds what was read so far).
    int route(NetStream& s);
    static constexpr int MaxRoutedEntries = 1000000;

private:
    // Runs op under the write lock with the traces.
    template <class Op>
    void underWriteLock(const char* label, const char* signature, int line, Op op);

    Hashtable<string, FairShareData*> table;  // owns its entries
    Semaphore _lock{1, 0};
    string _lock_name;
    string _name;
    FairShareStore* fairShareQueue = nullptr;
    bool wait_to_be_sent = false;
};
