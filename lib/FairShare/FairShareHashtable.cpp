/*
 * Keeps fair-share entries in a hash table that owns them through raw pointers, and mirrors
 * changes to an optional store. The public changing operations wrap the do_ functions in
 * underWriteLock; the do_ functions take no lock, so they can be combined under a single hold.
 * Loading from the store, saving everything to it and routing over a stream take no lock either.
 * Entries are copied on insertion, so two tables never share one.
 */
#include "FairShare/FairShareHashtable.h"

#include "sdo/stream/NetStream.h"

#include "thread/LockTrace.h"
#include "util/dprintf.h"

FairShareHashtable::FairShareHashtable(const char* name)
    : table(19, 0.75f), _name(name && *name ? name : "NewTable") {
    _lock_name = string("Lock for FairShareHashtable ") + _name;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareHashtable %s has been created.\n", _name.data());
}

// Clears through the locked path, which frees the entries and leaves lock traces under the label
// "<name> Destructor". The stored copy is not touched.
FairShareHashtable::~FairShareHashtable() {
    string label = _name + " Destructor";
    clear(label.data());
}

// The semaphore's value is traced before p(), after p() and before v(), so an uncontended run
// shows 1, 0, 0. `op` has to call the do_ functions, not the public operations, which would ask
// for the same lock again.
template <class Op>
void FairShareHashtable::underWriteLock(const char* label, const char* signature, int line, Op op) {
    const char* who = label ? label : signature;
    dprintfx(D_LOCK, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n", who,
             _name.data(), _lock.getValue());
    loglock(&_lock, LOCK_REQUEST, LOCKLOG_WRITE, who, line, _lock_name.data());
    _lock.p();
    dprintfx(D_LOCK, "FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n", who, _lock.getValue());
    loglock(&_lock, LOCK_HOLD, LOCKLOG_WRITE, who, line, _lock_name.data());
    op();
    dprintfx(D_LOCK, "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n", who, _name.data(),
             _lock.getValue());
    loglock(&_lock, LOCK_RELEASE, LOCKLOG_RELEASE, who, line, _lock_name.data());
    _lock.v();
}

void FairShareHashtable::add(FairShareHashtable* other, const char* label) {
    underWriteLock(label, __PRETTY_FUNCTION__, __LINE__, [&] { do_add(other, label); });
}

void FairShareHashtable::clear(const char* label) {
    underWriteLock(label, __PRETTY_FUNCTION__, __LINE__, [&] { do_clear(label, false); });
}

void FairShareHashtable::clear_db(const char* label) {
    underWriteLock(label, __PRETTY_FUNCTION__, __LINE__, [&] { do_clear(label, true); });
}

void FairShareHashtable::clear_db_and_add(FairShareHashtable* other, const char* label) {
    // Both steps share one hold of the lock, so no other holder sees the emptied table between
    // them.
    underWriteLock(label, __PRETTY_FUNCTION__, __LINE__, [&] {
        do_clear(label, true);
        do_add(other, label);
    });
}

FairShareData* FairShareHashtable::find(const char* name) {
    FairShareData** d = table.find(string(name));
    return d ? *d : nullptr;
}

void FairShareHashtable::insert(const FairShareData& data) {
    // An existing entry is overwritten in place, so pointers got earlier from find() stay valid.
    if (FairShareData* old = find(data.name().data())) {
        *old = data;
        return;
    }
    table.insert(data.name(), new FairShareData(data), 1);
}

void FairShareHashtable::do_add(FairShareHashtable* other, const char* label) {
    // Adding a table to itself would double its usage; it is ignored, as is null.
    if (other == nullptr || other == this) return;
    for (auto& node : other->table) {
        const FairShareData& from = *node._value;
        FairShareData* here = find(from.name().data());
        if (here)
            here->add(from);
        else
            insert(from);
        // Looked up again because insert() made a new copy. The store gets the merged total, not
        // the increment: 10 CPU seconds here plus 5 incoming stores 15.
        here = find(from.name().data());
        if (fairShareQueue && fairShareQueue->store(*here) < 0)
            dprintfx(D_ALWAYS, "FAIRSHARE: %s: Unable to store FairShareData %s of FairShareHashtable %s.\n",
                     label ? label : "do_add", here->name().data(), _name.data());
    }
}

void FairShareHashtable::do_clear(const char* label, bool db) {
    // The table holds plain pointers, so the entries are deleted before it forgets them.
    for (auto& node : table) delete node._value;
    table.clear();
    if (db && fairShareQueue && fairShareQueue->clear() < 0)
        dprintfx(D_ALWAYS, "FAIRSHARE: %s: Unable to clear the stored copy of FairShareHashtable %s.\n",
                 label ? label : "do_clear", _name.data());
}

bool FairShareHashtable::readFairShareQueue() {
    if (fairShareQueue == nullptr) return true;
    // The rows are collected aside first, so a scan that fails halfway leaves the current entries
    // alone. Should a name come twice, the later row wins.
    Hashtable<string, FairShareData*> read(19, 0.75f);
    int rc = fairShareQueue->scan([&read](const FairShareData& d) {
        if (FairShareData** have = read.find(d.name()))
            **have = d;
        else
            read.insert(d.name(), new FairShareData(d), 1);
    });
    if (rc < 0) {
        for (auto& node : read) delete node._value;
        return false;
    }
    // `false` keeps the stored copy that was just read. The pointers then move into `table`, which
    // owns them from here on.
    do_clear("readFairShareQueue", false);
    for (auto& node : read) table.insert(node._key, node._value, 1);
    return true;
}

int FairShareHashtable::update_all() {
    int failed = 0;
    if (fairShareQueue == nullptr) return 0;
    for (auto& node : table)
        if (fairShareQueue->store(*node._value) < 0) ++failed;
    return failed;
}

int FairShareHashtable::route(NetStream& s) {
    // The values go through local variables because route() takes them by reference and the
    // entry's getters are read-only. The time stamp travels as 64 bits whatever the width of
    // time_t.
    if (s.xdrs()->x_op == XDR_ENCODE) {
        int n = size();
        if (!s.route(_name) || !s.route(n)) return 0;
        for (auto& node : table) {
            FairShareData& d = *node._value;
            string name = d.name();
            int type = d.type();
            double cpu = d.cpu(), bg = d.bgUsage();
            int64_t stamp = d.timeStamp();
            if (!s.route(name) || !s.route(type) || !s.route(cpu) || !s.route(bg) || !s.route(stamp)) return 0;
        }
        return 1;
    }
    // A stream that neither encodes nor decodes has nothing to transfer and counts as success.
    if (s.xdrs()->x_op != XDR_DECODE) return 1;
    int n = 0;
    // The count comes from the peer, so it is checked before the loop: 1000000 is accepted,
    // 1000001 or a negative number is not.
    if (!s.route(_name) || !s.route(n) || n < 0 || n > MaxRoutedEntries) return 0;
    for (int i = 0; i < n; ++i) {
        string name;
        int type = 0;
        double cpu = 0, bg = 0;
        int64_t stamp = 0;
        if (!s.route(name) || !s.route(type) || !s.route(cpu) || !s.route(bg) || !s.route(stamp)) return 0;
        // Checked before the cast, so that only the two known types become entries.
        if (type != FairShareData::FAIRSHARE_USER && type != FairShareData::FAIRSHARE_GROUP) return 0;
        insert(FairShareData(name.data(), static_cast<FairShareData::FairShareType>(type), cpu, bg,
                             static_cast<time_t>(stamp)));
    }
    return 1;
}
