#pragma once
// The parameters of a control command: the control type and its arguments
// (the host names of a purge, the class names of a class drain).
#include "api/common/CmdParms.h"

class CtlParms : public CmdParms {
public:
    explicit CtlParms(CmdType origin) : CmdParms(origin) {}
    CtlParms() : CmdParms(CMD_FROM_USER) {}
    ~CtlParms() override;

    QV_Type sub_type() const override { return QV_CtlParmsType; }
    const char* type_name() const override { return "CtlParms"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    int type = 0;
    Vector<string> arguments{0, 5};
};
