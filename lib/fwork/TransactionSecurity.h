#pragma once
// Where a connection's security method does its work: the sender right after
// it wrote a transaction's header, the receiver right after it read one and
// before it dispatches. A security layer installs its two functions; without
// one, only the method SEC_NOT_SET is accepted.
#include "sdo/stream/SecurityMethod.h"

class Machine;
class QvStream;
struct TransactionHeader;

class TransactionSecurity {
public:
    // Nonzero when the exchange may go on; 0 ends the connection.
    typedef int (*OutboundCheck)(QvStream& stream, TransactionHeader& header);
    typedef int (*InboundCheck)(QvStream& stream, TransactionHeader& header, Machine* peer);

    // The method a sender announces on a new stream.
    typedef SecurityMethod (*MethodChoice)(QvStream& stream);

    // Null restores the default of each side.
    static void install(OutboundCheck outbound, InboundCheck inbound);
    // Null: the stream's own method.
    static void installMethod(MethodChoice choice);

    // The method a sender announces in its headers.
    static SecurityMethod outboundMethod(QvStream& stream);
    static int outbound(QvStream& stream, TransactionHeader& header);
    static int inbound(QvStream& stream, TransactionHeader& header, Machine* peer);
};
