/*
 * Keeps one object list in a locked file and moves it between memory and disk through an XDR
 * stream. open() obtains the descriptor, checks it, locks it and only then builds the stream;
 * save() and load() each start again at the first byte with a new stream. _fd owns the descriptor
 * for the whole open period, while each stream wraps the same number in a FileDesc of its own that
 * must be detached before the stream is deleted. close() undoes this in reverse: unlock, drop the
 * stream, close the descriptor.
 */
#include "resmgr/RmSpoolFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "sdo/Context.h"
#include "sdo/stream/FileDesc.h"
#include "sdo/stream/QvStream.h"
#include "thread/Thread.h"
#include "util/dprintf.h"

namespace {

// The file's lists are always in the current protocol's form, whatever the
// peer of the thread that reads or writes them.
class CurrentVersionForFile {
public:
    // The override lasts for the guard's scope and changes the calling thread's own field, so the
    // old value must come back on every return path. A caller without a Thread object is left
    // alone.
    CurrentVersionForFile() : thread_(Thread::getThread()) {
        if (thread_ != nullptr) {
            saved_ = thread_->peerVersion;
            thread_->peerVersion = -1;
        }
    }
    ~CurrentVersionForFile() {
        if (thread_ != nullptr) thread_->peerVersion = saved_;
    }
    CurrentVersionForFile(const CurrentVersionForFile&) = delete;
    CurrentVersionForFile& operator=(const CurrentVersionForFile&) = delete;

private:
    Thread* thread_;
    int saved_ = -1;
};

int openNoFollow(const char* path, int flags, int mode) {
    int fd;
    do {
        fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// F_SETLK returns at once instead of waiting for a conflicting lock, which leaves the retries to
// open(). A length of 0 from offset 0 covers the file to its end, however far it grows.
int lockWhole(int fd, short type) {
    struct flock lk;
    std::memset(&lk, 0, sizeof lk);
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    lk.l_start = 0;
    lk.l_len = 0;
    lk.l_pid = getpid();
    return fcntl(fd, F_SETLK, &lk);
}

}  // namespace

RmSpoolFile::RmSpoolFile(const Texts& texts, const char* filename)
    : _texts(texts), _filename(filename),
      _pause([](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }) {}

RmSpoolFile::~RmSpoolFile() {
    dropStream();
    delete _fd;
    _fd = nullptr;
}

void RmSpoolFile::setDirectory(const string& dir) {
    _spool_directory = dir;
    _directory_set = true;
}

string RmSpoolFile::path() const {
    string p(_spool_directory);
    p += "/";
    p += _filename;
    return p;
}

// _stream is set last, so isOpen() becomes true only once the file is checked and locked. Every
// failure path leaves both _fd and _stream null, and a later call may try again.
RmSpoolFile::OpenResult RmSpoolFile::open() {
    if (_stream != nullptr) return Opened;
    const string p = path();
    if (!_directory_set) {
        // The built-in directory is only a placeholder: nothing is made there.
        dprintfx(D_ALWAYS, "%s::openFile(): the spool directory is not configured; %s is not opened.\n",
                 _texts.manager, p.c_str());
        return NotOpen;
    }

    // Opening an existing file is tried first, so Created is returned only when the exclusive
    // create succeeded and the file is therefore new and empty.
    bool created = false;
    int fd = openNoFollow(p.c_str(), O_RDWR, 0);
    if (fd < 0) {
        // Exclusive: a link or a file that appeared meanwhile is not taken.
        fd = openNoFollow(p.c_str(), O_RDWR | O_CREAT | O_EXCL, FileMode);
        if (fd >= 0) {
            created = true;
            // The mode must not depend on the process's umask.
            (void)fchmod(fd, FileMode);
        }
    }
    struct stat st;
    // The type is checked on the descriptor rather than the path, so the answer concerns the very
    // file that was opened.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) {
        dprintfx(D_ALWAYS, "Error opening file %s\n", p.c_str());
        return NotOpen;
    }
    _fd = new FileDesc(fd);

    bool locked = false;
    // The pause follows each failed attempt, the last included: with 5 attempts and 1000 ms, a
    // file that stays locked holds the caller for about five seconds.
    for (int attempt = 1; attempt <= LockAttempts; ++attempt) {
        dprintfx(D_FULLDEBUG, "%s::openFile() LOCK: Attempting to lock %s\n", _texts.manager, p.c_str());
        if (lockWhole(fd, F_WRLCK) == 0) {
            dprintfx(D_FULLDEBUG, "%s::openFile() LOCK: Acquired lock on %s\n", _texts.manager, p.c_str());
            locked = true;
            break;
        }
        dprintfx(D_FULLDEBUG, "%s::openFile() LOCK: Attempt %d out of %d to lock %s did not succeed\n",
                 _texts.manager, attempt, LockAttempts, p.c_str());
        _pause(LockRetryMs);
    }
    if (!locked) {
        dprintfx(D_FULLDEBUG, "%s::openFile() LOCK: Failed to acquire a lock on %s after %i attempts\n",
                 _texts.manager, p.c_str(), LockAttempts);
        dprintfx(D_FULLDEBUG, "%s::openFile() LOCK: Make sure %s is not already locked by some other process\n",
                 _texts.manager, p.c_str());
        delete _fd;
        _fd = nullptr;
        return NotOpen;
    }
    _stream = new QvStream(new FileDesc(fd), NetRecordStream::timeout_interval);
    return created ? Created : Opened;
}

// Does nothing on a file that is not open. A failed unlock is only logged, since closing the
// descriptor below gives up the lock anyway.
void RmSpoolFile::close() {
    if (_fd != nullptr) {
        const string p = path();
        if (lockWhole(_fd->fd(), F_UNLCK) == 0) {
            dprintfx(D_FULLDEBUG, "%s::closeFile() LOCK: Released lock on %s\n", _texts.manager, p.c_str());
        } else {
            const int err = errno;
            dprintfx(D_ALWAYS, "%s::closeFile() LOCK: ERROR unlocking %s, reason: %s\n", _texts.manager, p.c_str(),
                     std::strerror(err));
        }
    }
    dropStream();
    delete _fd;
    _fd = nullptr;
}

void RmSpoolFile::dropStream() {
    if (_stream == nullptr) return;
    // The descriptor is the frame's: the stream must not close it.
    if (_stream->connection() != nullptr) _stream->connection()->detach_fd();
    delete _stream;
    _stream = nullptr;
}

// Needs a non-null _fd, which save() and load() check first. The old stream goes before the seek,
// so no state buffered from an earlier pass carries over to the new position.
void RmSpoolFile::rewind(int encode) {
    dropStream();
    _fd->lseek(0, SEEK_SET);
    _stream = new QvStream(new FileDesc(_fd->fd()), NetRecordStream::timeout_interval);
    if (encode) _stream->encode();
    else _stream->decode();
}

// The list is routed only if the version went out. The record is ended and the file synced in
// either case, and a failure of either turns an earlier success into 0.
int RmSpoolFile::save(Context& list) {
    if (_fd == nullptr) return 0;
    rewind(1);
    dprintfx(D_FULLDEBUG, "%s", _texts.saving);
    CurrentVersionForFile current;
    int version = Version;
    int ok = _stream->route(version);
    if (!ok) {
        dprintfx(D_ALWAYS, "%s ERROR routing version\n", _texts.saveName);
        dprintfx(D_ALWAYS, "%s ERROR routing registrations\n", _texts.saveName);
    } else if (!(ok = list.routeFastPath(*_stream))) {
        dprintfx(D_ALWAYS, "%s ERROR routing registrations\n", _texts.saveName);
    }
    if (!_stream->endofrecord(TRUE)) ok = 0;
    if (_fd->sync() != 0) ok = 0;
    return ok;
}

// pread takes explicit offsets, so the file position the stream relies on does not move. An empty
// file gives 1 with an empty string.
int RmSpoolFile::contents(std::string& out) {
    out.clear();
    if (_fd == nullptr) return 0;
    struct stat st;
    if (fstat(_fd->fd(), &st) != 0 || st.st_size < 0) return 0;
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // A short read continues where it stopped: if 6 of 10 bytes arrive, the next call asks for 4
    // at offset 6. An early end or an error leaves `got` short, and the partial text is dropped
    // below.
    while (got < out.size()) {
        const ssize_t n = pread(_fd->fd(), out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got != out.size()) {
        out.clear();
        return 0;
    }
    return 1;
}

// The version must be read first, because it precedes the list in the record; if that fails, the
// list is not touched. A failure while the list is being routed returns 0 without undoing what
// `list` has already taken in.
int RmSpoolFile::load(Context& list) {
    if (_fd == nullptr) return 0;
    rewind(0);
    dprintfx(D_FULLDEBUG, "%s", _texts.loading);
    CurrentVersionForFile current;
    int version = 0;
    int ok = _stream->route(version);
    if (!ok) {
        dprintfx(D_ALWAYS, "%s ERROR routing version\n", _texts.loadName);
        dprintfx(D_ALWAYS, "%s ERROR routing registrations\n", _texts.loadName);
    } else if (!(ok = list.routeFastPath(*_stream))) {
        dprintfx(D_ALWAYS, "%s ERROR routing registrations\n", _texts.loadName);
    }
    return ok;
}
