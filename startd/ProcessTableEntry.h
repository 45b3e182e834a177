#pragma once
// One process of the node as the process table read it: its ids, its name
// and owner, and, while a step's usage is being summed, its own usage and
// that of its terminated children.
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "job/Rusage.h"

// One process as read from its stat file.
struct _ProcInfo {
    int32_t pi_pid;
    int32_t pi_ppid;
    uint32_t pi_uid;  // not read: 0
    char pi_state;
    uint64_t pi_flags;
    int64_t utime;
    int64_t stime;
    int64_t cutime;
    int64_t cstime;
    uint64_t minflt;
    uint64_t cminflt;  // not read: 0
    uint64_t majflt;
    uint64_t cmajflt;  // not read: 0
    uint64_t nswap;
    uint64_t cnswap;  // not read: 0
    char pi_comm[16];
};

class ProcessTableEntry {
public:
    ProcessTableEntry() = default;
    ~ProcessTableEntry();
    ProcessTableEntry(const ProcessTableEntry&) = delete;
    ProcessTableEntry& operator=(const ProcessTableEntry&) = delete;
    ProcessTableEntry(ProcessTableEntry&& o) noexcept;
    ProcessTableEntry& operator=(ProcessTableEntry&& o) noexcept;

    // Every field 0, both names empty, the usage records freed.
    void clear();
    // pid and ppid from the record; 1.
    int GetStatus(_ProcInfo* p);
    // proc, uid, uname and label from the record.
    void GetProcName(_ProcInfo* p);
    void SetProcName(_ProcInfo* p);
    // The user name of a uid: a few fixed names, this daemon's user, then a
    // cache of the last ten looked up. Empty when the uid has no entry.
    static const char* idtouser(unsigned uid);
    // Forgets the cache and the daemon's remembered user (tests).
    static void resetUserCache();
    // The uids of the cache, newest first.
    static std::vector<unsigned> cachedUids();
    // The administrative user whose name idtouser answers without a lookup.
    static void adminUser(uid_t uid, const char* name);
    // Allocates ru and cru from the process record.
    void get_usage();
    int free_node();
    int64_t ckptUserTime() const { return 0; }

    int pid = 0;
    int ppid = 0;
    char label[64] = {};
    char uname[64] = {};
    int null = 0;
    int uid = 0;
    _ProcInfo* proc = nullptr;
    rusage64* ru = nullptr;
    rusage64* cru = nullptr;
};
