#include "job/CpuUsage.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"
#include "sdo/VectorRoute.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<CpuUsage>(QV_CpuUsageType);
    return true;
}();
}  // namespace

CpuUsage::~CpuUsage() = default;

const AttributeTable& CpuUsage::table() {
    static const AttributeTable t = AttributeTable::of<CpuUsage, Context>(
        attr<&CpuUsage::_cpus>(QV_VarCpuUsageCpus, "cpus"), attr<&CpuUsage::_mcm>(QV_VarCpuUsageMcm, "mcm"));
    return t;
}

int CpuUsage::routeFastPath(QvStream& s) { return route_vector(s, _cpus) && s.route(_mcm); }
