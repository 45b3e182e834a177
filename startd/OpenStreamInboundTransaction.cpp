#include "startd/OpenStreamInboundTransaction.h"

#include "fwork/Machine.h"
#include "util/dprintf.h"

OpenStreamInboundTransaction::~OpenStreamInboundTransaction() = default;

// A child startd opened the connection it keeps: nothing to read or answer.
void OpenStreamInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ Received OpenStream from %s.\n", machine != nullptr ? machine->name().data() : "");
}
