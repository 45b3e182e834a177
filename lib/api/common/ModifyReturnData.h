#pragma once
// The answer to a modify command: per step, its id, the acknowledgement and
// the error messages.
#include "api/common/ReturnData.h"
#include "util/Vector.h"

class ModifyReturnData : public ReturnData {
public:
    explicit ModifyReturnData(ReturnCmdType type) : ReturnData(type) {}
    ModifyReturnData() = default;
    ~ModifyReturnData() override;

    QV_Type sub_type() const override { return QV_ModifyReturnDataType; }
    const char* type_name() const override { return "ModifyReturnData"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    Vector<string> stepIdList{0, 5};
    Vector<int> ackList{0, 5};
    Vector<string> errorMessages{0, 5};
};
