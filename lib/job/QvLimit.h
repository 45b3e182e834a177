#pragma once
// A resource limit: hard and soft values with the resource's name and units.
// -1 stands for a value that was not given.
#include <cstdint>

#include "sdo/Context.h"
#include "util/String.h"

class QvLimit : public Context {
public:
    enum resource : int {
        LIMIT_CPU = 0,
        LIMIT_FILE = 1,
        LIMIT_DATA = 2,
        LIMIT_STACK = 3,
        LIMIT_CORE = 4,
        LIMIT_RSS = 5,
        LIMIT_AS = 6,
        LIMIT_NPROC = 10,
        LIMIT_MEMLOCK = 11,
        LIMIT_LOCKS = 12,
        LIMIT_NOFILE = 13,
        LIMIT_TASK_CPU = 17,
        LIMIT_WALL_CLOCK = 18,
        LIMIT_CKPT_TIME = 19,
    };

    // The decoder's form: a CPU limit until a holder says which it is.
    QvLimit() = default;
    explicit QvLimit(resource r);
    ~QvLimit() override;

    QV_Type sub_type() const override { return QV_LimitType; }
    const char* type_name() const override { return "QvLimit"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // The resource's display name and unit into name and units.
    void setLabels();
    bool isHardSpecified() const { return hard != -1; }
    bool isSoftSpecified() const { return soft != -1; }
    // Either value given: only such a limit travels inside the step's
    // variables.
    bool isSpecified() const { return isHardSpecified() || isSoftSpecified(); }
    // Resource, hard and soft of another record (the labels follow the
    // resource).
    void copyValues(const QvLimit& o);

    resource type = LIMIT_CPU;
    int64_t hard = -1;
    int64_t soft = -1;
    string name;
    string units;
};

// A limit applied to each process of a step.
class ProcessLimit : public QvLimit {
public:
    ProcessLimit() = default;
    explicit ProcessLimit(resource r) : QvLimit(r) {}
    ~ProcessLimit() override;

    int value1 = 0;
    int value2 = 0;
};
