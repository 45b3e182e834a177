#include "startd/DrainInboundTransaction.h"

#include "startd/Startd.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

DrainInboundTransaction::~DrainInboundTransaction() = default;

// Reads nothing and answers nothing; only daemons may send it.
void DrainInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ DrainStartd\n");
    if (Startd* d = Startd::theStartd) d->Starters.drain(StarterTable::DRAIN_CMD);
}
