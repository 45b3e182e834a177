#include "schedd/InitiateExecOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

InitiateExecOutboundTransaction::InitiateExecOutboundTransaction(ScheddStep* s, RkDaemon* d)
    : OutboundStepTransAction(InitiateExecCmd, SockStream, s, REQUEUE), daemon(d) {
    origin(QV_XactSchedd);
    destination(QV_XactStartd);
}

void InitiateExecOutboundTransaction::do_command() {
    dprintfx(D_DAEMON | D_COMMAND, "EXEC_START: Step %s transmitting to Startd.\n", ss->ssid().c_str());
    stream->encode();
    string id = ss->ssid();
    if (stream->route(id)) stream->endofrecord(TRUE);
    int ack = 0;
    status_ = receive_ack(ack);
    if (status_ != 0 && ack < 0) {
        QvMachine* m = ss->getQvMachine(index);
        dprintfx(D_ALWAYS, "EXEC_START: Step %s Startd unable to process exec start on %s. Vacating job step.\n",
                 ss->ssid().c_str(), m != nullptr ? m->name().c_str() : "");
        ss->Lock("InitiateExec::do_command");
        daemon->vacateStep(ss, nullptr);
        ss->UnLock("InitiateExec::do_command");
    }
}

void InitiateExecOutboundTransaction::cancel_requeue() {
    dprintfx(D_ALWAYS, "EXEC_START: Rejecting job step %s.\n", ss->ssid().c_str());
    daemon->purgeReject(ss, index);
}
