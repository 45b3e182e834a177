#pragma once
// Fills a step's local partial network tables: for each task instance of
// this machine, each endpoint and each instance of a network usage, one
// allocation on the adapter the network type selects, written into that
// instance's table. The caller holds the machine's managed-resource lock
// for writing, which serialises every change of windows; this manager's
// own lock is not taken by either operation.
#include <vector>

#include "thread/Semaphore.h"

class QvNetworkUsage;
class QvSwitchTable;
class StartdMachine;
class StartdStep;

class StartdNetworkManager {
public:
    StartdNetworkManager() = default;
    ~StartdNetworkManager() = default;
    StartdNetworkManager(const StartdNetworkManager&) = delete;
    StartdNetworkManager& operator=(const StartdNetworkManager&) = delete;

    void networkManagerLock(char* caller);
    void networkManagerUnlock(char* caller);
    void networkManagerLockRead(char* caller);

    // True when every table got at least one entry (or there is none);
    // false when an adapter could not allocate, when the default network
    // has no adapter named after the machine, or when a table stayed empty.
    // Windows taken before a failure stay taken: the caller rejects the step.
    bool buildLocalPartialNetworkTables(StartdStep* step, QvNetworkUsage* usage, std::vector<QvSwitchTable*>& tables);
    // Every adapter of the local machine forgets its preempted marks.
    void clearPreemptedResources();

    // The machine the tables are filled from (tests give their own).
    StartdMachine* machine = nullptr;

private:
    Semaphore _network_manager_lock{1, 0};
};
