#pragma once
// Migration progress of a step (command 239). The daemons' subclasses act on
// each event; processData hands an update to the operation its event names.
#include "sdo/AttributeTable.h"
#include "sdo/Context.h"
#include "util/Vector.h"

class Step;

class MigrateUpdateData : public Context {
public:
    enum event_code : int {
        MIGRATE_READY = 0,
        MIGRATE_PAUSED = 1,
        MIGRATE_END = 2,
        MIGRATE_MESSAGE = 3,
        MIGRATE_VERIFY = 4,
    };
    enum update_origin : int {
        UPDATE_FROM_CM = 0,
        UPDATE_FROM_STARTD = 1,
        UPDATE_FROM_SCHEDD = 2,
        UPDATE_FROM_MASTER = 3,
    };
    enum migrate_ret_code : int { MIGRATE_OK = 0, MIGRATE_FAILED = 1, MIGRATE_FAILED_VACATE_JOB = 2 };

    MigrateUpdateData();
    ~MigrateUpdateData() override;

    QV_Type sub_type() const override { return QV_MigrateUpdateType; }
    const char* type_name() const override { return "MigrateUpdateData"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // Dispatches by event and returns the operation's result; a null step or
    // an event out of range is logged and does nothing (-1). The caller holds
    // the step's lock; abortMigration takes locks of its own, so it is never
    // called from here.
    int processData(Step* step);

    // The defaults do nothing and answer 0.
    virtual void abortMigration() {}
    virtual int processMigrateEnd(Step*) { return 0; }
    virtual int processMigrateMessage(Step*) { return 0; }
    virtual int processMigrateReady(Step*) { return 0; }
    virtual int processMigratePaused(Step*) { return 0; }
    virtual int processMigrateVerify(Step*) { return 0; }

    const char* eventName() const { return eventName(event); }
    static const char* eventName(int event);
    static bool validEvent(int event) { return event >= MIGRATE_READY && event <= MIGRATE_VERIFY; }

    // The helper's result of pair i; a pair the results do not reach counts
    // as failed (-1).
    int pairStatus(int i) const { return i >= 0 && i < migrateStatus.size() ? migrateStatus[i] : -1; }

    string stepId;
    int event = MIGRATE_END;
    int migrateStartTime = 0;
    int migrateEndTime = 0;
    // One result per departure/arrival pair; 0: that pair's tasks moved.
    Vector<int> migrateStatus{0, 5};
    int migrateReturnCode = MIGRATE_OK;
    Vector<string> toHostList{0, 5};
    string migrateMsg;
    int wallClockUsed = 0;
    string zelmarJobId;
    int sendingProcess = UPDATE_FROM_SCHEDD;
    // The machine the update came from, set on receipt from the connection;
    // it never travels, so a sender cannot claim another machine.
    string sendingMachine;
};
