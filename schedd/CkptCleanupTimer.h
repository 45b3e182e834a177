#pragma once
// Runs the installation's checkpoint clean-up program over the list of
// checkpoint files the schedd has recorded. The list is moved aside under the
// clean-up lock, so new entries start a fresh list while the program runs;
// what the program leaves in the moved copy goes back to the list after them.
//
// The daemon stays root: the file work is done with O_NOFOLLOW and owner
// checks, and only the program runs as the administrative user, in a child.
#include <mutex>

#include "thread/IntervalTimer.h"
#include "util/String.h"

class CkptCleanupTimer : public IntervalTimer {
public:
    CkptCleanupTimer(std::mutex& cleanupLock) : ckpt_cleanup_lock(cleanupLock) {}
    ~CkptCleanupTimer() override;

    // What the configuration gives: the program text, the spool, the
    // interval in seconds and the administrative user's ids (-1 unknown).
    void configure(const string& programText, const string& spoolDir, int intervalSeconds, int adminUid, int adminGid);

    void IntervalAction() override;
    // Appends what copy holds to list; false when nothing could be copied.
    bool copyList(const string& list, const string& copy);

private:
    // Whether fd is a regular file of root's or the administrative user's.
    bool ownedFile(int fd);

    std::mutex& ckpt_cleanup_lock;
    string program_text;
    string spool_dir;
    int interval_seconds = 0;
    int admin_uid = -1;
    int admin_gid = -1;
};
