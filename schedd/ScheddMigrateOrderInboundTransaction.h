#pragma once
// A migration order (command 238) from the migrate command: a start is
// checked, marks the step and goes on to the central manager, which names
// the arrival machines; an abort stops a running migration. Nothing is
// answered on the connection: a refusal goes to the requester as a
// migration end, and the requester is always the host the connection came
// from. A user orders as itself and only an administrator may migrate.
#include "fwork/QvUserCommand.h"

class CmdParms;
class RkDaemon;
class Step;

class ScheddMigrateOrderInboundTransaction : public QvUserCommand {
public:
    ScheddMigrateOrderInboundTransaction(QvStream& stream, Machine* machine) : QvUserCommand(stream, machine) {}
    ~ScheddMigrateOrderInboundTransaction() override;

    void do_command() override;

    // Nonzero when the order's user (CmdUser) has an account on this host.
    int initialize_for_usercommand(CmdParms* parms);
    // 2 for an administrator, 1 for the step's owner, else 0.
    int check_permission(const string& user, Step* step);

private:
    RkDaemon* daemon_ = nullptr;
};
