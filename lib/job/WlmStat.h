#pragma once
// The WLM statistics a startd keeps for a running step's class: CPU, real,
// virtual and large page memory, as the startd's WLM statistics query
// answers them (command 97).
#include <cstdint>

#include "sdo/Context.h"

class WlmStat : public Context {
public:
    WlmStat() = default;
    ~WlmStat() override;

    QV_Type sub_type() const override { return QV_WlmStatType; }
    const char* type_name() const override { return "WlmStat"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    int64_t cpuTotalUsage = 0;
    int cpuSnapshotUsage = 0;
    int memorySnapshotUsage = 0;
    int64_t memoryHighWater = 0;
    // In megabytes.
    int64_t vmemorySnapshotUsage = 0;
    int64_t vmemoryHighWater = 0;
    int largepagememorySnapshotUsage = 0;
};
