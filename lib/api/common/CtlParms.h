#pragma once
// Parameters of the control commands that name job classes (class drain
// and resume): the class list ("allclasses" for every class).
#include "api/common/CmdParms.h"

class CtlParms : public CmdParms {
public:
    CtlParms() : CmdParms(CMD_FROM_USER) {}
    explicit CtlParms(CmdType origin) : CmdParms(origin) {}
    ~CtlParms() override;

    QV_Type sub_type() const override { return QV_CtlParmsType; }
    const char* type_name() const override { return "CtlParms"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    Vector<string> classList{0, 5};
};
