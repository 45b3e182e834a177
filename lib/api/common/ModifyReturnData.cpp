/*
 * Registers the modify answer with the type registry during static initialisation and builds, on
 * first use, the one attribute table that ties its three per-step lists to their codes, with
 * ReturnData named as the base.
 */
#include "api/common/ModifyReturnData.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<ModifyReturnData>(QV_ModifyReturnDataType);
    return true;
}();
}  // namespace

ModifyReturnData::~ModifyReturnData() = default;

const AttributeTable& ModifyReturnData::table() {
    static const AttributeTable t = AttributeTable::of<ModifyReturnData, ReturnData>(
        attr<&ModifyReturnData::stepIdList>(QV_VarModifyReturnDataStepIdList, "StepIdList"),
        attr<&ModifyReturnData::ackList>(QV_VarModifyReturnDataAckList, "AckList"),
        attr<&ModifyReturnData::errorMessages>(QV_VarModifyReturnDataErrorMessages, "ErrorMessages"));
    return t;
}
