#include "startd/ConfirmStartdDrainInboundTransaction.h"

#include "startd/Startd.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

ConfirmStartdDrainInboundTransaction::~ConfirmStartdDrainInboundTransaction() = default;

// Reads nothing and answers nothing; only daemons may send it.
void ConfirmStartdDrainInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ ConfirmStartdDrainCmd\n");
    if (Startd* d = Startd::theStartd) d->Starters.confirmDrain();
}
