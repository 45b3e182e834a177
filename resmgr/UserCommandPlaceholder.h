#pragma once
// Stands in for the framework's base of the query transactions until it
// lands: the requesting user and the ending integer (2 when no user).
#include "fwork/QvUserCommand.h"

class UserCommand : public QvUserCommand {
public:
    UserCommand(QvStream& stream, Machine* machine) : QvUserCommand(stream, machine) {}
    int ending_integer() const { return CmdUser.length() == 0 ? 2 : 0; }
    int send_ending_integer();
};
