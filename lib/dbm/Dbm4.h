#pragma once
// A keyed store of byte records in one database file pair (the ndbm form:
// "<name>.dir" and "<name>.pag"). Keys and values are datum byte ranges;
// the store copies what it is given. What fetch and the key walk answer
// points into the store's own buffer and holds until the next call on the
// same handle; a caller that keeps it copies it.
#include "sdo/stream/Datum.h"

struct QvDbm;

// Opens the database; flags are open(2)'s (O_RDWR, O_CREAT, ...), mode the
// permission bits of files it creates. Null on failure, errno set.
QvDbm* dbm_open4(const char* name, int flags, int mode);
// replace 1: an existing entry of the key is overwritten; 0: kept (result 1).
// 0 on success, -1 on failure.
int dbm_store4(QvDbm* db, datum key, datum value, int replace);
// The value of the key; dptr null when there is none.
datum dbm_fetch4(QvDbm* db, datum key);
// The key walk; dptr null at the end.
datum dbm_firstkey4(QvDbm* db);
datum dbm_nextkey4(QvDbm* db);
// 0 when the key's entry was removed, -1 when there was none or on failure.
int dbm_delete4(QvDbm* db, datum key);
void dbm_close4(QvDbm* db);
