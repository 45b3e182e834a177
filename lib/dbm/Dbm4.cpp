/*
 * Wraps the NdbmCalls functions in a handle of its own and in datum ranges, so callers never meet
 * the system's types. dbm_open4 makes the handle, the other calls pass its inner pointer on, and
 * dbm_close4 ends both. A null handle or an unusable key is answered here, with -1 or a null dptr,
 * and does not reach the store.
 */
#include "dbm/Dbm4.h"

#include "dbm/NdbmCalls.h"

struct QvDbm {
    void* handle = nullptr;
};

namespace {
datum answer(char* p, int n) {
    datum d;
    d.dptr = p;
    // A null pointer forces size 0, so no caller sees a length without data.
    d.dsize = p != nullptr ? n : 0;
    return d;
}
}  // namespace

QvDbm* dbm_open4(const char* name, int flags, int mode) {
    if (name == nullptr) return nullptr;
    void* h = NdbmCalls::open(name, flags, mode);
    if (h == nullptr) return nullptr;
    auto* db = new QvDbm;
    db->handle = h;
    return db;
}

int dbm_store4(QvDbm* db, datum key, datum value, int replace) {
    // A value of size 0 is accepted, a key of size 0 is not.
    if (db == nullptr || key.dptr == nullptr || key.dsize <= 0 || value.dsize < 0) return -1;
    return NdbmCalls::store(db->handle, key.dptr, key.dsize, value.dptr, value.dsize, replace != 0);
}

datum dbm_fetch4(QvDbm* db, datum key) {
    char* p = nullptr;
    int n = 0;
    if (db != nullptr && key.dptr != nullptr && key.dsize > 0) NdbmCalls::fetch(db->handle, key.dptr, key.dsize, &p, &n);
    return answer(p, n);
}

datum dbm_firstkey4(QvDbm* db) {
    char* p = nullptr;
    int n = 0;
    if (db != nullptr) NdbmCalls::firstkey(db->handle, &p, &n);
    return answer(p, n);
}

datum dbm_nextkey4(QvDbm* db) {
    char* p = nullptr;
    int n = 0;
    if (db != nullptr) NdbmCalls::nextkey(db->handle, &p, &n);
    return answer(p, n);
}

int dbm_delete4(QvDbm* db, datum key) {
    if (db == nullptr || key.dptr == nullptr || key.dsize <= 0) return -1;
    return NdbmCalls::remove(db->handle, key.dptr, key.dsize);
}

void dbm_close4(QvDbm* db) {
    if (db == nullptr) return;
    NdbmCalls::close(db->handle);
    delete db;
}
