/*
 * Registers WlmStat with the type registry during static initialisation and binds its seven public
 * counters to their entry ids. The object holds plain numbers that default to zero, and code reads
 * and writes them directly.
 */
#include "job/WlmStat.h"

#include "sdo/AttributeTable.h"
#include "sdo/TypeRegistry.h"

namespace {
const bool installed = [] {
    TypeRegistry::install<WlmStat>(QV_WlmStatType);
    return true;
}();
}  // namespace

WlmStat::~WlmStat() = default;

// The table is built on the first call and shared by later ones. A counter added to the class
// travels only once it has an entry here.
const AttributeTable& WlmStat::table() {
    static const AttributeTable t = AttributeTable::of<WlmStat, Context>(
        attr<&WlmStat::cpuTotalUsage>(QV_VarWlmStatCpuTotalUsage, "cpuTotalUsage"),
        attr<&WlmStat::cpuSnapshotUsage>(QV_VarWlmStatCpuSnapshotUsage, "cpuSnapshotUsage"),
        attr<&WlmStat::memorySnapshotUsage>(QV_VarWlmStatMemorySnapshotUsage, "memorySnapshotUsage"),
        attr<&WlmStat::memoryHighWater>(QV_VarWlmStatMemoryHighWater, "memoryHighWater"),
        attr<&WlmStat::vmemorySnapshotUsage>(QV_VarWlmStatVMemorySnapshotUsage, "vmemorySnapshotUsage"),
        attr<&WlmStat::vmemoryHighWater>(QV_VarWlmStatVMemoryHighWater, "vmemoryHighWater"),
        attr<&WlmStat::largepagememorySnapshotUsage>(QV_VarWlmStatLargePageMemorySnapshotUsage,
                                                     "largepagememorySnapshotUsage"));
    return t;
}
