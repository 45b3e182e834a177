#pragma once
// A persistent queue of objects in the spool: one SQLite database per queue
// (WAL journal, full sync), each object one row keyed by its name and held in
// its spool route encoding, and one row for the queue's next free
// identifier. Beside the objects, a table of files (name, bytes) that belong
// to them, so that a new object's files cost no inode and no sync of their
// own. A call that changes the queue returns only once the change is
// on disk; changes made at the same time share one commit. A deferred put
// returns at once and goes to disk with the next commit, or within
// DeferredFlushMs when none comes (on the queue's flusher thread, started on
// the first deferred put and joined by the destructor, which also writes what
// is still pending). Every failed operation is reported to the error callback
// with the operation's name, on the thread that ran it.
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sdo/stream/RouteFlag.h"
#include "util/String.h"

class Element;
struct sqlite3;
struct sqlite3_stmt;

class ObjectQueue {
public:
    typedef void (*ErrorCallback)(const char* function);
    // The route word objects are stored with (schedd to queue).
    static constexpr RouteFlag_t SpoolRoute = 0x26000000;

    // Opens (with O_CREAT in flags: creates with mode) the database file
    // name in the directory dir; nextName names the next-identifier record.
    // O_RDONLY without O_CREAT opens it only to read: nothing of the queue,
    // nor of the old spool beside it, is written or made.
    // Whether it worked: isOpen and openError.
    ObjectQueue(const char* dir, const char* file, const char* nextName, int flags, int mode, ErrorCallback cb);
    virtual ~ObjectQueue();
    ObjectQueue(const ObjectQueue&) = delete;
    ObjectQueue& operator=(const ObjectQueue&) = delete;

    bool isOpen() const { return db_ != nullptr; }
    // Why the open failed; empty when it did not.
    const std::string& openError() const { return open_error_; }
    const std::string& path() const { return path_; }
    const std::string& directory() const { return dir_; }
    const std::string& nextName() const { return next_name_; }

    // The next free identifier; getNextID hands it out. A new queue starts
    // at 1. -1 on failure. With a range of n (setIdRange), the stored value
    // moves on by n once per n identifiers and the ones between come from
    // memory: a crash skips what was left of the range, never repeats one;
    // the destructor stores the exact next identifier.
    int getNextID();
    int peekNextID();
    // 0, or -1 on failure.
    int setNextID(int id);
    void setIdRange(int n) { id_range_ = n > 1 ? n : 1; }

    static constexpr int DeferredFlushMs = 20;

    // Rows. put replaces a row of the same key; 0 or -1.
    int putRecord(const std::string& key, const std::string& bytes, const char* function);
    // The same put, not waited for: it keeps its place among the queue's
    // changes, so a later put or delete of the key wins. Its failure is
    // reported when it is committed.
    void putRecordDeferred(const std::string& key, std::string bytes, const char* function);
    int deleteRecord(const std::string& key, const char* function);
    // Rows of objects and of files, all in one commit when none fails (each
    // on its own otherwise); waited for. 0, or -1 when any failed.
    typedef std::vector<std::pair<std::string, std::string>> Rows;
    int putRecords(const Rows& objects, const Rows& files, const char* function);
    // A file's bytes: 1 found, 0 not there, -1 failure. hasFile: 1, 0, -1.
    int getFile(const std::string& name, std::string& out, const char* function);
    int hasFile(const std::string& name, const char* function);
    int deleteFile(const std::string& name, const char* function);
    // The same removal, going with the next commit.
    void deleteFileDeferred(const std::string& name, const char* function);
    // Calls fn per file name: the number of files, or -1.
    int scanFileNames(const std::function<void(const std::string& name)>& fn, const char* function);
    int clearRecords(const char* function);
    // Calls fn per row in key order (fn must not use this queue): the
    // number of rows, or -1 when the database cannot be read.
    int scanRecords(const std::function<void(const std::string& key, const std::string& bytes)>& fn,
                    const char* function);

    // An object's spool route encoding, and the object read back from it
    // (null when the bytes do not decode).
    static bool encodeObject(Element* e, std::string& out);
    static Element* decodeObject(const std::string& bytes);

