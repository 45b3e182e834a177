#include "api/common/CkptUpdateData.h"

#include "job/Step.h"
#include "sdo/TypeRegistry.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<CkptUpdateData>(QV_CkptUpdateType);
    return true;
}();

// The three error codes have no names of their own in the update's block.
constexpr QV_Specification CkptUpdatePrimaryError = static_cast<QV_Specification>(QV_VarCkptUpdateORIGIN + 6);
constexpr QV_Specification CkptUpdateSecondaryError = static_cast<QV_Specification>(QV_VarCkptUpdateORIGIN + 7);
constexpr QV_Specification CkptUpdateExtendedError = static_cast<QV_Specification>(QV_VarCkptUpdateORIGIN + 8);
}  // namespace

CkptUpdateData::CkptUpdateData() = default;
CkptUpdateData::~CkptUpdateData() = default;

const AttributeTable& CkptUpdateData::table() {
    static const AttributeTable t = AttributeTable::of<CkptUpdateData, Context>(
        attr<&CkptUpdateData::stepId>(QV_VarCkptUpdateStepId, "stepId"),
        attr<&CkptUpdateData::event>(QV_VarCkptUpdateEvent, "event"),
        attr<&CkptUpdateData::startTime>(QV_VarCkptUpdateStartTime, "startTime"),
        attr<&CkptUpdateData::endTime>(QV_VarCkptUpdateEndTime, "endTime"),
        attr<&CkptUpdateData::returnCode>(QV_VarCkptUpdateReturnCode, "returnCode"),
        attr<&CkptUpdateData::primaryError>(CkptUpdatePrimaryError, "primaryError"),
        attr<&CkptUpdateData::secondaryError>(CkptUpdateSecondaryError, "secondaryError"),
        attr<&CkptUpdateData::extendedError>(CkptUpdateExtendedError, "extendedError"),
        attr<&CkptUpdateData::errorMsg>(QV_VarCkptUpdateErrorMsg, "errorMsg"),
        attr<&CkptUpdateData::willTerminate>(QV_VarCkptUpdateWillTerminate, "willTerminate"),
        attr<&CkptUpdateData::wallClockUsed>(QV_VarCkptUpdateWallClockUsed, "wallClockUsed"),
        attr<&CkptUpdateData::_remote_parms>(QV_VarCkptUpdateRemoteParms, "remoteParms"));
    return t;
}

const char* CkptUpdateData::eventName(int event) {
    switch (event) {
        case CKPT_REQUEST: return "CKPT_REQUEST";
        case CKPT_START: return "CKPT_START";
        case CKPT_END: return "CKPT_END";
        case CKPT_STATUS: return "CKPT_STATUS";
        case CKPT_START_FAIL: return "CKPT_START_FAIL";
        case CKPT_REMOTE: return "CKPT_REMOTE";
        default: return "<unknown>";
    }
}

int CkptUpdateData::processData(Step* step) {
    if (step == nullptr) return -1;
    switch (event) {
        case CKPT_REQUEST:
            okayToCkpt = requestCkpt(step) ? 1 : 0;
            return processCkptStart(step);
        case CKPT_START: return processCkptStart(step);
        case CKPT_END:
        case CKPT_STATUS: return processCkptEnd(step);
        case CKPT_START_FAIL: return processCkptStartFail(step);
        case CKPT_REMOTE:
        default: return 0;
    }
}

int CkptUpdateData::processCkptStart(Step* step) {
    // A refused request starts nothing.
    if (event == CKPT_REQUEST && okayToCkpt == 0) return 1;
    if (step->checkpointing() == 1 && step->ckptStartTime() == startTime && startTime != 0) return 1;
    step->checkpointing(1);
    step->ckptStartTime(startTime);
    return 0;
}

int CkptUpdateData::processCkptEnd(Step* step) {
    step->ckptEndTime(endTime);
    step->ckptReturnCode(returnCode);
    const int begun = step->ckptStartTime() != 0 ? step->ckptStartTime() : startTime;
    if (begun > 0 && endTime > begun) step->dispatchAccumCkptTime(step->dispatchAccumCkptTime() + (endTime - begun));
    step->checkpointing(0);
    step->ckptStartTime(0);
    return 0;
}
