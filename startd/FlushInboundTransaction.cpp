#include "startd/FlushInboundTransaction.h"

#include "startd/Startd.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

FlushInboundTransaction::~FlushInboundTransaction() = default;

// Reads nothing and answers nothing; only daemons may send it.
void FlushInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ FlushStartd\n");
    if (Startd* d = Startd::theStartd) d->Starters.flush();
}
