#pragma once
// A resource limit: hard and soft values with the resource's name and units.
#include <cstdint>

#include "sdo/Context.h"
#include "util/String.h"

class QvLimit : public Context {
public:
    QvLimit() = default;
    ~QvLimit() override;

    QV_Type sub_type() const override { return QV_LimitType; }
    const char* type_name() const override { return "QvLimit"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    int64_t hard = -1;
    int64_t soft = -1;
    string name;
    string units;
};
