#include "startd/InitiateExecInboundCommand.h"

#include <cerrno>

#include "sdo/stream/QvStream.h"
#include "startd/InitiateExecOutboundTransaction.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "util/dprintf.h"

InitiateExecInboundCommand::~InitiateExecInboundCommand() = default;

void InitiateExecInboundCommand::do_command() {
    static const char* fn = "virtual void InitiateExecInboundCommand::do_command()";
    stream->decode();
    if (!stream->route(step_id)) {
        dprintfx(D_ALWAYS, "EXEC_START: Cannot read Step id. errno = %d\n", errno);
        return;
    }
    dprintfx(D_COMMAND, "@@@ InitiateExec stepid %s\n", step_id.data());
    dprintfx(D_DAEMON, "EXEC_START: received START_FRGN_EXECUTABLE from schedd for job %s.\n", step_id.data());
    Startd* d = Startd::theStartd;
    StartdStep* s = d != nullptr ? d->Starters.getEntry(step_id) : nullptr;
    if (s == nullptr) {
        dprintfx(D_ALWAYS, "EXEC_START: Unable to locate job data for step %s. Can't contact starter.\n",
                 step_id.data());
    } else {
        ack = 1;
        s->unixStreamQueue()->enQueue(new InitiateExecOutboundTransaction(s), StartdMachine::local());
    }
    if (send_ack(ack) == 0) dprintfx(D_ALWAYS, "EXEC_START: Can't send ack. errno = %d\n", errno);
    if (s != nullptr) StartdStep::relRef(s, fn, __LINE__);
}
