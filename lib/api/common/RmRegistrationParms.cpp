/*
 * Registers the request type and describes its one attribute, the operation, on top of those of
 * CmdParms.
 */
#include "api/common/RmRegistrationParms.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<RmRegistrationParms>(QV_RmRegistrationParmsType);
    return true;
}();
}  // namespace

RmRegistrationParms::~RmRegistrationParms() = default;

const AttributeTable& RmRegistrationParms::table() {
    // CmdParms is named as the base because the user's name and id are kept there.
    static const AttributeTable t = AttributeTable::of<RmRegistrationParms, CmdParms>(
        attr<&RmRegistrationParms::_op>(QV_VarRmRegistrationParmsOp, "op"));
    return t;
}
