#pragma once
// Checkpoint progress of a step, sent by the node that checkpoints it. The
// daemons' subclasses act on each event.
#include <ctime>

#include "sdo/AttributeTable.h"
#include "sdo/Context.h"

class CkptUpdateData : public Context {
public:
    CkptUpdateData();
    ~CkptUpdateData() override;

    QV_Type sub_type() const override { return QV_CkptUpdateType; }
    const char* type_name() const override { return "CkptUpdateData"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    virtual void processCkptStart() {}
    virtual void processCkptEnd() {}
    virtual void processCkptStartFail() {}
    virtual void requestCkpt() {}

    string stepId;
    int event = 0;
    time_t startTime = 0;
    time_t endTime = 0;
    int returnCode = 0;
    string errorMsg;
    int willTerminate = 0;
    int64_t wallClockUsed = 0;
};
