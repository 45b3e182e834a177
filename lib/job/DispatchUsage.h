#pragma once
// The usage of one dispatch of a step on a machine: the step's and its
// starter's usage and when the dispatch began.
#include <ctime>

#include "job/Rusage.h"

class UsageFile;

class DispatchUsage : public Context {
public:
    DispatchUsage() = default;
    ~DispatchUsage() override;

    QV_Type sub_type() const override { return QV_DispatchUsageType; }
    const char* type_name() const override { return "DispatchUsage"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }
    int routeFastPath(QvStream& s) override;

    Rusage& stepRusage() { return _step_rusage; }
    Rusage& starterRusage() { return _starter_rusage; }
    time_t dispatchTime() const { return _time; }
    void dispatchTime(time_t t) { _time = t; }
    // Copies this record's usages and time into to.
    void assign(DispatchUsage& to) const;

    // The step's usage file (not owned; null detaches). Attaching points the
    // file back at this usage, which fileWrite and fileRead use.
    UsageFile* usageFile() const { return _usage_file; }
    void usageFile(UsageFile* f);

private:
    Rusage _step_rusage;
    Rusage _starter_rusage;
    time_t _time = 0;
    UsageFile* _usage_file = nullptr;
};
