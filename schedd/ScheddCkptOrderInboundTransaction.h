#pragma once
// A checkpoint order (command 94) from the job control interface, a startd
// (its interval and flush orders) or the schedd of another cluster. The
// order is checked here and carried out on a thread of its own; nothing is
// answered on the connection, a refusal goes to the requester as a start
// failure. The requester is always the host the connection came from.
#include "fwork/QvUserCommand.h"

class CmdParms;
class RkDaemon;
class Step;

class ScheddCkptOrderInboundTransaction : public QvUserCommand {
public:
    ScheddCkptOrderInboundTransaction(QvStream& stream, Machine* machine) : QvUserCommand(stream, machine) {}
    ~ScheddCkptOrderInboundTransaction() override;

    void do_command() override;

    // Nonzero when the order's user (CmdUser) has an account on this host.
    int initialize_for_usercommand(CmdParms* parms);
    // 0 when user may not act on the step, 2 for an administrator, 1 for
    // the step's owner.
    int check_permission(const string& user, Step* step);
    const string& userName() const { return CmdUser; }

private:
    RkDaemon* daemon_ = nullptr;
};
