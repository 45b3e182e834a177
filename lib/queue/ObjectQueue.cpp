/*
 * Keeps objects, counters and files as rows of one SQLite database and lets concurrent writers
 * share commits. Changes gather in batch_; a thread that finds writing_ false takes them all and
 * commits them while later ones form the next batch, and the flusher does so for deferred changes
 * that no writer picked up. batch_lock_ guards the batch and its flags, lock_ the main connection
 * and the identifiers, read_lock_ the separate file reader; batch_lock_ is released before lock_
 * is taken. Failures are reported after these locks are released.
 */
#include "queue/ObjectQueue.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "queue/OldSpoolFile.h"
#include "sdo/Element.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace {

// Run at each writable open; IF NOT EXISTS leaves the tables of an existing queue as they are.
const char* const Schema =
    "CREATE TABLE IF NOT EXISTS objects(key TEXT PRIMARY KEY, data BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS files(name TEXT PRIMARY KEY, data BLOB NOT NULL);";

// Extended result codes keep the primary code in their low byte, so the mask lets variants count
// too: SQLITE_CORRUPT_VTAB is 267, and 267 & 0xff is 11, SQLITE_CORRUPT.
bool unreadable(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

}  // namespace

ObjectQueue::ObjectQueue(const char* dir, const char* file, const char* nextName, int flags, int mode,
                         ErrorCallback cb)
    : dir_(dir), path_(std::string(dir) + "/" + file), next_name_(nextName), callback_(cb) {
    // O_RDONLY together with O_CREAT still counts as writable, since the tables have to be made.
    read_only_ = (flags & O_ACCMODE) == O_RDONLY && (flags & O_CREAT) == 0;
    // The file first, so it gets the mode asked for; SQLite's -wal and -shm
    // files take the database's.
    const int fd = ::open(path_.c_str(), (flags & (O_RDWR | O_WRONLY | O_CREAT)) | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    // db_ is still null here, so isOpen answers false and openError tells why.
    if (fd < 0) {
        open_error_ = path_ + ": " + std::strerror(errno);
        return;
    }
    ::close(fd);
    int rc;
    if (read_only_) {
        // Without a journal beside it (a queue closed cleanly) the file is
        // read as it stands and nothing is made; with one, SQLite reads it.
        struct stat st;
        // The journal's presence decides between the two ways of opening below. lstat only looks
        // at the name, so nothing is created by asking.
        const bool journal = ::lstat((path_ + "-wal").c_str(), &st) == 0;
        std::string uri = "file:";
        for (const char c : path_) {
            // The characters a URI's path cannot hold as they are.
            if (c == '%' || c == '?' || c == '#') {
                // Room for the percent sign, two digits and the terminating null: '#' becomes %23,
                // '%' becomes %25.
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
                uri += hex;
            } else {
                uri += c;
            }
        }
        // immutable=1 makes SQLite take no locks and look for no journal, so it would miss rows
        // that are still only in a -wal file; that is why it is used only when there is none.
        uri += journal ? "?mode=ro" : "?mode=ro&immutable=1";
        read_uri_ = uri;
        rc = sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    } else {
        rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    }
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a handle even when the open fails; it carries the message and
        // must still be closed.
        open_error_ = path_ + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        sqlite3_close(db_);
        db_ = nullptr;
        return;
    }
    sqlite3_extended_result_codes(db_, 1);
    // SQLite reads the file's contents only when a statement first needs them, so a file that is
    // no database passes the open above and fails here.
    if (!(read_only_ ? setUpReadOnly(rc) : setUp(rc))) {
        if (unreadable(rc)) {
            // Opened, but not a database we can read: the start-up scan says so.
            readable_ = false;
            return;
        }
        // The message belongs to the connection, so it is copied before the close.
        open_error_ = path_ + ": " + sqlite3_errmsg(db_);
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

// The order matters: the flusher is joined first because it uses the statements and the
// connection, then the identifier is stored, then the statements are finalized, and the
// connections are closed last, as sqlite3_close refuses one that still has statements.
ObjectQueue::~ObjectQueue() {
    {
        std::lock_guard<std::mutex> g(batch_lock_);
        // Set under batch_lock_ so the flusher cannot check it, miss the change and then sleep
        // through the notification.
        stopping_ = true;
    }
    batch_cv_.notify_all();
    // The flusher writes what is still deferred before it ends.
    if (flusher_.joinable()) flusher_.join();
    // With 1 to 100 reserved and 7 the last one handed out, the counter goes back from 101 to 8.
    // After setNextID range_end_ is 0 and the value stored there is left alone.
    if (db_ != nullptr && set_next_ != nullptr && range_end_ > 0 && next_id_ < range_end_) {
        // What is left of the range goes back; nobody is told of a failure
        // here, the next start just skips those numbers.
        sqlite3_bind_text(set_next_, 1, next_name_.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(set_next_, 2, next_id_);
        sqlite3_step(set_next_);
        sqlite3_reset(set_next_);
    }
    // Finalizing a null statement does nothing, so a queue that was only partly set up, or opened
    // read-only, goes through the same loop.
    for (sqlite3_stmt* st : {put_, del_, scan_, get_next_, get_range_, peek_next_, set_next_, put_file_, del_file_,
                             get_file_, has_file_, scan_files_})
        sqlite3_finalize(st);
    if (read_db_ != nullptr) sqlite3_close(read_db_);
    if (db_ != nullptr) sqlite3_close(db_);
}

// Prepares a writable queue. rc is left at the code of the step that failed, from which the
// constructor tells an unreadable database from other failures.
bool ObjectQueue::setUp(int& rc) {
    // Another process holding the database is waited for up to 30 seconds before a statement fails
    // as busy.
    sqlite3_busy_timeout(db_, 30000);
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        const unsigned char* m = rc == SQLITE_ROW ? sqlite3_column_text(st, 0) : nullptr;
        if (rc == SQLITE_ROW) rc = (m != nullptr && std::strcmp(reinterpret_cast<const char*>(m), "wal") == 0)
                                       ? SQLITE_OK
                                       : SQLITE_ERROR;
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_OK) return false;
    // In WAL mode this syncs the journal at each commit; with NORMAL a commit could return and
    // still be lost in a power failure.
    if ((rc = sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr)) != SQLITE_OK) return false;
    if ((rc = sqlite3_exec(db_, Schema, nullptr, nullptr, nullptr)) != SQLITE_OK) return false;
    // Statements are prepared once and reused, so each use must reset its statement, or it would
    // stay in progress on the connection.
    struct {
        sqlite3_stmt** st;
        const char* sql;
    } stmts[] = {
        {&put_, "INSERT OR REPLACE INTO objects(key, data) VALUES(?1, ?2)"},
        {&del_, "DELETE FROM objects WHERE key = ?1"},
        {&scan_, "SELECT key, data FROM objects ORDER BY key"},
        {&get_next_,
         "INSERT INTO counters(name, value) VALUES(?1, 2) ON CONFLICT(name) DO UPDATE SET value = value + 1 "
         "RETURNING value - 1"},
        {&get_range_,
         "INSERT INTO counters(name, value) VALUES(?1, 1 + ?2) ON CONFLICT(name) DO UPDATE SET value = value + ?2 "
         "RETURNING value - ?2"},
        {&peek_next_, "SELECT value FROM counters WHERE name = ?1"},
        {&set_next_, "INSERT OR REPLACE INTO counters(name, value) VALUES(?1, ?2)"},
        {&put_file_, "INSERT OR REPLACE INTO files(name, data) VALUES(?1, ?2)"},
        {&del_file_, "DELETE FROM files WHERE name = ?1"},
        {&scan_files_, "SELECT name FROM files ORDER BY name"},
    };
    // The tables must exist by now, since preparing a statement checks the names in it.
    for (auto& s : stmts)
        if ((rc = sqlite3_prepare_v2(db_, s.sql, -1, s.st, nullptr)) != SQLITE_OK) return false;
    openReader();
    return true;
}

// Only the scans and the file reads: no journal mode, no schema.
bool ObjectQueue::setUpReadOnly(int& rc) {
    sqlite3_busy_timeout(db_, 30000);
    if ((rc = sqlite3_prepare_v2(db_, "SELECT key, data FROM objects ORDER BY key", -1, &scan_, nullptr)) !=
            SQLITE_OK ||
        (rc = sqlite3_prepare_v2(db_, "SELECT value FROM counters WHERE name = ?1", -1, &peek_next_, nullptr)) !=
            SQLITE_OK ||
        (rc = sqlite3_prepare_v2(db_, "SELECT name FROM files ORDER BY name", -1, &scan_files_, nullptr)) !=
            SQLITE_OK)
        return false;
    // The writing statements stay null, which is how getNextID, setNextID and runChange come to
    // fail on a read-only queue.
    openReader();
    return true;
}

// Opens the second connection for file reads. It is optional: if any step fails read_db_ stays
// null, and fileQuery then uses lock_ and the main connection.
void ObjectQueue::openReader() {
    sqlite3* r = nullptr;
    const int rflags = SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | (read_only_ ? SQLITE_OPEN_URI : 0);
    // A read-only queue must use the same URI as its main connection, so that the immutable choice
    // holds for both.
    if (sqlite3_open_v2(read_only_ ? read_uri_.c_str() : path_.c_str(), &r, rflags, nullptr) == SQLITE_OK) {
        sqlite3_extended_result_codes(r, 1);
        sqlite3_busy_timeout(r, 30000);
        if (sqlite3_prepare_v2(r, "SELECT data FROM files WHERE name = ?1", -1, &get_file_, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(r, "SELECT 1 FROM files WHERE name = ?1", -1, &has_file_, nullptr) == SQLITE_OK) {
            read_db_ = r;
            return;
        }
        // Both belong to r and must go before it is closed; they are then prepared afresh on db_.
        sqlite3_finalize(get_file_);
        sqlite3_finalize(has_file_);
        get_file_ = has_file_ = nullptr;
    }
    sqlite3_close(r);
    // Without a reader of their own, files are read on the writer's connection.
    sqlite3_prepare_v2(db_, "SELECT data FROM files WHERE name = ?1", -1, &get_file_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT 1 FROM files WHERE name = ?1", -1, &has_file_, nullptr);
}

// Steps a statement of the main connection and, on failure, picks up the error at once. The caller
// holds lock_, as another call on the connection could replace the message. SQLITE_ROW and
// SQLITE_DONE leave err and sysErrno untouched.
int ObjectQueue::stepOnce(sqlite3_stmt* st, std::string& err, int& sysErrno) {
    const int rc = sqlite3_step(st);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        err = sqlite3_errmsg(db_);
        sysErrno = sqlite3_system_errno(db_);
    }
    return rc;
}

void ObjectQueue::reportError(const char* function, const std::string& what, int sysErrno) {
    dprintfx(D_ALWAYS, "%s: %s failed on %s: %s\n", "ObjectQueue", function, path_.c_str(), what.c_str());
    if (callback_ != nullptr) callback_(function);
    // Set last, because logging or the callback may change errno and callers return to code that
    // reads it.
    errno = sysErrno != 0 ? sysErrno : EIO;
}

// Takes the next number from the range in memory or, when that is used up, reserves a new range in
// one statement. With a range of 100 on a new queue the row becomes 101 and RETURNING gives 101 -
// 100 = 1; later the row becomes 201 and the answer is 101.
int ObjectQueue::getNextID() {
    std::string err = "queue not open";
    int sys = 0;
    int id = -1;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (range_end_ > 0 && next_id_ < range_end_) {
            id = next_id_++;
        } else if (db_ != nullptr && get_next_ != nullptr) {
            const int n = id_range_;
            // A range of 1 leaves next_id_ and range_end_ alone, so each identifier then comes
            // from the database.
            sqlite3_stmt* st = n > 1 ? get_range_ : get_next_;
            sqlite3_bind_text(st, 1, next_name_.c_str(), -1, SQLITE_TRANSIENT);
            if (n > 1) sqlite3_bind_int(st, 2, n);
            int rc = stepOnce(st, err, sys);
            if (rc == SQLITE_ROW) {
                id = sqlite3_column_int(st, 0);
                // The statement commits when it is stepped to its end.
                rc = stepOnce(st, err, sys);
                // If the commit fails the number was never reserved on disk and must not be handed
                // out.
                if (rc != SQLITE_DONE) id = -1;
            }
            sqlite3_reset(st);
            if (id >= 0 && n > 1) {
                // id itself goes to this caller: for id 1 and n 100 memory holds 2 up to 101,
                // exclusive.
                next_id_ = id + 1;
                range_end_ = id + n;
            }
        }
    }
    if (id < 0) reportError("getNextID", err, sys);
    return id;
}

int ObjectQueue::peekNextID() {
    std::lock_guard<std::mutex> g(lock_);
    if (range_end_ > 0 && next_id_ < range_end_) return next_id_;
    if (db_ == nullptr || peek_next_ == nullptr) return -1;
    sqlite3_bind_text(peek_next_, 1, next_name_.c_str(), -1, SQLITE_TRANSIENT);
    std::string err;
    int sys = 0;
    const int rc = stepOnce(peek_next_, err, sys);
    // A missing row means that no identifier was drawn yet, and 1 is what getNextID would hand
    // out. A failure gives -1 without calling the error callback.
    const int id = rc == SQLITE_ROW ? sqlite3_column_int(peek_next_, 0) : rc == SQLITE_DONE ? 1 : -1;
    sqlite3_reset(peek_next_);
    return id;
}

int ObjectQueue::setNextID(int id) {
    std::string err = "queue not open";
    int sys = 0;
    bool ok = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (db_ != nullptr && set_next_ != nullptr) {
            sqlite3_bind_text(set_next_, 1, next_name_.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(set_next_, 2, id);
            ok = stepOnce(set_next_, err, sys) == SQLITE_DONE;
            sqlite3_reset(set_next_);
            // Drops what is left of the range, so the next getNextID starts from the stored value.
            // On failure the old range stays in use.
            if (ok) range_end_ = 0;
        }
    }
    if (!ok) reportError("setNextID", err, sys);
    return ok ? 0 : -1;
}

// Writers that arrive while a commit is on its way wait and go together in
// the next one: one sync for all of them, and none returns before its row is
// on disk.
bool ObjectQueue::runChange(Change& c) {
    // Assigned anew at each run, because a change whose batch was rolled back is run a second
    // time.
    c.err = "queue not open";
    if (db_ == nullptr || put_ == nullptr) return false;
    // Null bytes mean a delete; an empty string is still a put, of an empty row.
    sqlite3_stmt* st = c.file ? (c.bytes != nullptr ? put_file_ : del_file_) : (c.bytes != nullptr ? put_ : del_);
    // SQLITE_STATIC makes SQLite use the caller's memory without a copy, so key and bytes must
    // outlive the step. Clearing the bindings below keeps the statement from holding on to them.
    sqlite3_bind_text(st, 1, c.key->data(), static_cast<int>(c.key->size()), SQLITE_STATIC);
    if (c.bytes != nullptr) sqlite3_bind_blob(st, 2, c.bytes->data(), static_cast<int>(c.bytes->size()), SQLITE_STATIC);
    const bool ok = stepOnce(st, c.err, c.sys) == SQLITE_DONE;
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return ok;
}

// Runs the changes in the order they were queued, so that the last one for a key wins: a deferred
// put followed by a delete leaves no row. lock_ is held throughout, which keeps other statements
// of this object out of the open transaction.
void ObjectQueue::commitBatch(std::vector<Change*>& batch) {
    std::lock_guard<std::mutex> g(lock_);
    // A single change needs no BEGIN, since a lone statement commits by itself. IMMEDIATE takes
    // the write lock at the start, so a busy database shows before a row is written.
    if (batch.size() > 1 && db_ != nullptr &&
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
        bool all = true;
        // After the first failure the rest are not run, as the batch will be rolled back anyway.
        for (Change* c : batch) all = all && runChange(*c);
        if (all && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
            for (Change* c : batch) c->ok = true;
            return;
        }
        // One of them failed: none of the batch is in; each goes on its own
        // so that each writer learns its own result.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // Reached by a single change, a failed BEGIN or a rolled-back batch. Here each ok stands for a
    // commit of its own.
    for (Change* c : batch) c->ok = runChange(*c);
}

// Entered and left with lk held, but released during the commit. writing_ stays true meanwhile,
// which keeps other threads from starting a commit while they go on adding to the new batch_.
void ObjectQueue::writeBatch(std::unique_lock<std::mutex>& lk) {
    std::vector<Change*> mine;
    mine.swap(batch_);
    // Counted down when taken, not when committed, so the flusher does not wait for changes that
    // are already on their way.
    for (Change* m : mine)
        if (m->deferred) --deferred_pending_;
    lk.unlock();
    commitBatch(mine);
    std::vector<Change*> waited;
    for (Change* m : mine) {
        // A waited-for change belongs to its caller and is only marked; a deferred one has no
        // caller left, so its failure is reported and its memory freed here, outside both locks.
        if (!m->deferred) {
            waited.push_back(m);
            continue;
        }
        if (!m->ok) reportError(m->function, m->err, m->sys);
        delete m;
    }
    lk.lock();
    // Once done is seen the waiting thread may return and destroy its Change, so it is set only
    // under the lock and the change is not touched afterwards.
    for (Change* m : waited) m->done = true;
    writing_ = false;
    batch_cv_.notify_all();
}

bool ObjectQueue::submit(Change& c) {
    submitAll({&c});
    return c.ok;
}

void ObjectQueue::submitAll(const std::vector<Change*>& cs) {
    std::unique_lock<std::mutex> lk(batch_lock_);
    // Inserted under one hold of the lock, so one writeBatch takes them all and they can share a
    // transaction.
    batch_.insert(batch_.end(), cs.begin(), cs.end());
    auto allDone = [&cs] {
        for (const Change* c : cs)
            if (!c->done) return false;
        return true;
    };
    // If A is committing when B and C arrive, both wait. When A is through, whichever wakes first
    // commits both changes, and the other finds its own done. The loop also covers wake-ups with
    // nothing finished.
    while (!allDone()) {
        if (writing_) {
            batch_cv_.wait(lk);
            continue;
        }
        writing_ = true;
        writeBatch(lk);
    }
}

int ObjectQueue::putRecords(const Rows& objects, const Rows& files, const char* function) {
    // Sized once and never grown, because cs and the batch hold pointers to its elements.
    std::vector<Change> changes(objects.size() + files.size());
    std::vector<Change*> cs;
    size_t i = 0;
    for (const Rows* rows : {&objects, &files})
        for (const auto& r : *rows) {
            Change& c = changes[i++];
            c.key = &r.first;
            c.bytes = &r.second;
            c.file = rows == &files;
            cs.push_back(&c);
        }
    submitAll(cs);
    // Only the first failure is reported, though by then the other rows may have been written on
    // their own.
    for (Change& c : changes)
        if (!c.ok) {
            reportError(function, c.err, c.sys);
            return -1;
        }
    return 0;
}

// Shared by getFile and hasFile; out is null when only the presence is asked for. out is left
// unchanged unless the row is found.
int ObjectQueue::fileQuery(sqlite3_stmt* st, const std::string& name, std::string* out, const char* function) {
    std::string err = "queue not open";
    int sys = 0;
    int found = -1;
    {
        // Without a reader the statements belong to the main connection, so its lock must be the
        // one taken.
        std::unique_lock<std::mutex> g(read_db_ != nullptr ? read_lock_ : lock_);
        if (db_ != nullptr && st != nullptr) {
            sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
            const int rc = sqlite3_step(st);
            if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
                sqlite3* on = read_db_ != nullptr ? read_db_ : db_;
                err = sqlite3_errmsg(on);
                sys = sqlite3_system_errno(on);
            }
            if (rc == SQLITE_ROW) {
                found = 1;
                if (out != nullptr) {
                    // SQLite's pointer is valid only until the statement is reset, so the bytes
                    // are copied first. It is null for an empty file.
                    const void* b = sqlite3_column_blob(st, 0);
                    out->assign(b != nullptr ? static_cast<const char*>(b) : "",
                                static_cast<size_t>(sqlite3_column_bytes(st, 0)));
                }
            } else if (rc == SQLITE_DONE) {
                found = 0;
            }
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
        }
    }
    if (found < 0) reportError(function, err, sys);
    return found;
}

int ObjectQueue::getFile(const std::string& name, std::string& out, const char* function) {
    return fileQuery(get_file_, name, &out, function);
}

int ObjectQueue::hasFile(const std::string& name, const char* function) {
    return fileQuery(has_file_, name, nullptr, function);
}

int ObjectQueue::deleteFile(const std::string& name, const char* function) {
    Change c;
    c.key = &name;
    // bytes stays null, which makes this a delete. Deleting a name that is not there also counts
    // as success and gives 0.
    c.file = true;
    if (submit(c)) return 0;
    reportError(function, c.err, c.sys);
    return -1;
}

void ObjectQueue::deleteFileDeferred(const std::string& name, const char* function) {
    Change* c = new Change;
    c->deferred = true;
    c->file = true;
    // The name is copied because the caller's string may be gone before the commit. function is
    // kept as a bare pointer and must live as long, as a string literal does.
    c->own_key = name;
    c->key = &c->own_key;
    c->function = function;
    deferChange(c);
}

int ObjectQueue::scanFileNames(const std::function<void(const std::string&)>& fn, const char* function) {
    std::string err = "queue not open";
    int sys = 0;
    int n = -1;
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (db_ != nullptr && scan_files_ != nullptr) {
            int rc;
            while ((rc = stepOnce(scan_files_, err, sys)) == SQLITE_ROW) {
                const char* k = reinterpret_cast<const char*>(sqlite3_column_text(scan_files_, 0));
                names.emplace_back(k != nullptr ? k : "");
            }
            // The list counts only if it was read to the end; after an error fn is not called at
            // all.
            n = rc == SQLITE_DONE ? static_cast<int>(names.size()) : -1;
            sqlite3_reset(scan_files_);
        }
    }
    if (n < 0) {
        reportError(function, err, sys);
        return -1;
    }
    // Outside the lock: fn may change the queue.
    for (const std::string& name : names) fn(name);
    return n;
}

