#pragma once
// The parameters of a checkpoint order for the checkpoint product, which the
// master passes on. Its tagged form carries the command type too, since the
// order goes between daemons as one object.
#include "api/common/CkptParms.h"

class Credential;

class ZelmarCkptParms : public CkptParms {
public:
    explicit ZelmarCkptParms(CmdType origin);
    ZelmarCkptParms() : ZelmarCkptParms(CMD_FROM_USER) {}
    ~ZelmarCkptParms() override;

    QV_Type sub_type() const override { return QV_ZelmarCkptParmsType; }
    const char* type_name() const override { return "ZelmarCkptParms"; }
    static const AttributeTable& table();
    const AttributeTable& attributeTable() const override { return table(); }

    // Takes a reference on c and lets go of the one held (null: none).
    void credential(Credential* c);
    Credential* credential() const { return _credential; }

    // The checkpoint product's job id and the host it runs the step from.
    string jobId;
    string host;
    string text;
    // The soft checkpoint time limit was exceeded.
    int softLimitExceeded = 0;
    QvLimit ckptTimeLimit2{QvLimit::LIMIT_CKPT_TIME};

private:
    Element* cmdTypeElement() const;
    int cmdTypeFromPeer(Element* e);

    Credential* _credential = nullptr;
};
