/*
 * Stands in for commands the master does not yet handle: what the constructor stores about a
 * command serves just to word the two log lines do_command writes.
 */
#include "master/MasterStubInbound.h"

#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

MasterStubInbound::MasterStubInbound(QvStream& stream, Machine* machine, int command, const char* name,
                                     bool daemons_only)
    : InboundTransAction(stream, machine), command_(command), name_(name), daemons_only_(daemons_only) {}

MasterStubInbound::~MasterStubInbound() = default;

void MasterStubInbound::do_command() {
    // Without a Machine the sender is logged as an empty string.
    const char* from = machine != nullptr ? machine->name().data() : "";
    dprintfx(D_COMMAND, "@@@ Received %s (%d) from %s.\n", name_, command_, from);
    dprintfx(D_ALWAYS, "%s (%d) from %s is not served by this master%s; the request is dropped.\n", name_, command_,
             from, daemons_only_ ? " (it is accepted only from daemons)" : "");
    // Skipping the unread rest leaves the stream at a record boundary.
    if (stream) stream->skiprecord();
    status_ = 0;
}
