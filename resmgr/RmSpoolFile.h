#pragma once
// The frame of the resource manager's spool files ("keys" of the job key
// sets, "scheduler_registrations"): one XDR record, the version 238 and then
// an object list in its untagged form, rewritten in place from the first
// byte and never truncated (a shorter record leaves older bytes behind it,
// which no load reads).
//
// The file is open only between open() and close(), and locked for writing
// (fcntl, whole file) all that time; another process that holds the lock
// makes open() give up after LockAttempts tries a second apart. Closing any
// descriptor of the file gives up this process's lock, so the frame keeps
// exactly one descriptor and the stream borrows it.
//
// Nothing is opened or created until setDirectory() has named the spool
// directory. The file is opened without following a symbolic link, only a
// regular file is accepted, and a new one is created exclusively with mode
// 0660.
//
// No thread or lock of its own: the owning manager's callers serialise it.
#include <functional>
#include <string>

#include "util/String.h"

class Context;
class FileDesc;
class QvStream;

class RmSpoolFile {
public:
    // The texts that name the owning manager in the frame's messages.
    struct Texts {
        const char* manager;    // "JobKeySetManager": the LOCK lines' prefix
        const char* saveName;   // "JobKeySetManager::doSaveJobKeySets()"
        const char* loadName;   // "JobKeySetManager::doLoadJobKeySets()"
        const char* saving;     // "Saving Job Key Sets.\n"
        const char* loading;    // "Loading Job Key Sets.\n"
    };
    enum OpenResult { NotOpen = 0, Opened = 1, Created = 2 };

    static constexpr int Version = 238;
    static constexpr int LockAttempts = 5;
    static constexpr int LockRetryMs = 1000;
    static constexpr int FileMode = 0660;

    RmSpoolFile(const Texts& texts, const char* filename);
    // An open file is closed without unlocking (closing gives the lock up).
    ~RmSpoolFile();
    RmSpoolFile(const RmSpoolFile&) = delete;
    RmSpoolFile& operator=(const RmSpoolFile&) = delete;

    // The spool directory; the file may be opened from now on.
    void setDirectory(const string& dir);
    const string& directory() const { return _spool_directory; }
    bool directorySet() const { return _directory_set; }
    const string& filename() const { return _filename; }
    string path() const;

    // Opens and locks the file (nothing when it is open already): Created
    // when this call made it (the caller initialises it), Opened, or NotOpen
    // with the failure logged.
    OpenResult open();
    // Unlocks and closes an open file.
    void close();
    bool isOpen() const { return _stream != nullptr; }
    QvStream* stream() const { return _stream; }

    // Writes the version and the list from the file's first byte, ends the
    // record and syncs the file, also after a failure: 1 when both went.
    int save(Context& list);
    // Reads the version (not compared) and the list into `list` from the
    // file's first byte: 1 when both were read whole.
    int load(Context& list);

    // Every byte of the open file (the record and whatever an older, longer
    // one left behind it): 1 when it was read whole.
    int contents(std::string& out);

    // The pause after a failed lock attempt (tests shorten it); the argument
    // is LockRetryMs.
    void setRetryPause(std::function<void(int ms)> pause) { _pause = std::move(pause); }

private:
    // Seeks to the first byte and gives the stream a fresh record layer
    // there, in the given direction.
    void rewind(int encode);
    void dropStream();

    Texts _texts;
    string _spool_directory{"/tmp/spool"};
    bool _directory_set = false;
    string _filename;
    QvStream* _stream = nullptr;
    FileDesc* _fd = nullptr;
    std::function<void(int)> _pause;
};
