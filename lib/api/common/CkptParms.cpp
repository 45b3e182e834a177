#include "api/common/CkptParms.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<CkptParms>(QV_CkptParmsType);
    return true;
}();
}  // namespace

CkptParms::~CkptParms() = default;

const AttributeTable& CkptParms::table() {
    static const AttributeTable t = AttributeTable::of<CkptParms, CmdParms>(
        attr<&CkptParms::stepId>(QV_VarCkptParmsStepId, "step_id"),
        attr<&CkptParms::port>(QV_VarCkptParmsPort, "port"),
        attr<&CkptParms::adminCmd>(QV_VarCkptParmsAdminCmd, "admin_cmd"),
        attr<&CkptParms::ckptTimeLimit>(QV_VarCkptParmsCkptTimeLimit, "ckpt_time_limit"),
        attr<&CkptParms::type>(QV_VarCkptParmsCkptType, "ckpt_type"),
        attr<&CkptParms::waitOption>(QV_VarCkptParmsWaitOption, "wait_option"),
        attr<&CkptParms::requestingMachine>(QV_VarCkptParmsRequestingMachine, "requesting_machine"));
    return t;
}
