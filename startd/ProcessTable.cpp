/*
 * Builds a table of the node's processes and adds up the usage of a starter and everything below
 * it. walk_tree has GetProcInfo fill Proc, then sets up one Node entry per process, each pointing
 * back into Proc. collect_job_usage works on that snapshot: it charges the starter itself, then
 * scan_tree follows parent pids down from it. Usage structures are made per entry only when asked
 * for, and freeNodes or the next walk frees them.
 */
#include "startd/ProcessTable.h"

#include <unistd.h>

#include <new>

#include "startd/Startd.h"
#include "thread/LockTrace.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

namespace {

constexpr unsigned long long D_JITTER = 0x20000ULL;
constexpr unsigned long long D_WALK = 0x8000000000ULL;

}  // namespace

ProcessTable::ProcessTable() {
    Node.resize(static_cast<size_t>(size));
    initialized = Initialize();
}

ProcessTable::~ProcessTable() { freeNodes(); }

int ProcessTable::Initialize() {
    MaxProcs = InitialSize;
    // nothrow turns a failed allocation into a null pointer, so the constructor finishes with
    // initialized 0 and walk_tree returns 0 from then on. The trailing parentheses zero the
    // entries.
    Proc.reset(new (std::nothrow) _ProcInfo[static_cast<size_t>(MaxProcs)]());
    if (!Proc) {
        dprintfx(D_ALWAYS, "WALK_TREE: Unable to allocate %d entries for ProcInfo array\n", MaxProcs);
        return 0;
    }
    return 1;
}

void ProcessTable::lock(const char* who) {
    dprintfx(D_LOCK, "%s: Attempting to lock process table for write, value = %d\n", who, _lock.getValue());
    // The request is logged before the wait and the hold after it, so a thread stuck in p() shows
    // up as a request with no hold.
    loglock(&_lock, LOCK_REQUEST, LOCKLOG_WRITE, who, 0, "Lock for process table");
    _lock.p();
    dprintfx(D_LOCK, "%s: Got process table write lock, value = %d\n", who, _lock.getValue());
    loglock(&_lock, LOCK_HOLD, LOCKLOG_WRITE, who, 0, "Lock for process table");
}

void ProcessTable::lockRead(const char* who) {
    dprintfx(D_LOCK, "%s: Attempting to lock process table for read, value = %d\n", who, _lock.getValue());
    loglock(&_lock, LOCK_REQUEST, LOCKLOG_READ, who, 0, "Lock for process table");
    _lock.pr();
    dprintfx(D_LOCK, "%s: Got process table read lock, value = %d\n", who, _lock.getValue());
    loglock(&_lock, LOCK_HOLD, LOCKLOG_READ, who, 0, "Lock for process table");
}

void ProcessTable::unlock(const char* who) {
    dprintfx(D_LOCK, "%s: Releasing lock on process table, value = %d\n", who, _lock.getValue());
    // Logged while the lock is still held, so the release cannot appear after the next holder's
    // entry.
    loglock(&_lock, LOCK_RELEASE, LOCKLOG_RELEASE, who, 0, "Lock for process table");
    _lock.v();
}

int ProcessTable::walk_tree() {
    static const char* fn = "int ProcessTable::walk_tree()";
    dprintfx(D_JITTER, "OS_JITTER: Enter %s\n", fn);
    dprintfx(D_WALK, "WALK_TREE: (uid, euid) before open kernel files: (%d, %d)\n", static_cast<int>(getuid()),
             static_cast<int>(geteuid()));
    // A failed read returns before Node is touched, so top and bottom still mark the entries of
    // the previous walk.
    if (!initialized || !GetProcInfo()) return 0;
    for (int i = 0; i < size; ++i) Node[static_cast<size_t>(i)].clear();
    // Keeps the table while NumProcs is below size and at least half of it. With size 1024, 600
    // processes keep it, 300 shrink it to 301 and 1024 grow it to 1025. One entry therefore stays
    // spare.
    if (!(NumProcs < size && 2 * NumProcs >= size)) {
        size = NumProcs + 1;
        std::vector<ProcessTableEntry> fresh(static_cast<size_t>(size));
        // The old entries end up in fresh and are destroyed with it at the end of this block,
        // along with their usage. top and bottom point into the old storage until they are set
        // again below.
        Node.swap(fresh);
    }
    dprintfx(D_WALK, "NumProcs = %d,  MAX_PROCS = %d, size = %d\n", NumProcs, InitialSize, size);
    ProcessTableEntry* e = Node.data();
    for (int i = 0; i < NumProcs; ++i, ++e) {
        // GetProcName also stores the address of the Proc element, which get_usage needs later, so
        // Proc has to stay in place as long as these entries are used.
        e->GetStatus(&Proc[static_cast<size_t>(i)]);
        e->GetProcName(&Proc[static_cast<size_t>(i)]);
    }
    top = Node.data();
    // One past the last filled entry, not the end of Node; the entries beyond it were cleared and
    // hold no process.
    bottom = EndNode = e;
    dprintfx(D_WALK, "WALK_TREE: (uid, euid) after open kernel files: (%d, %d)\n", static_cast<int>(getuid()),
             static_cast<int>(geteuid()));
    dprintfx(D_JITTER, "OS_JITTER: Leave %s\n", fn);
    return 1;
}

