/*
 * Calls the system's ndbm functions and turns their datum into plain pointers and sizes. Only this
 * code includes ndbm.h, so its datum never meets the one in Datum.h; database handles cross the
 * border as void*.
 */
#include "dbm/NdbmCalls.h"

// The header declares no C linkage of its own.
extern "C" {
#include <ndbm.h>
}

#include <string>

namespace {
datum of(const char* p, int n) {
    datum d;
    d.dptr = const_cast<char*>(p);
    d.dsize = n;
    return d;
}
void give(const datum& d, char** out, int* out_size) {
    *out = d.dptr;
    *out_size = d.dptr != nullptr ? d.dsize : 0;
}
}  // namespace

void* NdbmCalls::open(const char* name, int flags, int mode) {
    // A writable copy of the name, for ndbm headers that declare the parameter as char* without
    // const.
    std::string n(name);
    return dbm_open(n.data(), flags, mode);
}

// With DBM_INSERT an existing key is left alone and the result is 1, which is passed on unchanged.
int NdbmCalls::store(void* db, const char* key, int key_size, const char* value, int value_size, bool replace) {
    return dbm_store(static_cast<DBM*>(db), of(key, key_size), of(value, value_size),
                     replace ? DBM_REPLACE : DBM_INSERT);
}

void NdbmCalls::fetch(void* db, const char* key, int key_size, char** out, int* out_size) {
    give(dbm_fetch(static_cast<DBM*>(db), of(key, key_size)), out, out_size);
}

void NdbmCalls::firstkey(void* db, char** out, int* out_size) { give(dbm_firstkey(static_cast<DBM*>(db)), out, out_size); }

void NdbmCalls::nextkey(void* db, char** out, int* out_size) { give(dbm_nextkey(static_cast<DBM*>(db)), out, out_size); }

int NdbmCalls::remove(void* db, const char* key, int key_size) {
    return dbm_delete(static_cast<DBM*>(db), of(key, key_size)) == 0 ? 0 : -1;
}

void NdbmCalls::close(void* db) { dbm_close(static_cast<DBM*>(db)); }
