#pragma once
// The schedd's step: the framework step plus what only the job queue daemon
// keeps about it (the orders waiting on it, its spool-move and barrier
// counters, the holder of its write lock while its job is routed).
#include "config/QvMCluster.h"
#include "fwork/RouteDaemon.h"
#include "job/Status.h"
#include "job/Step.h"
#include "schedd/RkClusterAttribute.h"
#include "sdo/AttributedSetX.h"

class FairShareHashtable;
class MigrateTimer;
class PendingStateTimer;
class ScheddStep;

class RkStep : public Step {
public:
    typedef AttributedSetX<QvMCluster, RkClusterAttribute> ClusterSet;
    typedef ClusterSet::cursor_t ClusterCursor;

    // Command 25 to the central manager, and the job query command.
    static constexpr RouteFlag_t CmAllJobsRoute = 0x23000019;
    static constexpr RouteFlag_t JobQueryRoute = 0x2100001f;
    static constexpr RouteFlag_t SpoolRoute = 0x26000000;

    RkStep() = default;
    ~RkStep() override;

    // Step's attributes, then what the stream's route word adds.
    int encode(QvStream& s) override;
    // From the central manager only the dispatch data is taken.
    int decode(QV_Specification spec, QvStream& s) override;

    // The clusters a scale-across step is spread over (owned; null when none).
    ClusterSet* stepClusters() const { return step_clusters; }
    ClusterSet& makeStepClusters();
    QvMCluster* firstStepCluster(ClusterCursor& c);
    QvMCluster* nextStepCluster(ClusterCursor& c);
    RkClusterAttribute* clusterAttribute(ClusterCursor& c);
    // The cluster entry of that name, the cursor left on it; null when none.
    QvMCluster* stepCluster(const string& name, ClusterCursor& c);
    // Settles the clusters read back from the spool.
    virtual void prepareStepClusters() {}

    // Installed as the framework's step creator, so every step the schedd
    // receives or reads is one of these.
    static Context* createRkStep() { return new RkStep(); }
    static void installCreator();

    // The state a machine of the step starts from, after the step's state;
    // STATE_IDLE for the states that name no machine state.
    Status::state_code establishMachineState() const;

    // Sets the step's oldest protocol version (Step::oldestQVVersion, also
    // what a start order routes) from its machines: -1 while any machine's
    // version is unknown.
    void updateOldestQVVersion();

    // Class checks for the steps of scale-across jobs: 1 valid, 0 not (with
    // the reason in message).
    int validClass(string& message);
    int validWallClockLimit(string& message);
    // Adds the class default resources; nothing without a class stanza.
    void applyClassDefaultResources();
    // A limit in seconds as text; -1 is "unlimited".
    static string& formatTimeLimit(string& out, int64_t seconds);

    // The names of the step's machines: one list, or one per step cluster of
    // a scale-across step.
    void getStartdNodes(Vector<Vector<string>>& lists);
    // A new table of the step's usage charged to its owner and group; null
    // when the step has no owner.
    FairShareHashtable* getFairShareData(const char* label, int flag);

    // Queues a step-updated event for the registered outside schedulers.
    void updateScheduler();
    // Points each machine's status at that machine's latest dispatch usage.
    void resetDispatchUsages();

    // The step's own dispatch data goes with the framework's.
    virtual void removeDispatchData();
    // The period of the pending-state timer for the step's state, seconds.
    int pendingStatePeriod(int hierarchicalStatusTimeout);
    void enablePendingStateTimer();
    void disablePendingStateTimer();
    PendingStateTimer* pendingStateTimer() const { return pending_state_timer; }
    // Tests give the step a timer of their own before enabling it.
    void pendingStateTimer(PendingStateTimer* t) { pending_state_timer = t; }
    virtual void cancelSATimer() {}
    // The migration timer: made once at 60 s, cancelling only stops it.
    void startMigrateTimer(ScheddStep* ss);
    void cancelMigrateTimer();
    // Stops and deletes it, letting its record go.
    void destroyMigrateTimer();
    MigrateTimer* migrateTimer() const { return migrate_timer; }
    // Tests give the step a timer of their own.
    void migrateTimer(MigrateTimer* t) { migrate_timer = t; }