void ProcessTable::freeNodes() {
    // Before the first walk top is null and the loop does nothing. The entries stay in place and
    // only their usage is freed, so get_usage can build it again.
    for (ProcessTableEntry* e = top; e != nullptr && e < bottom; ++e) e->free_node();
}

void ProcessTable::collect_job_usage(ProcessTableEntry* starter, Rusage* starter_usage, Rusage* children_usage) {
    if (starter == nullptr || starter_usage == nullptr || children_usage == nullptr) return;
    // Builds fresh ru and cru from the snapshot. Either may be null when memory runs out, hence
    // the tests on each of them below.
    starter->get_usage();
    rusage64* ru = starter->ru;
    rusage64* cru = starter->cru;
    dprintfx(D_WALK,
             "STARTD: starter usage before scaling: PID %d, NAME %s\n proc stime = %d.%06d, utime = %d.%06d\n term "
             "chldrn stime = %d.%06d, utime = %d.%06d\n",
             starter->pid, starter->label, ru ? static_cast<int>(ru->ru_stime.tv_sec) : 0,
             ru ? static_cast<int>(ru->ru_stime.tv_usec) : 0, ru ? static_cast<int>(ru->ru_utime.tv_sec) : 0,
             ru ? static_cast<int>(ru->ru_utime.tv_usec) : 0, cru ? static_cast<int>(cru->ru_stime.tv_sec) : 0,
             cru ? static_cast<int>(cru->ru_stime.tv_usec) : 0, cru ? static_cast<int>(cru->ru_utime.tv_sec) : 0,
             cru ? static_cast<int>(cru->ru_utime.tv_usec) : 0);
    // Scales the values in place. A second collection does not scale them twice, because get_usage
    // replaces both structures first.
    Startd::cpuscaleRusage(ru);
    Startd::cpuscaleRusage(cru);
    // A result of -4 is only logged; the collection goes on with the terminated children and the
    // live processes.
    if (ru != nullptr && update_rusage(&starter_usage->usage(), ru) == -4) {
        dprintfx(D_ALWAYS, "STARTD: Invalid starter rusage data found in process tree\n");
        dprintfx(D_ALWAYS, "STARTD: %s%d %s%x\n  %s%d.%06d\n  %s%d.%06d\n", " pid - ", starter->pid, " ru ptr -  ",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(ru)), " ru_utime = ",
                 static_cast<int>(ru->ru_utime.tv_sec), static_cast<int>(ru->ru_utime.tv_usec), " ru_stime = ",
                 static_cast<int>(ru->ru_stime.tv_sec), static_cast<int>(ru->ru_stime.tv_usec));
    }
    // The starter's terminated children go into children_usage, the same total that scan_tree adds
    // the live descendants to.
    if (cru != nullptr && update_rusage(&children_usage->usage(), cru) == -4) {
        dprintfx(D_ALWAYS, "ALWAYS: Invalid starter child rusage data found in process tree\n");
        dprintfx(D_ALWAYS, "ALWAYS: %s%d %s%x\n  %s%d.%06d\n  %s%d.%06d\n", " pid - ", starter->pid, " cru ptr -  ",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(cru)), " cru_utime = ",
                 static_cast<int>(cru->ru_utime.tv_sec), static_cast<int>(cru->ru_utime.tv_usec), " cru_stime = ",
                 static_cast<int>(cru->ru_stime.tv_sec), static_cast<int>(cru->ru_stime.tv_usec));
    }
    scan_tree(starter->pid, children_usage);
}

