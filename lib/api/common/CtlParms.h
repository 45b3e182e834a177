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

    // The control types (type).
    enum CtlType {
        BOOT = 0, SHUTDOWN = 1, RECYCLE = 2, REREAD_CONFIG = 3, DRAIN = 4, DRAINSTARTD = 5, DRAINSCHEDD = 6,
        DRAINCLASS = 7, FLUSH = 8, PURGE = 9, SUSPEND = 10, RESUME = 11, RESUMESTARTD = 12, RESUMESCHEDD = 13,
        RESUMECLASS = 14, CAPTURE = 15, VERSION = 16, PURGESCHEDD = 17, BOOTDRAINED = 18, DUMPLOGS = 19,
        CKCONFIG = 20, RMSHM = 21, DUMPLOCKS = 22
    };

    // The keyword argv[index] and the words after it into type and
    // arguments. 0, or the form's error: -1 "purge" without machines, -2 a
    // keyword or form that is not accepted, -3 "capture" without an event,
    // -4 another word than "buffer" or "locks" after "dumplogs". The forms:
    //   version | start [drained] | stop | recycle | reconfig | flush |
    //   suspend | ckconfig | rmshm | dumplogs [buffer | locks] |
    //   drain|resume [schedd | startd [allclasses | class ...]] |
    //   purge machine ... | capture event
    int setCtlParms(int argc, char** argv, int index);

    int type = 0;
    Vector<string> arguments{0, 5};
};
