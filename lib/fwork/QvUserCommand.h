#pragma once
// An inbound transaction that a user's command sent; it keeps the name of
// the user who issued it.
#include "fwork/InboundTransAction.h"
#include "util/String.h"

class QvUserCommand : public InboundTransAction {
public:
    QvUserCommand(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~QvUserCommand() override;

    string CmdUser;
};
