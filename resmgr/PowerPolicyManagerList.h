#pragma once
// The configured timed power policies, in the order they were made; each
// slot holds one counted reference. Lock order: the list's lock, then a
// manager's.
#include "reservation/QvCrontabTime.h"
#include "thread/Semaphore.h"
#include "util/SimpleVector.h"
#include "util/String.h"

class PowerPolicyManager;

class PowerPolicyManagerList {
public:
    PowerPolicyManagerList() = default;
    ~PowerPolicyManagerList();
    PowerPolicyManagerList(const PowerPolicyManagerList&) = delete;
    PowerPolicyManagerList& operator=(const PowerPolicyManagerList&) = delete;

    int size(bool withLock);
    void readLock();
    void writeLock();
    void unLock();
    // No lock: the caller holds it.
    PowerPolicyManager* getMatchedPolicyManager(const string& policy);
    PowerPolicyManager* getMatchedPolicyManager(const QV_crontab_time* inply, int dur);
    // 0 when added (to a manager found or made), 1 when the matching manager
    // holds the node already. withLock: the caller holds the write lock.
    int addNode(const string& node, const string& policy, bool withLock, int isReconfig);
    // The first manager holding the node, or null (no reference taken).
    PowerPolicyManager* findMachinePMO(const string& node);
    void clearPowerPolicyManagerList();
    void printPolicyManagerList();

    Semaphore _policy_table_lock{1, 0, Semaphore::SEM_DEFAULT};
    SimpleVector<PowerPolicyManager*> _power_policies{0, 5};
};
