#pragma once
// The parameters of a checkpoint order for the checkpoint product, which the
// master passes on. The job's credential goes with them, since the master
// runs the product's program as the job's owner.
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

    // The checkpoint product's job id, the step's checkpoint directory and
    // the host of the job's schedd.
    string jobId;
    string ckptDir;
    string scheddHost;
    // The soft checkpoint time limit was exceeded.
    int softLimitExceeded = 0;
    QvLimit ckptTimeLimit2{QvLimit::LIMIT_CKPT_TIME};

private:
    Element* credentialElement() const;
    int credentialFromPeer(Element* e);

    Credential* _credential = nullptr;
};
