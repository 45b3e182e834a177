#pragma once
// What the master's file system monitor takes from the configuration: how
// often it looks, the three ranges for free bytes and for free inodes, and
// the directories it watches. The reading fills one per pass into the local
// cluster (QvCluster::fsMonitor).
//
//   FS_INTERVAL           minutes between checks (5; a suffix m/min or h/hr
//                         allowed; below 1: no monitoring)
//   FS_NOTIFY, FS_SUSPEND, FS_TERMINATE
//                         "lower, upper" free bytes with byte suffixes
//                         (ScaledNumber::parse: 500MB, 1.5 GiB)
//   INODE_NOTIFY, INODE_SUSPEND, INODE_TERMINATE
//                         "lower, upper" free inodes (suffixes K, M, G)
//
// A bound of -1 (every range's default) is never crossed: free space is
// never below -1, so such a range never fires. A malformed value is
// reported and its default applies.
//
// The directories come from the daemons' own keywords: LOG, SAVELOGS (the
// saved-log directory; saving logs is on when it is set), SPOOL,
// EXECUTE_DIR, HISTORY and RESERVATION_HISTORY (files, whose directories are
// watched), and ACCT says whether the two histories are kept.
#include <cstdint>

#include "util/String.h"

class ConfigTree;
class ConfigDiagnostics;

struct FsMonitorSettings {
    static constexpr int DefaultInterval = 5;

    struct Range {
        int64_t lower = -1;
        int64_t upper = -1;
    };

    int interval = DefaultInterval;
    Range size_notify, size_suspend, size_terminate;
    Range inode_notify, inode_suspend, inode_terminate;
    string log_dir, savelogs_dir, spool_dir, execute_dir, history_file, reservation_history_file;
    // ACCT holds A_ON (the job history is kept) or A_RES (the reservation
    // history is kept).
    bool accounting = false, reservation_accounting = false;

    // The keywords of a pass, with their reports in diag.
    static FsMonitorSettings read(const ConfigTree& t, ConfigDiagnostics& diag);
    // The interval text in minutes (suffixes m, min, h, hr; any case).
    static bool parseInterval(const char* text, int& minutes);
    // "lower, upper" (bytes: byte suffixes, else count suffixes).
    static bool parseRange(const char* text, bool bytes, Range& out);
};
