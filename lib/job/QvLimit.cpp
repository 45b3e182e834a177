#include "job/QvLimit.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<QvLimit>(QV_LimitType);
    return true;
}();
}  // namespace

QvLimit::~QvLimit() = default;

const AttributeTable& QvLimit::table() {
    static const AttributeTable t = AttributeTable::of<QvLimit, Context>(
        attr<&QvLimit::hard>(QV_VarLimitHard, "hard"), attr<&QvLimit::soft>(QV_VarLimitSoft, "soft"),
        attr<&QvLimit::name>(QV_VarLimitName, "name"), attr<&QvLimit::units>(QV_VarLimitUnits, "units"));
    return t;
}