// Body of the flusher thread. It sleeps until something is deferred, gives writers DeferredFlushMs
// to take it along, and otherwise commits the batch itself. When stopping it skips the delay and
// ends only once nothing is pending.
void ObjectQueue::flushLoop() {
    std::unique_lock<std::mutex> lk(batch_lock_);
    for (;;) {
        batch_cv_.wait(lk, [this] { return stopping_ || deferred_pending_ > 0; });
        if (deferred_pending_ == 0) return;  // stopping, nothing left
        // A writer that comes meanwhile takes them along.
        if (!stopping_)
            batch_cv_.wait_for(lk, std::chrono::milliseconds(DeferredFlushMs),
                               [this] { return stopping_ || deferred_pending_ == 0; });
        // Either a writer took the changes, or one is committing an earlier batch and must finish
        // first. Both cases go back to the top to look at the state afresh.
        if (deferred_pending_ == 0 || writing_) {
            if (writing_) batch_cv_.wait(lk, [this] { return !writing_; });
            continue;
        }
        writing_ = true;
        writeBatch(lk);
    }
}

void ObjectQueue::putRecordDeferred(const std::string& key, std::string bytes, const char* function) {
    Change* c = new Change;
    c->deferred = true;
    c->own_key = key;
    c->own_bytes = std::move(bytes);
    // key and bytes point into the Change itself, so it must stay where it was allocated and not
    // be copied.
    c->key = &c->own_key;
    c->bytes = &c->own_bytes;
    c->function = function;
    deferChange(c);
}

