#pragma once
// What the starter table needs of the local machine: its write lock, the
// starter counts of its current run policy and run classes, its change marks,
// its time stamp, START, memory refresh and CPU assignment.
//
// The base keeps the figures itself, so the table runs before a machine is
// configured; a subclass over the configured machine forwards each call.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "config/QvRunclass.h"
#include "thread/Semaphore.h"
#include "util/String.h"

class CpuUsage;
class StartdStep;

class StarterSlots {
public:
    // Run class flag bits.
    enum { RunclassHasDeferred = 1, RunclassDrain = 2, RunclassDefunct = 4, RunclassDrainPartially = 8 };
    // SMT states and resource-set support kinds of the machine.
    enum { SMT_DISABLED = 0, SMT_ENABLED = 1, SMT_NOT_SUPPORT = 2, SMT_SMT2 = 3 };
    enum { RSET_MCM_AFFINITY = 0, RSET_CONS_CPUS = 1, RSET_USER_DEFINED = 2, RSET_NONE = 3 };

    // The run policy's own class record, in the base as on the machine.
    using Runclass = QvRunclass;

    explicit StarterSlots(const char* machine = "localhost");
    virtual ~StarterSlots();
    StarterSlots(const StarterSlots&) = delete;
    StarterSlots& operator=(const StarterSlots&) = delete;

    // The machine's write lock, traced as "lock for machine %s".
    virtual void writeLock(const char* who);
    virtual void unlock(const char* who);
    // The thread that holds the write lock, or none.
    bool heldByThisThread();

    // The current run policy's counts (the caller holds the lock).
    virtual int maxStarters() { return max_starters; }
    virtual int startersInUse() { return starters_in_use; }
    virtual void startersInUse(int n) { starters_in_use = n; }
    virtual int maxDstgStarters() { return max_dstg_starters; }
    virtual int dstgStartersInUse() { return dstg_starters_in_use; }
    // The configured prestarted starters.
    virtual int prestartedStarters() { return prestarted_starters; }
    virtual void dstgStartersInUse(int n) { dstg_starters_in_use = n; }
    // The run class of that name, or null.
    virtual Runclass* findRunclass(const string& name);
    // Appends a new class of that name to the run policy.
    virtual Runclass* appendRunclass(const string& name);
    virtual void removeRunclass(Runclass* c);
    // Marks an attribute changed for the next report.
    virtual void setChangebit(int spec);

    // Under the machine's write lock.
    virtual void timeStamp(int t);
    virtual int jobMatch(StartdStep* s) { return job_match ? job_match(s) : 1; }
    virtual void memoryRealVirtual() { ++memory_refreshes; }
    // One assignment per instance asked for; appended to out.
    virtual void assignCpuUsages(int count, std::vector<CpuUsage*>& out) {
        if (assign_cpu_usages) assign_cpu_usages(count, out);
    }
    virtual int smtOriginalState() { return smt_original; }
    virtual int smtState() { return smt_state; }
    virtual int rsetSupport() { return rset_support; }
    virtual int enforcesResources() { return enforce_resources; }

    // Figures of the base (and what tests look at).
    string machine_name;
    int max_starters = 0;
    int starters_in_use = 0;
    int max_dstg_starters = 0;
    int dstg_starters_in_use = 0;
    int prestarted_starters = 0;
    int time_stamp = 0;
    int memory_refreshes = 0;
    int smt_original = SMT_NOT_SUPPORT;
    int smt_state = SMT_NOT_SUPPORT;
    int rset_support = RSET_NONE;
    int enforce_resources = 0;
    std::function<int(StartdStep*)> job_match;
    std::function<void(int, std::vector<CpuUsage*>&)> assign_cpu_usages;
    // Every mark, in order.
    std::vector<int> changebits;
    std::vector<std::unique_ptr<Runclass>> runclasses;

private:
    Semaphore lock_{1, 0};
};
