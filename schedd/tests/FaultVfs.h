#pragma once
// A SQLite file system that passes everything to the default one but fails
// every write, sync and truncate while failing() is on: a disk that stops
// taking data, without touching the machine's disks.
#include <sqlite3.h>

#include <atomic>

namespace scheddtest {

class FaultVfs {
public:
    static std::atomic<bool>& failing() {
        static std::atomic<bool> f{false};
        return f;
    }

    // Makes it the default file system of the process (once).
    static void install() {
        static const bool done = [] {
            sqlite3_initialize();
            real() = sqlite3_vfs_find(nullptr);
            sqlite3_vfs& v = vfs();
            v = *real();
            v.zName = "qvfault";
            v.szOsFile = static_cast<int>(sizeof(File)) + real()->szOsFile;
            v.xOpen = open;
            sqlite3_vfs_register(&v, 1);
            return true;
        }();
        (void)done;
    }

private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;
    };

    static sqlite3_vfs*& real() {
        static sqlite3_vfs* r = nullptr;
        return r;
    }
    static sqlite3_vfs& vfs() {
        static sqlite3_vfs v;
        return v;
    }
    static sqlite3_file* inner(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }
    static bool fail() { return failing().load(); }

    static const sqlite3_io_methods* methods() {
        static const sqlite3_io_methods m = {
            3,
            [](sqlite3_file* f) { return inner(f)->pMethods->xClose(inner(f)); },
            [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return inner(f)->pMethods->xRead(inner(f), b, n, o); },
            [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
                return fail() ? SQLITE_IOERR_WRITE : inner(f)->pMethods->xWrite(inner(f), b, n, o);
            },
            [](sqlite3_file* f, sqlite3_int64 n) {
                return fail() ? SQLITE_IOERR_TRUNCATE : inner(f)->pMethods->xTruncate(inner(f), n);
            },
            [](sqlite3_file* f, int flags) {
                return fail() ? SQLITE_IOERR_FSYNC : inner(f)->pMethods->xSync(inner(f), flags);
            },
            [](sqlite3_file* f, sqlite3_int64* n) { return inner(f)->pMethods->xFileSize(inner(f), n); },
            [](sqlite3_file* f, int l) { return inner(f)->pMethods->xLock(inner(f), l); },
            [](sqlite3_file* f, int l) { return inner(f)->pMethods->xUnlock(inner(f), l); },
            [](sqlite3_file* f, int* r) { return inner(f)->pMethods->xCheckReservedLock(inner(f), r); },
            [](sqlite3_file* f, int op, void* a) { return inner(f)->pMethods->xFileControl(inner(f), op, a); },
            [](sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); },
            [](sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); },
            [](sqlite3_file* f, int p, int sz, int ext, void volatile** out) {
                return inner(f)->pMethods->xShmMap(inner(f), p, sz, ext, out);
            },
            [](sqlite3_file* f, int o, int n, int fl) { return inner(f)->pMethods->xShmLock(inner(f), o, n, fl); },
            [](sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); },
            [](sqlite3_file* f, int d) { return inner(f)->pMethods->xShmUnmap(inner(f), d); },
            [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return inner(f)->pMethods->xFetch(inner(f), o, n, p); },
            [](sqlite3_file* f, sqlite3_int64 o, void* p) { return inner(f)->pMethods->xUnfetch(inner(f), o, p); },
        };
        return &m;
    }

    static int open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* outFlags) {
        File* file = reinterpret_cast<File*>(f);
        file->real = reinterpret_cast<sqlite3_file*>(file + 1);
        file->base.pMethods = nullptr;
        const int rc = real()->xOpen(real(), name, file->real, flags, outFlags);
        if (file->real->pMethods != nullptr) file->base.pMethods = methods();
        return rc;
    }
};

}  // namespace scheddtest
