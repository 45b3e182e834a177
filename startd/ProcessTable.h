#pragma once
// The startd's snapshot of the node's processes, read from /proc, and the
// sum of one step's usage over it: the starter, its terminated children,
// and every live process below the starter with its terminated children.
// The owner holds the table's lock around a walk, a collection and
// freeNodes; the table takes no other lock.
#include <memory>
#include <vector>

#include "job/Rusage.h"
#include "startd/ProcessTableEntry.h"
#include "thread/Semaphore.h"

class ProcessTable {
public:
    static constexpr int InitialSize = 1024;
    static constexpr int GrowBy = 99;
    static constexpr int StatFields = 38;

    ProcessTable();
    ~ProcessTable();
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    // Traced as "Lock for process table".
    void lock(const char* who);
    void lockRead(const char* who);
    void unlock(const char* who);

    int Initialize();
    // A new snapshot of every process: 1, or 0 when the table cannot walk or
    // /proc cannot be read.
    int walk_tree();
    // The /proc reader (under the system prefix): 1, or 0 on failure.
    int GetProcInfo();
    static void setFieldsFromStat(_ProcInfo& p, const char* text);
    // The fields of a stat text as the reader counts them.
    static int statFieldCount(const char* text);
    void freeNodes();
    void collect_job_usage(ProcessTableEntry* starter, Rusage* starter_usage, Rusage* children_usage);
    void scan_tree(int starter_pid, Rusage* usage);

    // The walked entries, from top to bottom.
    ProcessTableEntry* begin() { return top; }
    ProcessTableEntry* end() { return bottom; }
    int numProcs() const { return NumProcs; }
    int maxProcs() const { return MaxProcs; }
    int tableSize() const { return size; }
    int isInitialized() const { return initialized; }
    // Reads of /proc since the table was made.
    int readsDone() const { return reads_; }

private:
    Semaphore _lock{1, 0};
    int size = InitialSize;
    std::vector<ProcessTableEntry> Node;
    ProcessTableEntry* top = nullptr;
    ProcessTableEntry* bottom = nullptr;
    ProcessTableEntry* EndNode = nullptr;
    int NumProcs = 0;
    int MaxProcs = 0;
    std::unique_ptr<_ProcInfo[]> Proc;
    int initialized = 0;
    int reads_ = 0;
};
