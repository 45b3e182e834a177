#include "startd/ResumeInboundTransaction.h"

#include "startd/Startd.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

ResumeInboundTransaction::~ResumeInboundTransaction() = default;

// Reads nothing and answers nothing; only daemons may send it.
void ResumeInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ ResumeStartd\n");
    if (Startd* d = Startd::theStartd) d->Starters.resume();
}
