#include "api/common/QvHoldParms.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<QvHoldParms>(QV_HoldParmsType);
    return true;
}();
}  // namespace

QvHoldParms::~QvHoldParms() = default;

const AttributeTable& QvHoldParms::table() {
    static const AttributeTable t = AttributeTable::of<QvHoldParms, CmdParms>(
        attr<&QvHoldParms::holdType>(QV_VarHoldParmsType, "hold_type"),
        attr<&QvHoldParms::list1>(QV_VarHoldParmsList1, "list1"),
        attr<&QvHoldParms::list2>(QV_VarHoldParmsList2, "list2"),
        attr<&QvHoldParms::stepList>(QV_VarHoldParmsStepList, "step_list"),
        attr<&QvHoldParms::jobList>(QV_VarHoldParmsJobList, "job_list"),
        attr<&QvHoldParms::message>(QV_VarHoldParmsMessage, "message"));
    return t;
}
