#pragma once
// A history file of the schedd: kept open between writes, fetched whole by an
// administrator (init ... complete) and emptied when the fetch is
// acknowledged. The lock keeps appends out from init to complete.
#include <sys/types.h>

#include <mutex>

#include "sdo/Context.h"
#include "util/String.h"

class FileDesc;

class HistoryFile {
public:
    // mode: the configured permission of the file.
    explicit HistoryFile(const string& path, mode_t mode = 0660);
    virtual ~HistoryFile();
    HistoryFile(const HistoryFile&) = delete;
    HistoryFile& operator=(const HistoryFile&) = delete;

    virtual void open();
    virtual void close();
    virtual int append(Context* object) = 0;
    // Takes the lock and keeps it: -2 no file, -1 an empty one, 1 ready to
    // be read from its start.
    virtual int init();
    // Truncates the file when asked, closes it unless its accounting is on,
    // and releases the lock that init took.
    virtual void complete(int truncate);
    virtual int acctEnabled() = 0;

    const string& path() const { return history_file; }
    FileDesc* descriptor() const { return historyFd; }

protected:
    string history_file;
    mode_t file_mode;
    FileDesc* historyFd = nullptr;
    std::mutex lock;
};