void ObjectQueue::deferChange(Change* c) {
    {
        std::lock_guard<std::mutex> g(batch_lock_);
        // Queued before the thread is started, and both under the lock, so the new thread finds
        // work at its first check and no second one is started.
        batch_.push_back(c);
        ++deferred_pending_;
        if (!flusher_.joinable()) flusher_ = std::thread(&ObjectQueue::flushLoop, this);
    }
    batch_cv_.notify_all();
}

int ObjectQueue::putRecord(const std::string& key, const std::string& bytes, const char* function) {
    Change c;
    c.key = &key;
    c.bytes = &bytes;
    if (submit(c)) return 0;
    reportError(function, c.err, c.sys);
    return -1;
}

int ObjectQueue::deleteRecord(const std::string& key, const char* function) {
    Change c;
    c.key = &key;
    if (submit(c)) return 0;
    reportError(function, c.err, c.sys);
    return -1;
}

// Empties the objects table in one statement, so all rows go or none do. Files and counters stay,
// and identifiers go on from where they were.
int ObjectQueue::clearRecords(const char* function) {
    std::string err = "queue not open";
    int sys = 0;
    bool ok = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (db_ != nullptr && readable_) {
            ok = sqlite3_exec(db_, "DELETE FROM objects", nullptr, nullptr, nullptr) == SQLITE_OK;
            if (!ok) {
                err = sqlite3_errmsg(db_);
                sys = sqlite3_system_errno(db_);
            }
        }
    }
    if (!ok) reportError(function, err, sys);
    return ok ? 0 : -1;
}

