#pragma once
// The ndbm calls behind Dbm4, apart: the system header's datum is not ours.
namespace NdbmCalls {
void* open(const char* name, int flags, int mode);
int store(void* db, const char* key, int key_size, const char* value, int value_size, bool replace);
// Sets out and out_size (null and 0 when there is none).
void fetch(void* db, const char* key, int key_size, char** out, int* out_size);
void firstkey(void* db, char** out, int* out_size);
void nextkey(void* db, char** out, int* out_size);
int remove(void* db, const char* key, int key_size);
void close(void* db);
}  // namespace NdbmCalls
