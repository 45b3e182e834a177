#pragma once
// A scheduler's request to register with the resource manager for its
// events, or to unregister (202). Who asks is the command parameters' own
// user name and id.
#include "api/common/CmdParms.h"

class RmRegistrationParms : public CmdParms {
public:
    enum registration_op : int { REGISTER = 0, UNREGISTER = 1 };

    RmRegistrationParms() : CmdParms(CMD_FROM_USER) {}
    ~RmRegistrationParms() override;

    QV_Type sub_type() const override { return QV_RmRegistrationParmsType; }
    const char* type_name() const override { return "RmRegistrationParms"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    registration_op registrationOp() const { return _op; }
    void registrationOp(registration_op op) { _op = op; }

private:
    registration_op _op = REGISTER;
};
