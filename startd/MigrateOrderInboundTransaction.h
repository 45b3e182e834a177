#pragma once
// A base of the startd's migration order handler; it keeps the framework's
// filter.
#include "fwork/QvUserCommand.h"

class MigrateParms;

class MigrateOrderInboundTransaction : public QvUserCommand {
public:
    MigrateOrderInboundTransaction(QvStream& stream, Machine* machine) : QvUserCommand(stream, machine) {}
    ~MigrateOrderInboundTransaction() override;

    // Decodes the order into p and ends its record. The requesting machine
    // is the connection's machine, set before the read so that even an
    // unreadable order can be answered there; the payload never names it.
    // 0 on success.
    int receiveData(MigrateParms* p);
};
