#include "schedd/CompleteJobOutboundTransaction.h"

#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

CompleteJobOutboundTransaction::CompleteJobOutboundTransaction(ScheddStep* s, int i, RkDaemon* d)
    : OutboundStepTransAction(CompleteJobCmd, SockStream, s, REQUEUE), daemon(d), index(i) {
    origin(QV_XactSchedd);
    destination(QV_XactStartd);
    retry_max = 5;
}

void CompleteJobOutboundTransaction::do_command() {
    Machine* qm = peerMachine();
    const char* where = qm != nullptr ? qm->name().c_str() : "";
    dprintfx(D_DAEMON, "COMPLETE_JOB: Step %s transmitting step id to Startd at %s.\n", ss->ssid().c_str(), where);
    stream->encode();
    string id = ss->ssid();
    if (!stream->route(id)) {
        dprintfx(D_DAEMON, "COMPLETE_JOB: Step %s cannot send step id to Startd %s.\n", ss->ssid().c_str(), where);
        status_ = 0;
        return;
    }
    if (!(status_ = stream->endofrecord(TRUE))) return;
    int ack = -1;
    status_ = receive_ack(ack);
    if (status_ == 0) {
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s cannot receive ack from Startd at %s.\n", ss->ssid().c_str(), where);
        return;
    }
    if (ack == 0) {
        dprintfx(D_ALWAYS, "COMPLETE_JOB: Startd cannot find step %s on %s. Calling forceRemoveByMachine.\n",
                 ss->ssid().c_str(), where);
        daemon->forceRemoveByMachine(ss, dynamic_cast<QvMachine*>(qm));
    }
}

int CompleteJobOutboundTransaction::reInit(int) {
    if (++retry_count <= retry_max) return RETRY;
    QvMachine* m = ss->getQvMachine(index);
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s tried to send to Startd on %s %d times. Giving up.\n", ss->ssid().c_str(),
             m != nullptr ? m->name().c_str() : "", retry_count);
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Removing job step.\n");
    daemon->forceRemove(ss, index);
    return DEQUEUE;
}
