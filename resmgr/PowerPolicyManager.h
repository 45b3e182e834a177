#pragma once
// One timed power policy: its text, its parsed crontab record and window
// length, its recurring start times, and the nodes that follow it. Nodes
// whose texts parse to the same record and length share one manager.
// Counted: the list, every queue entry and every policy thread hold one.
#include <ctime>

#include "reservation/QvCrontabTime.h"
#include "reservation/RecurringSchedule.h"
#include "thread/Semaphore.h"
#include "util/RefCount.h"
#include "util/SimpleVector.h"
#include "util/String.h"

enum PowerPolicyFlag { POWER_BY_RECONFIG = 1, POWER_CRT_TIMER = 2 };

class PowerPolicyManager : public RefCount {
public:
    explicit PowerPolicyManager(const string& policy);
    ~PowerPolicyManager() override;
    PowerPolicyManager(const PowerPolicyManager&) = delete;
    PowerPolicyManager& operator=(const PowerPolicyManager&) = delete;

    // The parser's result (0: the text parsed); the schedule starts now.
    int initialize();
    // The record and length describe this policy (every value of every
    // field compared).
    bool matches(const QV_crontab_time* ply, int dur);
    bool matches(const string& policy);
    bool nodeInList(const string& node);  // takes the read lock
    int nodeIdxInList(const string& node);  // caller holds the lock
    int addNode(const string& node);        // caller holds the write lock
    int removeNode(const string& node);     // caller holds the write lock
    void readLock();
    void writeLock();
    void unLock();
    int printCrontabTime();
    void printPowerPolicyManager();
    time_t getFirst() const { return power_recurring.getFirst(); }

    time_t getPowerManagementStartTime() const { return power_management_start_time; }
    void setPowerManagementStartTime(time_t t) { power_management_start_time = t; }
    int getPowerManagementDuration() const { return power_management_duration; }
    void setPowerManagementDuration(int d) { power_management_duration = d; }
    int getPowerFlag() const { return power_flag; }
    void setPowerFlag(int f) { power_flag = f; }
    bool isAddByReconfig() const { return (power_flag & POWER_BY_RECONFIG) != 0; }
    bool hasTimer() const { return (power_flag & POWER_CRT_TIMER) != 0; }
    const string& getPolicy() const { return power_policy; }
    const QV_crontab_time* getCronTab() const { return power_mgmt_crontab_time; }
    RecurringSchedule& getRecurringSchedule() { return power_recurring; }
    SimpleVector<string>& nodeList() { return node_list; }

    Semaphore _lock{1, 0, Semaphore::SEM_DEFAULT};
    QV_crontab_time* power_mgmt_crontab_time = nullptr;
    string power_policy;
    time_t power_management_start_time = 0;
    int power_management_duration = 0;
    int power_flag = 0;
    RecurringSchedule power_recurring;
    SimpleVector<string> node_list{0, 5};
};
