#include "schedd/StartdVacateOutboundTransaction.h"

#include <cerrno>

#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "schedd/RkDaemon.h"
#include "schedd/ScheddStep.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

StartdVacateOutboundTransaction::StartdVacateOutboundTransaction(ScheddStep* s, int i, RkDaemon* d, Requeue r)
    : OutboundStepTransAction(VacateJobCmd, SockStream, s, r), index(i), daemon(d) {
    origin(QV_XactSchedd);
    destination(QV_XactStartd);
    retry_max = 3;
}

const char* StartdVacateOutboundTransaction::machineName() const {
    QvMachine* m = ss->getQvMachine(index);
    return m != nullptr ? m->name().c_str() : "";
}

void StartdVacateOutboundTransaction::do_command() {
    dprintfx(D_DAEMON, "VACATE_FRGN_JOB: Step %s enqueued to Startd on %s.\n", ss->ssid().c_str(), machineName());
    stream->encode();
    string id = ss->ssid();
    if (!stream->route(id)) {
        dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot send id to %s. errno = %d.\n", ss->ssid().c_str(),
                 machineName(), errno);
        status_ = 0;
        return;
    }
    stream->endofrecord(TRUE);
    int ack = -2;
    status_ = receive_ack(ack);
    if (status_ == 0 || ack == -2)
        dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot receive ack from machine %s. Will requeue.\n",
                 ss->ssid().c_str(), machineName());
    if (ack == -1) {
        // The startd refuses: the step's status there is vacated and the
        // step rejected. This thread changes the step, so it locks it.
        ss->Lock("StartdVacate::do_command");
        ss->requeueStep(index, Status::STATE_VACATED);
        daemon->rejectStep(ss, index);
        ss->UnLock("StartdVacate::do_command");
    }
}

int StartdVacateOutboundTransaction::reInit(int) {
    if (requeue_flag == DO_NOT_REQUEUE && ++retry_count > retry_max) {
        dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot contact Startd on %s. Purging vacate request.\n",
                 ss->ssid().c_str(), machineName());
        daemon->forceIdle(ss, index);
        return DEQUEUE;
    }
    dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s retrying vacate request to %s.\n", ss->ssid().c_str(), machineName());
    return RETRY;
}

void StartdVacateOutboundTransaction::cancel_requeue() {
    dprintfx(D_DAEMON, "VACATE_FRGN_JOB: Calling purgeIdle for step %s.\n", ss->ssid().c_str());
    daemon->purgeIdle(ss, index);
}
