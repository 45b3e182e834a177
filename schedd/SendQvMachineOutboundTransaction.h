#pragma once
// The schedd's machine record to the collector (19). The record is encoded
// once, when the transaction is made, so every attempt sends the same bytes;
// the collector answers the fair-share interval. A report that fails is
// dropped: the next tick sends a fresh one.
#include "fwork/OutboundTransAction.h"
#include "sdo/stream/Datum.h"

class QvMachine;
class QvStream;

class SendQvMachineOutboundTransaction : public OutboundTransAction {
public:
    explicit SendQvMachineOutboundTransaction(QvMachine* machine);
    ~SendQvMachineOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempt) override;

protected:
    // Encodes the machine under the route word of this destination.
    void buffer(unsigned destination);
    // Sends the buffered record; 0 on failure (logged with the peer's name
    // as each message spells it).
    int sendBuffer(const char* what, const char* eorWhat);

    QvMachine* qv_machine;
    datum data;
    QvStream* buf_stream = nullptr;
};
