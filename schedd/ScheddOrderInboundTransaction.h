#pragma once
// What the schedd's checkpoint and migration orders share: who ordered it
// and whether that user may act on the step.
#include "fwork/QvUserCommand.h"

class CmdParms;
class RkDaemon;
class Step;

class ScheddOrderInboundTransaction : public QvUserCommand {
public:
    ScheddOrderInboundTransaction(QvStream& stream, Machine* machine) : QvUserCommand(stream, machine) {}
    ~ScheddOrderInboundTransaction() override;

    // Nonzero when the order's user (CmdUser) has an account on this host.
    int initialize_for_usercommand(CmdParms* parms);
    // 0 when user may not act on the step, 2 for an administrator, 1 for
    // the step's owner.
    int check_permission(const string& user, Step* step);
    const string& userName() const { return CmdUser; }

protected:
    RkDaemon* daemon_ = nullptr;
};
