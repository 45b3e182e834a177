#pragma once
// The locks the process holds now, for a dump on request. Every traced lock
// step (loglock: the WRITE_LOCK/READ_LOCK/RELEASE_LOCK idiom, the
// configuration lock and the daemons' own traced tables) reports its holds
// here, whatever the debug flags; untraced Semaphore calls are not seen.
// The dumper is on from the start; setEnabled(false) turns it off (and
// forgets what it held), after which lockDumper() is null.
//
// Whoever dumps holds the dumper's own lock around the use of lockDumper():
//
//   QvLockDumper::lockLockDumper();
//   if (QvLockDumper* d = QvLockDumper::lockDumper()) rc = d->dumpToFile();
//   QvLockDumper::unlockLockDumper();
#include <string>
#include <thread>
#include <vector>

#include "util/String.h"

class QvLockDumper {
public:
    struct Hold {
        unsigned lock_id = 0;
        std::string name;
        bool exclusive = false;
        int thread_id = -1;  // the framework thread's number; -1 for a thread it did not start
        std::string thread_name;
        std::string function;  // where the hold was taken
        int line = 0;
        std::thread::id holder;
    };

    // The process's dumper, null when disabled.
    static QvLockDumper* lockDumper();
    static void setEnabled(bool on);
    static void lockLockDumper();
    static void unlockLockDumper();

    // A hold taken (exclusive: for writing) and one given up by the calling
    // thread; a release of a hold another thread took (a barrier, a timer's
    // lock) gives up the oldest hold of that lock.
    void held(unsigned lock_id, const char* name, bool exclusive, const char* function, int line);
    void released(unsigned lock_id);

    // The holds now, oldest first.
    std::vector<Hold> holds();
    // The holds as text: a heading line, then one line per hold.
    std::string report();
    // Appends report() to "<log file>.locks" beside the default printer's
    // log file: 0 done, -1 no log file to write beside, -2 the write failed.
    int dumpToFile();
    // The same into path.
    int dumpToFile(const string& path);
    // The dump file's name for a log file.
    static string dumpFileName(const string& log_file);

private:
    QvLockDumper() = default;
};
