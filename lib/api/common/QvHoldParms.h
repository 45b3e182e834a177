#pragma once
// The parameters of a hold request to the central manager: the hold type,
// four name lists (the third holds step ids, the fourth job ids) and a text.
#include "api/common/CmdParms.h"

enum QvHoldType : int { QV_HOLD_USER = 0, QV_HOLD_SYSTEM = 1, QV_HOLD_RELEASE = 2, QV_HOLD_REL_MOVE_JOB = 3 };

class QvHoldParms : public CmdParms {
public:
    static constexpr QV_Specification QV_VarHoldParmsType = static_cast<QV_Specification>(21001);
    static constexpr QV_Specification QV_VarHoldParmsList1 = static_cast<QV_Specification>(21002);
    static constexpr QV_Specification QV_VarHoldParmsList2 = static_cast<QV_Specification>(21003);
    static constexpr QV_Specification QV_VarHoldParmsStepList = static_cast<QV_Specification>(21004);
    static constexpr QV_Specification QV_VarHoldParmsJobList = static_cast<QV_Specification>(21005);
    static constexpr QV_Specification QV_VarHoldParmsMessage = static_cast<QV_Specification>(21006);

    explicit QvHoldParms(CmdType origin) : CmdParms(origin) {}
    QvHoldParms() : CmdParms(CMD_FROM_USER) {}
    ~QvHoldParms() override;

    QV_Type sub_type() const override { return QV_HoldParmsType; }
    const char* type_name() const override { return "QvHoldParms"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    QvHoldType holdType = QV_HOLD_USER;
    Vector<string> list1{0, 5};
    Vector<string> list2{0, 5};
    Vector<string> stepList{0, 5};
    Vector<string> jobList{0, 5};
    string message;
};
