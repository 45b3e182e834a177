/*
 * Writes lines to a stdio stream and counts the bytes in size, which decides when dprintfx calls
 * rotate. openPath and rotate take no lock themselves: open and dprintfx hold it around them, and
 * since the mutex is not recursive they must not lock it again.
 */
#include "util/PrinterToFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

// ownsFp stays false and path empty, so the stream is neither closed nor rotated here.
PrinterToFile::PrinterToFile(FILE* f, const char* n, bool withLock)
    : name(n), fp(f), lock(withLock ? new std::mutex : nullptr) {}

PrinterToFile::PrinterToFile(const char* p, const char* mode, bool withLock)
    : name(p), path(p), lock(withLock ? new std::mutex : nullptr) {
    openPath(mode);
}

PrinterToFile::~PrinterToFile() {
    if (ownsFp && fp) std::fclose(fp);
    else if (fp && !flushEach) std::fflush(fp);
    delete lock;
}

int PrinterToFile::openPath(const char* mode) {
    if (ownsFp && fp) std::fclose(fp);
    fp = nullptr;
    ownsFp = false;
    size = 0;
    if (path.empty()) return -1;
    // Logs are for the owner and the administrative group: what a daemon
    // logs (peers, users, paths) is not for every local user.
    const bool truncate = mode && mode[0] == 'w';
    int fd = ::open(path.data(), O_WRONLY | O_CREAT | (truncate ? O_TRUNC : O_APPEND), LogFileMode);
    if (fd < 0) return -1;
    fp = ::fdopen(fd, truncate ? "w" : "a");
    if (!fp) {
        ::close(fd);
        return -1;
    }
    ownsFp = true;
    struct stat st;
    // Counts what earlier runs left in the file towards the limit.
    if (fstat(fileno(fp), &st) == 0) size = st.st_size;
    return 0;
}

int PrinterToFile::open(const char* p) {
    if (lock) lock->lock();
    if (p) {
        path = p;
        name = p;
    }
    int rc = openPath("a");
    if (lock) lock->unlock();
    return rc;
}

void PrinterToFile::rotate() {
    string old = path + ".old";
    std::fclose(fp);
    fp = nullptr;
    ownsFp = false;
    std::rename(path.data(), old.data());
    // If the rename failed, this goes on appending to the same file.
    openPath("a");
}

int PrinterToFile::dprintfx(string* line) {
    if (!line) return 0;
    if (lock) lock->lock();
    int rc = -1;
    // With maxSize 100 and size 90, a line of 20 rotates first. An empty file does not rotate, so
    // a single line above the limit is still written.
    if (ownsFp && maxSize > 0 && size > 0 && size + line->length() > maxSize) rotate();
    else if (!fp && !path.empty()) openPath("a");  // an earlier reopen failed
    if (fp) {
        rc = std::fprintf(fp, "%s", line->data());
        if (flushEach) std::fflush(fp);
        if (rc > 0) size += rc;
    }
    if (lock) lock->unlock();
    // Deleted even when no file is open and rc is -1.
    delete line;
    return rc;
}

void PrinterToFile::flushPrint() {
    if (lock) lock->lock();
    if (fp && !flushEach) std::fflush(fp);
    if (lock) lock->unlock();
}

void PrinterToFile::flushEachLine(bool on) {
    if (lock) lock->lock();
    flushEach = on;
    if (on && fp) std::fflush(fp);
    if (lock) lock->unlock();
}

void PrinterToFile::disablePrint() {
    if (lock) lock->lock();
    if (fp) std::fflush(fp);
    if (lock) lock->unlock();
}
