#include "api/common/CkptParms.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<CkptParms>(QV_CkptParmsType);
    return true;
}();
// The command type has no number of its own in the checkpoint block.
constexpr QV_Specification CkptParmsCmdType = static_cast<QV_Specification>(QV_VarCkptParmsORIGIN + 8);
}  // namespace

CkptParms::~CkptParms() = default;

Element* CkptParms::cmdTypeElement() const { return Element::allocate_int(getFlags()); }

int CkptParms::cmdTypeFromPeer(Element* e) {
    int v = 0;
    if (!e->to_int(v) || v < CMD_FROM_USER || v > CMD_FROM_STARTD) return 0;
    setFlags(static_cast<CmdType>(v));
    return 1;
}

const AttributeTable& CkptParms::table() {
    static const AttributeTable t = AttributeTable::of<CkptParms, CmdParms>(
        attr<&CkptParms::stepId>(QV_VarCkptParmsStepId, "step_id"),
        attr<&CkptParms::port>(QV_VarCkptParmsPort, "port"),
        attr<&CkptParms::adminCmd>(QV_VarCkptParmsAdminCmd, "admin_cmd"),
        attr<&CkptParms::ckptTimeLimit>(QV_VarCkptParmsCkptTimeLimit, "ckpt_time_limit"),
        attr<&CkptParms::type>(QV_VarCkptParmsCkptType, "ckpt_type"),
        attr<&CkptParms::waitOption>(QV_VarCkptParmsWaitOption, "wait_option"),
        attr<&CkptParms::requestingMachine>(QV_VarCkptParmsRequestingMachine, "requesting_machine"),
        attr<&CkptParms::cmdTypeElement, &CkptParms::cmdTypeFromPeer>(CkptParmsCmdType, "cmd_type"));
    return t;
}
