#pragma once
// The base of the daemons' migration update handlers (command 239): reads
// the update and names its sender from the connection.
#include "fwork/InboundTransAction.h"

class MigrateUpdateData;

class MigrateUpdateInboundTransaction : public InboundTransAction {
public:
    MigrateUpdateInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
    ~MigrateUpdateInboundTransaction() override;

    // Decodes one update into data and ends the request's record; the
    // sending machine is the connection's machine, whatever the payload says.
    // 0 on success; on failure data holds no sender.
    int receiveData(MigrateUpdateData* data);
};
