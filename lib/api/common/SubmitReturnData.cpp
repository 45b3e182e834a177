/*
 * Registers the submit return type during static initialization and lists the job id and the
 * schedd host in a table that builds on the one of ReturnData.
 */
#include "api/common/SubmitReturnData.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<SubmitReturnData>(QV_SubmitReturnDataType);
    return true;
}();
}  // namespace

SubmitReturnData::~SubmitReturnData() = default;

const AttributeTable& SubmitReturnData::table() {
    static const AttributeTable t = AttributeTable::of<SubmitReturnData, ReturnData>(
        attr<&SubmitReturnData::_job_id>(QV_VarSubmitReturnDataJobId, "JobId"),
        attr<&SubmitReturnData::_schedd_host>(QV_VarSubmitReturnDataScheddHost, "ScheddHost"));
    return t;
}