    // A database that opened but whose contents cannot be read (not a
    // database, corrupt): every scan fails.
    bool isReadable() const { return readable_; }

protected:
    // Scans of a queue of one kind of object: each decoded row goes to cb as a
    // T; a row that is no T is logged (as `what`), discarded and, for the old
    // spool, makes the scan answer -1 once it is done.
    template <class T, class Cb>
    int scanAs(const Cb& cb, const char* what, const char* function) {
        return scanRecords(
            [&](const std::string& key, const std::string& bytes) { deliverAs<T>(key, decodeObject(bytes), cb, what); },
            function);
    }
    template <class T, class Cb>
    int scanOldSpoolAs(const char* oldName, const Cb& cb, const char* what, int& next) {
        bool allRead = true;
        const int n = scanOldSpoolRecords(oldName, [&](const std::string& key, const std::string& bytes) {
            if (!deliverAs<T>(key, decodeObject(bytes), cb, what)) allRead = false;
        }, next);
        if (n < 0) return -1;
        return allRead ? n : -1;
    }
    // Logs the failure, sets errno (EIO when SQLite gave no system error)
    // and calls the error callback; the caller holds no queue lock.
    void reportError(const char* function, const std::string& what, int sysErrno);

private:
    template <class T, class Cb>
    static bool deliverAs(const std::string& key, Element* e, const Cb& cb, const char* what) {
        T* t = dynamic_cast<T*>(e);
        if (t == nullptr) {
            skippedRecord(what, key, e);
            return false;
        }
        cb(t);
        return true;
    }
    static void skippedRecord(const char* what, const std::string& key, Element* e);
    int scanOldSpoolRecords(const char* oldName,
                            const std::function<void(const std::string& key, const std::string& bytes)>& fn,
                            int& next);

    // One row to put (bytes set) or delete, and how it went.
    struct Change {
        const std::string* key = nullptr;
        const std::string* bytes = nullptr;
        // A row of the files table instead of the objects'.
        bool file = false;
        bool done = false;
        bool ok = false;
        std::string err;
        int sys = 0;
        // A deferred put owns its key and bytes; whoever commits it reports
        // its failure and deletes it.
        bool deferred = false;
        std::string own_key, own_bytes;
        const char* function = nullptr;
    };
    bool submit(Change& c);
    // Waits until every one is done (they join the same batch).
    void submitAll(const std::vector<Change*>& cs);
    void deferChange(Change* c);
    int fileQuery(sqlite3_stmt* st, const std::string& name, std::string* out, const char* function);
    // Takes the batch and commits it: the caller set writing_ under lk.
    void writeBatch(std::unique_lock<std::mutex>& lk);
    void commitBatch(std::vector<Change*>& batch);
    void flushLoop();
    bool runChange(Change& c);
    bool setUp(int& rc);
    bool setUpReadOnly(int& rc);
    int stepOnce(sqlite3_stmt* st, std::string& err, int& sysErrno);

    std::string dir_;
    std::string path_;
    std::string next_name_;
    ErrorCallback callback_;
    std::string open_error_;
    bool readable_ = true;
    bool read_only_ = false;
    // A read-only queue's database as SQLite opens it.
    std::string read_uri_;
    std::mutex lock_;
    std::mutex batch_lock_;
    std::condition_variable batch_cv_;
    std::vector<Change*> batch_;
    bool writing_ = false;
    int deferred_pending_ = 0;
    bool stopping_ = false;
    std::thread flusher_;
    int id_range_ = 1;
    // Identifiers handed out from memory: next_id_ up to range_end_
    // (exclusive); none while range_end_ is 0. Under lock_.
    int next_id_ = 0;
    int range_end_ = 0;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* put_ = nullptr;
    sqlite3_stmt* del_ = nullptr;
    sqlite3_stmt* scan_ = nullptr;
    sqlite3_stmt* get_next_ = nullptr;
    sqlite3_stmt* get_range_ = nullptr;
    sqlite3_stmt* peek_next_ = nullptr;
    sqlite3_stmt* set_next_ = nullptr;
    sqlite3_stmt* put_file_ = nullptr;
    sqlite3_stmt* del_file_ = nullptr;
    sqlite3_stmt* scan_files_ = nullptr;
    // Files are read on a connection of their own, so that a read sees the
    // last commit without waiting for the one under way. Under read_lock_.
    std::mutex read_lock_;
    sqlite3* read_db_ = nullptr;
    sqlite3_stmt* get_file_ = nullptr;
    sqlite3_stmt* has_file_ = nullptr;
    void openReader();
};
