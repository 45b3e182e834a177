#pragma once
// The schedd's working record of a step while it is queued, dispatched and
// finished: its machines in dispatch order with one completion record and one
// flag word each, the per-machine status queues and the outbound transactions
// of the step that machine queues hold. A data object only for the reference
// counting and the trees: it is never sent or stored.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "job/Rusage.h"

#include "job/Status.h"
#include "job/TaskVars.h"
#include "sdo/Context.h"
#include "util/UiList.h"

class OutboundTransAction;
class QvMachine;
class RkStep;
class ScheddJob;
class ScheddMachine;
class GetDceProcess;

enum ScheddStepFlags : int {
    DONT_TELL_NEGOTIATOR = 1,
    PURGING_TRANSACTIONS = 2,
    VERIFY_PENDING = 4,
    DONT_SEND_MAIL = 8,
    START_PENDING = 16,
    INITIALIZING = 32,
};

enum StepHierarchicalPendingStates : int {
    NONE_STATE = 1,
    HIERARCHICAL_STATE_IN = 2,
    HIERARCHICAL_STATE_PENDING = 4,
};

class ScheddStep : public Context {
public:
    explicit ScheddStep(RkStep* step);
    ~ScheddStep() override;

    const char* type_name() const override { return "ScheddStep"; }
    int encode(QvStream&) override { return 1; }
    int decode(QV_Specification, QvStream&) override { return 1; }
    Element* fetch(QV_Specification) override { return nullptr; }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    int insert(QV_Specification, Element*) override { return 1; }

    RkStep* step() const { return _step; }
    const string& ssid() const { return _ssid; }
    ScheddJob* scheddJob() const { return schedd_job; }
    // The record takes over the caller's job reference.
    void scheddJob(ScheddJob* j) { schedd_job = j; }

    int flags() const { return _flags; }
    void setFlags(int f) { _flags |= f; }
    void clearFlags(int f) { _flags &= ~f; }
    bool isInitializing() const { return (_flags & INITIALIZING) != 0; }
    void setInitializing() { _flags |= INITIALIZING; }
    void resetInitializing() { _flags &= ~INITIALIZING; }
    int hierarchicalPendingFlags() const { return hierarchical_pending_flags; }
    void hierarchicalPendingFlags(int f) { hierarchical_pending_flags = f; }
    // A completion that a hierarchical batch left for after its list: the
    // state alone cannot say so, the step is still running then.
    bool completionDeferred() const { return completion_deferred; }
    void completionDeferred(bool on) { completion_deferred = on; }

    void createMachineList();
    int machineCount() const { return static_cast<int>(machine_list.size()); }
    QvMachine* getQvMachine(int i) const;
    void setQvMachine(int i, QvMachine* m);
    // The first index of machine m, or -1.
    int indexOf(const QvMachine* m) const;
    Status* getCompletionRecord(int i) const;
    void setCompletionRecord(int i, Status* s);
    // As setCompletionRecord for a record the step made itself: the step
    // frees it.
    void adoptCompletionRecord(int i, Status* s);
    bool isVerifyPending(QvMachine* m) const;
    // The flag word of machine i (VERIFY_PENDING, START_PENDING).
    int machFlags(int i) const { return i >= 0 && i < machineCount() ? mach_flags[i] : 0; }
    void machFlags(int i, int f) {
        if (i >= 0 && i < machineCount()) mach_flags[i] = f;
    }

    // Where the last walk over the machines for one status stopped: the
    // next walk starts there, so reports in any steady order stay cheap.
    int walkHint() const { return walk_hint; }
    void walkHint(int i) { walk_hint = i; }

    int getRejectCount() const { return reject_count; }
    void incrementRejectCount() { ++reject_count; }
    void resetRejectCount() { reject_count = 0; }
    int getRejectMach() const { return reject_mach; }
    void setRejectMach(int i) { reject_mach = i; }
    int acctUpdateCount() const { return acct_update_count; }
    void incrAcctUpdateCount() { ++acct_update_count; }
    void resetAcctUpdateCount() { acct_update_count = 0; }
    int masterPort() const { return master_port; }
    void masterPort(int p) { master_port = p; }

