#pragma once
// 71 from an administrator's command: the master checks that the sender is
// an administrator, answers 0 (accepted) or -1 (refused) before it acts, and
// then carries the control type out, itself (shutdown, recycle,
// reconfiguration) or through the sends to its node's daemons.
//
// Who the sender is comes from the connection, never from the parameters
// alone: a user's parameters must name that very user, a daemon's must carry
// a seal that holds, and only then is the name compared with QUARV_ADMIN.
#include "fwork/InboundTransAction.h"

class CtlParms;

class ControlCommand : public InboundTransAction {
public:
    // The control types; those without an action here are unknown to the
    // master, as is any value outside 0 to 22.
    enum CtlType {
        BOOT = 0, SHUTDOWN = 1, RECYCLE = 2, REREAD_CONFIG = 3, DRAIN = 4, DRAINSTARTD = 5, DRAINSCHEDD = 6,
        DRAINCLASS = 7, FLUSH = 8, PURGE = 9, SUSPEND = 10, RESUME = 11, RESUMESTARTD = 12, RESUMESCHEDD = 13,
        RESUMECLASS = 14, CAPTURE = 15, VERSION = 16, PURGESCHEDD = 17, BOOTDRAINED = 18, DUMPLOGS = 19,
        CKCONFIG = 20, RMSHM = 21, DUMPLOCKS = 22
    };

    ControlCommand(QvStream& stream, Machine* machine);
    ~ControlCommand() override;

    void do_command() override;

    // The word the operation's log line names ("RECONFIG" for
    // REREAD_CONFIG); null for a type the master does not serve.
    static const char* operationName(int type);

private:
    // 0 when the connection's authenticated sender is an administrator;
    // name and uid are then that sender's.
    int checkSender(CtlParms* parms, string& name, int& uid);
    void act(int type, CtlParms* parms);
};
