/*
 * Decodes one migration order into the caller's object, after marking it with the connection's
 * machine name.
 */
#include "startd/MigrateOrderInboundTransaction.h"

#include "api/common/MigrateParms.h"
#include "fwork/Machine.h"
#include "sdo/stream/QvStream.h"

MigrateOrderInboundTransaction::~MigrateOrderInboundTransaction() = default;

int MigrateOrderInboundTransaction::receiveData(MigrateParms* p) {
    p->requestingMachine = machine != nullptr ? machine->name() : string();
    if (stream == nullptr) return -1;
    stream->decode();
    Element* e = p;
    // A decode that puts another object in place of p fails too.
    if (!Element::route_decode(*stream, e) || e != p) return -1;
    if (!stream->skiprecord()) return -1;
    return 0;
}
