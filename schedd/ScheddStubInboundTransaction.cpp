/*
 * Answers a command this schedd does not serve: the low 24 bits of the route flag are logged as
 * its number, its record is skipped and 0 sent.
 */
#include "schedd/ScheddStubInboundTransaction.h"

#include "fwork/Machine.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

ScheddStubInboundTransaction::~ScheddStubInboundTransaction() = default;

void ScheddStubInboundTransaction::do_command() {
    const int command = static_cast<int>(routeFlag() & 0xFFFFFF);
    dprintfx(D_ALWAYS, "%s: Command %d from %s is not served by this schedd.\n", __PRETTY_FUNCTION__, command,
             machine ? machine->name().data() : "?");
    stream->decode();
    stream->skiprecord();
    status_ = send_ack(0);
}