    void incrementMoveSpoolMachineCount();
    void decrementMoveSpoolMachineCount();
    void setMoveSpoolMachineCount(int n) { movespool_machine_count = n; }
    bool isMoveSpoolMachineCountZero() const { return movespool_machine_count == 0; }
    int moveSpoolMachineCount() const { return movespool_machine_count; }

    bool flushPending() const { return flush_pending; }
    void flushPending(bool b) { flush_pending = b; }
    bool removePending() const { return remove_pending; }
    void removePending(bool b) { remove_pending = b; }
    bool rejectPending() const { return reject_pending; }
    void rejectPending(bool b) { reject_pending = b; }
    bool completePending() const { return complete_pending; }
    void completePending(bool b) { complete_pending = b; }
    bool vacatePending() const { return vacate_pending; }
    void vacatePending(bool b) { vacate_pending = b; }
    state_code completeState() const { return complete_state; }
    void completeState(state_code s) { complete_state = s; }
    void setHoldAndVacateFlag(bool b) { hold_and_vacate = b; }
    bool getHoldAndVacateFlag() const { return hold_and_vacate; }
    void set_vipReleased(bool b) { vipReleased = b; }
    bool get_vipReleased() const { return vipReleased; }

    int barrierCount() const { return barrier_count; }
    void barrierCount(int n) { barrier_count = n; }
    string& energyErrMsg() { return _energy_err_msg; }

    // Migration (RkStepMigration.cpp). Every operation runs under the step
    // record's lock.
    // Orders each arrival startd and tells every machine the step migrates.
    virtual void startMigration(ScheddStep* ss);
    // After a restart: asks the arrival startds or the master how far the
    // migration got.
    virtual void verifyMigrateStatus(ScheddStep* ss);
    // An abort order to machine's startd or master.
    virtual void sendMigrateAbort(QvMachine* m, QV_RouteDaemon kind);
    // The abort answers still outstanding.
    virtual int abortMigration();
    virtual void handleZdcrMigrateComplete(ScheddStep* ss);
    virtual void handleMigrateResume(ScheddStep* ss);
    virtual void sendMigrateResume();
    // 1 while the migration still runs, else 0 (it was ended).
    virtual int handleMigrateTerminate(ScheddStep* ss);
    virtual void handleMigrateStartOrderFailure(ScheddStep* ss, const string& machine, unsigned kind);
    virtual void handleMigrateAbortOrderFailure(ScheddStep* ss, const string& machine, unsigned kind);
    virtual void sendMigrateEnd(QV_RouteDaemon kind);
    virtual void sendMigrateCompleteJobCmd();
    virtual void removeMigrateData();
    // The migrate helper's order to the master of the launcher host.
    virtual void sendMigrateStartToMaster(ScheddStep* ss);
    // A step read back in a migration state at start-up: the migration is
    // verified, aborted or ended by how far it had got.
    virtual void recoverMigration(ScheddStep* ss);
    virtual void markClusterStates(Step::state_code) {}
    virtual void removeAllStepClusters() {}

    // The job start order routes the job with the step's write lock already
    // held by this thread: routing must then take no lock.
    void disableContextLocking();
    void enableContextLocking();
    int writeLockHolder() override;
    // A job's step list asks each step; the running transaction decides
    // (the history file and the job start order route one step only).
    int enableRoute() override { return Context::transactionEnablesRoute(this); }

private:
    int encodeClusterLists(QvStream& s);
    // The decode proper, without the central manager's filter.
    int decodeAttribute(QV_Specification spec, QvStream& s);

    ClusterSet* step_clusters = nullptr;
    PendingStateTimer* pending_state_timer = nullptr;
    MigrateTimer* migrate_timer = nullptr;
    int barrier_count = -1;
    string _energy_err_msg;
    int movespool_machine_count = 0;
    bool flush_pending = false;
    bool remove_pending = false;
    bool reject_pending = false;
    bool complete_pending = false;
    state_code complete_state = STATE_COMPLETED;
    bool vacate_pending = false;
    bool hold_and_vacate = false;
    bool vipReleased = true;
    // The framework thread id of that thread; -1 when none.
    int write_lock_holder = -1;
};
