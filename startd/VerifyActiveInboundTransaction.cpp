#include "startd/VerifyActiveInboundTransaction.h"

#include "startd/Startd.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

VerifyActiveInboundTransaction::~VerifyActiveInboundTransaction() = default;

// The resource manager's verification order: every READY step is reported
// again. Reads nothing and answers nothing; only daemons may send it.
void VerifyActiveInboundTransaction::do_command() {
    dprintfx(D_COMMAND, "@@@ VerifyStartdCmd\n");
    dprintfx(D_DAEMON, "VERIFY_ACTIVE: Central manager indicates recovery action is necessary.\n");
    dprintfx(D_DAEMON, "VERIFY_ACTIVE: Verifying all active job steps in READY state.\n");
    if (Startd* d = Startd::theStartd) d->Starters.verifySteps();
}
