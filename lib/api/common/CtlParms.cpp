#include "api/common/CtlParms.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<CtlParms>(QV_CtlParmsType);
    return true;
}();
}  // namespace

CtlParms::~CtlParms() = default;

const AttributeTable& CtlParms::table() {
    static const AttributeTable t = AttributeTable::of<CtlParms, CmdParms>(
        attr<&CtlParms::type>(QV_VarCtlParmsType, "type"),
        attr<&CtlParms::arguments>(QV_VarCtlParmsArguments, "arguments"));
    return t;
}