    // The status queues: the machine's queue holds the step while its status
    // there is active or transitional. Results are the status's state.
    Status::state_code enqueueStep(ScheddMachine* m, Status* s, Status::state_code state);
    void dequeueStep(ScheddMachine* m, Status* s);
    Status::state_code requeueStep(ScheddMachine* m, Status* s, Status::state_code state);
    Status::state_code enqueueStep(int index, Status::state_code state);
    void dequeueStep(int index);
    Status::state_code requeueStep(int index, Status::state_code state);

    // A new dispatch usage of machine m, attached to its status and to the
    // step's usage record of m (a new record when insertMachine is true).
    void initDispatchUsage(QvMachine* m, Status* status, bool insertMachine);
    // Dispatch usages for every machine; idle statuses take the state the
    // step's state gives its machines.
    void initStatus();

    // A migration replaced fromHost by toHost: the step's status moves, the
    // slot of fromHost takes toHost and a new dispatch usage starts there.
    void replaceMigrationMachine(const string& fromHost, const string& toHost);

    // The outbound transactions of the step that machine queues hold.
    void enqueued(OutboundTransAction* t);
    void dequeued(OutboundTransAction* t);
    void purgeTransActions();
    int activeTransactionCount();

    // The machine of the step's primary task instance: for an interactive
    // job the first instance of id 0, else the first instance of the first
    // master task (null when that task has none). A reference for the
    // caller; null when nothing matches.
    QvMachine* getPrimaryMachine();

    void Lock(const char* caller);
    void ShareLock(const char* caller);
    void UnLock(const char* caller);

    // The credential proxy: proxy() gives a reference (null when none);
    // proxy(p) keeps one on p in place of the current one.
    GetDceProcess* proxy();
    void proxy(GetDceProcess* p);
    // Starts the proxy once; 1, or -1 when it could not start.
    int startProxy();

    // The usage of machines reported as failed, counted once the step ends.
    void addFailureRollupEntry(QvMachine* m, Status* status, Rusage* stepUsage, Rusage* starterUsage);
    int failureRollupCount();
    void scrubRollupUsages();
    void transferRollupUsages();
    Rusage& stepUsageTotal() { return step_usage_total; }
    Rusage& starterUsageTotal() { return starter_usage_total; }
    // Adds a startd's rollup usages to the totals under the total usage lock.
    void accumulateUsageTotals(const Rusage& stepUsage, const Rusage& starterUsage, const char* who);

    // The master task's values kept aside while a reparsed job command
    // file replaces the step's variables (null when none). The step owns
    // what it is given.
    TaskVars* taskVars() const { return task_vars.get(); }
    void taskVars(TaskVars* v) { task_vars.reset(v); }

    int get_stepRef(const char* label);
    int rel_stepRef(const char* label);
    // As strcmp of the step's id with key.
    int stepId_compare(const char* key) const;

private:
    // Where index i names a machine with a status of the step; null (and
    // the message) otherwise.
    bool machineAndStatus(int index, const char* op, const char* noMachine, const char* noStatus,
                          ScheddMachine*& m, Status*& s);
    // Files index i under the name of its machine, or takes it out.
    void fileMachine(int i);
    void unfileMachine(int i);

    RkStep* _step;
    string _ssid;
    ScheddJob* schedd_job = nullptr;
    int _flags = 0;
    int hierarchical_pending_flags = 0;
    bool completion_deferred = false;
    std::vector<QvMachine*> machine_list;
    // The indexes of machine_list by machine name, each in ascending order:
    // a status report finds its machine without walking the list.
    std::unordered_map<std::string, std::vector<int>> machine_index;
    std::vector<Status*> completion_record;
    std::vector<Status*> own_records;
    std::vector<int> mach_flags;
    UiList<OutboundTransAction> activeTransActions;
    std::mutex activeTrans_lock;
    int reject_count = 0;
    int reject_mach = -1;
    int acct_update_count = 0;
    int master_port = -1;
    int walk_hint = 0;

    // Credential proxy, failure rollup cache and usage totals.
    struct rollupEntry {
        QvMachine* machine;  // referenced
        Status::state_code cachedState;
        rusage64 starterUsage;
        rusage64 stepUsage;
    };
    GetDceProcess* _proxy = nullptr;
    std::unique_ptr<TaskVars> task_vars;
    std::vector<rollupEntry*> failureRollupCache;
    std::shared_mutex _failureRollupCacheLock;
    std::shared_mutex _usageLock;
    Rusage step_usage_total;
    Rusage starter_usage_total;
};
