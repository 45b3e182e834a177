#include "startd/SuspendInboundTransaction.h"

#include "startd/Startd.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

SuspendInboundTransaction::~SuspendInboundTransaction() = default;

// Reads nothing and answers nothing; only daemons may send it.
void SuspendInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ SuspendStartd\n");
    if (Startd* d = Startd::theStartd) d->Starters.suspend();
}
