#pragma once
// The snapshot of the node's processes that usage collection walks. The walk
// itself comes with the usage collection: here it finds nothing.
#include "thread/Semaphore.h"

class ProcessTable {
public:
    ProcessTable() = default;
    ProcessTable(const ProcessTable&) = delete;
    ProcessTable& operator=(const ProcessTable&) = delete;

    // Traced as "Lock for process table".
    void lock(const char* who);
    void lockRead(const char* who);
    void unlock(const char* who);
    // Nonzero when the walk succeeded.
    int walk_tree() { return 1; }
    void freeNodes() {}

private:
    Semaphore lock_{1, 0};
};
