#pragma once
// Migration progress of a step. The daemons' subclasses act on each event.
#include "sdo/AttributeTable.h"
#include "sdo/Context.h"
#include "util/Vector.h"

class Step;

class MigrateUpdateData : public Context {
public:
    MigrateUpdateData();
    ~MigrateUpdateData() override;

    QV_Type sub_type() const override { return QV_MigrateUpdateType; }
    const char* type_name() const override { return "MigrateUpdateData"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // The defaults do nothing (the ready and paused hooks answer 0).
    virtual void abortMigration() {}
    virtual void processMigrateEnd() {}
    virtual void processMigrateMessage() {}
    virtual int processMigrateReady(Step*) { return 0; }
    virtual int processMigratePaused(Step*) { return 0; }
    virtual int processMigrateVerify(Step*) { return 0; }

    string stepId;
    int event = 0;
    int migrateStatus = 0;
    int returnCode = 0;
    Vector<string> toList{0, 5};
    string message;
    int sendingProcess = 0;
};