// Walks the tree breadth first, with pid_table as both the queue and the list of pids found. For
// starter 100, a child 200 and its child 300, the table grows to 100, 200, 300 and the loop ends
// when slot reaches filled. All entries are searched for each pid, so their order does not matter.
// The starter's own usage is not added here; collect_job_usage has done that.
void ProcessTable::scan_tree(int starter_pid, Rusage* usage) {
    // One slot more than there are processes, so the write at index filled stays inside the table:
    // filled is at most NumProcs at that point.
    const size_t slots = static_cast<size_t>(NumProcs) + 1;
    std::vector<int> pid_table(slots, 0);
    pid_table[0] = starter_pid;
    int filled = 1;
    dprintfx(D_WALK, "scan_tree() : starter_pid = %d\n", starter_pid);
    dprintfx(D_WALK, "scan_tree() : sizeof(pid_table) = %d\n", NumProcs + 1);
    dprintfx(D_WALK, "scan_tree() : Node    = %u\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(Node.data())));
    dprintfx(D_WALK, "scan_tree() : EndNode = %u\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(EndNode)));
    ProcessTableEntry* first = Node.data();
    for (size_t slot = 0; slot < static_cast<size_t>(filled); ++slot) {
        const int p = pid_table[slot];
        // Pid 0 ends the walk, as otherwise every process whose parent is 0 would be counted as
        // part of the step.
        if (p == 0) break;
        for (ProcessTableEntry* e = first; e < EndNode; ++e) {
            if (e->ppid != p) continue;
            pid_table[static_cast<size_t>(filled)] = e->pid;
            ++filled;
            // The starter is expected to be one of the NumProcs processes. With 3 processes, a
            // starter and two descendants fill 3 slots; a fourth pid means the data does not form
            // a tree, such as a pid seen twice. What was added to usage before that stays there.
            if (filled > NumProcs) {
                dprintfx(D_ALWAYS, "scan_tree() : Fatal error ... number of processes greater than %d ...\n",
                         NumProcs);
                return;
            }
            e->get_usage();
            rusage64* ru = e->ru;
            rusage64* cru = e->cru;
            dprintfx(D_WALK,
                     "STARTD: active starter child usage before scaling for PID %d, PPID %d, NAME %s\n proc stime = "
                     "%d.%06d, utime = %d.%06d\n term chldrn stime = %d.%06d, utime = %d.%06d\n",
                     e->pid, e->ppid, e->label, ru ? static_cast<int>(ru->ru_stime.tv_sec) : 0,
                     ru ? static_cast<int>(ru->ru_stime.tv_usec) : 0, ru ? static_cast<int>(ru->ru_utime.tv_sec) : 0,
                     ru ? static_cast<int>(ru->ru_utime.tv_usec) : 0, cru ? static_cast<int>(cru->ru_stime.tv_sec) : 0,
                     cru ? static_cast<int>(cru->ru_stime.tv_usec) : 0,
                     cru ? static_cast<int>(cru->ru_utime.tv_sec) : 0,
                     cru ? static_cast<int>(cru->ru_utime.tv_usec) : 0);
            Startd::cpuscaleRusage(ru);
            Startd::cpuscaleRusage(cru);
            // Unlike in collect_job_usage, a process's own usage and that of its terminated
            // children go into the same total.
            if (ru != nullptr && update_rusage(&usage->usage(), ru) == -4)
                dprintfx(D_ALWAYS, "STARTD: Invalid rusage data found in process tree\n");
            if (cru != nullptr && update_rusage(&usage->usage(), cru) == -4)
                dprintfx(D_ALWAYS, "STARTD: Invalid child rusage data found in process tree\n");
        }
    }
    dprintfx(D_WALK, "scan_tree() : Content of pid_table[] :\n");
    for (int i = 0; i < filled; ++i) dprintfx(D_WALK, "  %d\n", pid_table[static_cast<size_t>(i)]);
}