// Hands out rows while reading them, with lock_ held. An error partway gives -1 although fn has
// already been called for the rows before it.
int ObjectQueue::scanRecords(const std::function<void(const std::string&, const std::string&)>& fn,
                             const char* function) {
    std::string err = readable_ ? "queue not open" : "not a readable database";
    int sys = 0;
    int n = -1;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (db_ != nullptr && scan_ != nullptr) {
            n = 0;
            int rc;
            while ((rc = stepOnce(scan_, err, sys)) == SQLITE_ROW) {
                const char* k = reinterpret_cast<const char*>(sqlite3_column_text(scan_, 0));
                const std::string key(k != nullptr ? k : "");
                const void* b = sqlite3_column_blob(scan_, 1);
                const std::string bytes(static_cast<const char*>(b), static_cast<size_t>(sqlite3_column_bytes(scan_, 1)));
                fn(key, bytes);
                ++n;
            }
            if (rc != SQLITE_DONE) n = -1;
            sqlite3_reset(scan_);
        }
    }
    if (n < 0) reportError(function, err, sys);
    return n;
}

// Writes e through an encoding stream into a buffer that is copied to out and freed here. out is
// not changed when the encoding fails.
bool ObjectQueue::encodeObject(Element* e, std::string& out) {
    datum d;
    bool ok;
    {
        QvStream s(&d, XDR_ENCODE);
        s.routeFlag(SpoolRoute);
        ok = e->route(s) && s.endofrecord(TRUE);
    }
    if (ok) out.assign(d.dptr != nullptr ? d.dptr : "", static_cast<size_t>(d.dsize));
    std::free(d.dptr);
    return ok;
}

