#pragma once
// The parameters of a checkpoint order.
#include "api/common/CmdParms.h"
#include "job/QvLimit.h"

class CkptParms : public CmdParms {
public:
    enum ckpt_type : int {
        CKPT_NONE = 0,
        CKPT_AND_CONTINUE = 1,
        CKPT_AND_TERMINATE = 2,
        CKPT_AND_HOLD = 3,
        CKPT_AND_VACATE = 4,
        CKPT_AND_FLUSH = 5,
        CKPT_ABORT = 6,
    };
    enum wait_option : int { NO_WAIT = 0, WAIT = 1 };

    explicit CkptParms(CmdType origin) : CmdParms(origin) {}
    CkptParms() : CmdParms(CMD_FROM_USER) {}
    ~CkptParms() override;

    QV_Type sub_type() const override { return QV_CkptParmsType; }
    const char* type_name() const override { return "CkptParms"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // The order carrying these parameters could not be delivered and is
    // given up; a sender's kind of parameters acts on it.
    virtual void ckptOrderFailure() {}

    string stepId;
    ckpt_type type = CKPT_NONE;
    wait_option waitOption = NO_WAIT;
    int port = -1;
    int adminCmd = 0;
    string requestingMachine;
    QvLimit ckptTimeLimit{QvLimit::LIMIT_CKPT_TIME};

protected:
    // Who issued the order travels with every kind of parameters, so a
    // daemon passing an order on keeps its origin.
    Element* cmdTypeElement() const;
    int cmdTypeFromPeer(Element* e);
};
