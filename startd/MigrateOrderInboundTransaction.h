#pragma once
// A base of the startd's handlers; it keeps the framework's filter.
#include "fwork/QvUserCommand.h"

class MigrateOrderInboundTransaction : public QvUserCommand {
public:
    MigrateOrderInboundTransaction(QvStream& stream, Machine* machine) : QvUserCommand(stream, machine) {}
    ~MigrateOrderInboundTransaction() override;
};
