#pragma once
// A base of the startd's handlers; it keeps the framework's filter.
#include "fwork/QvUserCommand.h"

class CkptOrderInboundTransaction : public QvUserCommand {
public:
    CkptOrderInboundTransaction(QvStream& stream, Machine* machine) : QvUserCommand(stream, machine) {}
    ~CkptOrderInboundTransaction() override;
};
