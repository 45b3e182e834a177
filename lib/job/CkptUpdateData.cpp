/*
 * Ties the fields of a checkpoint update to their attribute ids and names. The table is built on
 * the first call of table() and then shared by all instances, so it describes members and holds no
 * values.
 */
#include "job/CkptUpdateData.h"

CkptUpdateData::CkptUpdateData() = default;
CkptUpdateData::~CkptUpdateData() = default;

const AttributeTable& CkptUpdateData::table() {
    // A new field that is to travel as an attribute needs its own entry here.
    static const AttributeTable t = AttributeTable::of<CkptUpdateData, Context>(
        attr<&CkptUpdateData::stepId>(QV_VarCkptUpdateStepId, "stepId"),
        attr<&CkptUpdateData::event>(QV_VarCkptUpdateEvent, "event"),
        attr<&CkptUpdateData::startTime>(QV_VarCkptUpdateStartTime, "startTime"),
        attr<&CkptUpdateData::endTime>(QV_VarCkptUpdateEndTime, "endTime"),
        attr<&CkptUpdateData::returnCode>(QV_VarCkptUpdateReturnCode, "returnCode"),
        attr<&CkptUpdateData::errorMsg>(QV_VarCkptUpdateErrorMsg, "errorMsg"),
        attr<&CkptUpdateData::willTerminate>(QV_VarCkptUpdateWillTerminate, "willTerminate"),
        attr<&CkptUpdateData::wallClockUsed>(QV_VarCkptUpdateWallClockUsed, "wallClockUsed"));
    return t;
}