Element* ObjectQueue::decodeObject(const std::string& bytes) {
    // No bytes hold no object, and malloc(0) may return null anyway.
    if (bytes.empty()) return nullptr;
    datum d;
    d.dsize = static_cast<int>(bytes.size());
    d.dptr = static_cast<char*>(std::malloc(bytes.size()));
    if (d.dptr == nullptr) return nullptr;
    // The stream takes a writable buffer while bytes is const, so it works on a copy that is freed
    // on both outcomes. The object returned belongs to the caller.
    std::memcpy(d.dptr, bytes.data(), bytes.size());
    Element* got = nullptr;
    {
        QvStream s(&d, XDR_DECODE);
        s.routeFlag(SpoolRoute);
        // Whatever a failed decode left in got is not passed on, so callers see either a whole
        // object or null.
        if (!Element::route_decode(s, got)) got = nullptr;
    }
    std::free(d.dptr);
    return got;
}

void ObjectQueue::skippedRecord(const char* what, const std::string& key, Element* e) {
    dprintfx(D_ALWAYS, "%s: spool record %s is not one of its objects; skipped.\n", what, key.c_str());
    // e is null when the bytes did not decode; otherwise it is an object of another type, which
    // nobody else will release.
    if (e != nullptr) Element::discard(e);
}

int ObjectQueue::scanOldSpoolRecords(const char* oldName,
                                     const std::function<void(const std::string& key, const std::string& bytes)>& fn,
                                     int& next) {
    OldSpoolFile old(dir_ + "/" + oldName);
    // The old file is asked for its next identifier under the same name as the counter row.
    // read_only_ is passed on so that a read-only queue leaves the old spool alone as well.
    return old.scan(next_name_.c_str(), fn, next, read_only_);
}
