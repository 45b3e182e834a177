#pragma once
// Output to a stdio stream: an open stream handed in (standard output, standard
// error) or a file opened by path. A file opened by path can be given a maximum
// size: a write that would take it past that size first moves it to
// "<path>.old" (replacing an older one) and starts a new file. Files are
// created with LogFileMode.
#include <cstdio>
#include <mutex>

#include "util/PrinterObj.h"
#include "util/String.h"

class PrinterToFile : public PrinterObj {
public:
    // The mode a file opened by path is created with (before the umask).
    static constexpr unsigned LogFileMode = 0640;

    // Writes to fp, which stays the caller's (it is not closed here).
    PrinterToFile(FILE* fp, const char* name, bool withLock = true);
    // Opens path with the fopen mode ("a" to append, "w" to truncate).
    PrinterToFile(const char* path, const char* mode, bool withLock = true);
    ~PrinterToFile() override;

    int open(const char* path) override;  // opens path for appending
    int dprintfx(string* line) override;
    int dcopy(const char*) override { return -1; }
    const char* getName() override { return name.data(); }
    FILE* get_fp() override { return fp; }
    // Every line is flushed as it is written unless flushEachLine(false):
    // then the stream's own buffering holds lines until flushPrint, the
    // printer's end or the process's exit.
    void flushPrint() override;
    void disablePrint() override;
    void flushEachLine(bool on);

    // 0 (or less): no limit. The daemons' logs take DefaultMaxSize unless
    // their configuration says otherwise.
    static constexpr long DefaultMaxSize = 64L * 1024 * 1024;
    void setMaxSize(long bytes) { maxSize = bytes; }
    long getMaxSize() const { return maxSize; }
    // The path of a file opened by path; empty for a stream handed in.
    const string& fileName() const { return path; }

private:
    int openPath(const char* mode);
    void rotate();

    string name;
    string path;
    FILE* fp = nullptr;
    bool ownsFp = false;
    std::mutex* lock = nullptr;  // owned; null when the printer has none
    long maxSize = 0;
    long size = 0;
    bool flushEach = true;
};
