/*
 * Registers the multicluster answer with the type registry during static initialisation and ties
 * the cluster list and the gateway version to their attribute codes.
 */
#include "api/common/QMclusterReturnData.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<QMclusterReturnData>(QV_QMclusterReturnDataType);
    return true;
}();
}  // namespace

// The default constructor delegates to this one, so the list is set up the same way on both paths.
QMclusterReturnData::QMclusterReturnData(ReturnCmdType type) : ReturnData(type) { mclusterList.donotLocate(); }

QMclusterReturnData::~QMclusterReturnData() = default;

const AttributeTable& QMclusterReturnData::table() {
    static const AttributeTable t = AttributeTable::of<QMclusterReturnData, ReturnData>(
        attr<&QMclusterReturnData::mclusterList>(QV_VarQMclusterReturnDataMClusterList, "MClusterList"),
        attr<&QMclusterReturnData::gwScheddVersion>(QV_VarQMclusterReturnDataGWScheddVersion, "GWScheddVersion"));
    return t;
}
