#include "schedd/SendQvMachineOutboundTransaction.h"

#include "FairShare/FairShare.h"
#include "FairShare/FairShareHashtable.h"
#include "config/QvMachine.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteDaemon.h"
#include "schedd/RkDaemon.h"
#include "schedd/SendFairShareDataOutboundTransaction.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

SendQvMachineOutboundTransaction::SendQvMachineOutboundTransaction(QvMachine* machine)
    : OutboundTransAction(ScheddInfoTransaction, SockStream), qv_machine(machine) {
    buffer(QV_XactCM);
}

SendQvMachineOutboundTransaction::~SendQvMachineOutboundTransaction() {
    if (buf_stream) {
        buf_stream->setDirection(XDR_FREE);
        buf_stream->route(&data);
        delete buf_stream;
    }
}

void SendQvMachineOutboundTransaction::buffer(unsigned dest) {
    origin(QV_XactSchedd);
    destination(dest);
    if (buf_stream) {
        buf_stream->setDirection(XDR_FREE);
        buf_stream->route(&data);
        delete buf_stream;
    }
    data = datum();
    buf_stream = new QvStream(&data, XDR_ENCODE);
    buf_stream->routeFlag(makeRouteFlag(QV_XactSchedd, dest, ScheddInfoTransaction));
    Element* e = qv_machine;
    if (qv_machine != nullptr && buf_stream->route(e)) {
        buf_stream->xdrbuf_flush();
        buf_stream->routeFlag(0);
    } else {
        dprintfx(D_ALWAYS, "SendQvMachine: Failed to buffer machine context.\n");
    }
}

int SendQvMachineOutboundTransaction::sendBuffer(const char* what, const char* eorWhat) {
    stream->encode();
    status_ = stream->route(&data);
    if (!status_) {
        dprintfx(D_ALWAYS, "SendQvMachine: Failed to send machine context to %s.\n", what);
        return 0;
    }
    status_ = stream->endofrecord(TRUE);
    if (!status_) dprintfx(D_ALWAYS, "SendQvMachine: Failed to send endofrecord to %s.\n", eorWhat);
    return status_;
}

void SendQvMachineOutboundTransaction::do_command() {
    sendBuffer("central manager", "central manager");
    // The central manager's fair-share interval decides whether this schedd
    // keeps and sends fair-share data.
    stream->decode();
    int interval = -1;
    status_ = stream->route(interval);
    if (status_) status_ = stream->skiprecord();
    if (!status_) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n",
                 __PRETTY_FUNCTION__);
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: FAIR_SHARE_INTERVAL = %d in the CM.\n", __PRETTY_FUNCTION__, interval);
    if (interval > 0) {
        const int old = FairShare::fair_share_interval.load();
        if (interval != old) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: FAIR_SHARE_INTERVAL has been changed from %d to %d to be consistent "
                        "with the CM.\n",
                     __PRETTY_FUNCTION__, old, interval);
            FairShare::fair_share_interval = interval;
        }
        if (!FairShare::isOn) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Turn on Fair Share Scheduling on this Schedd.\n", __PRETTY_FUNCTION__);
            FairShare::isOn = true;
        }
    } else if (interval == 0) {
        if (FairShare::isOn) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Turn off Fair Share Scheduling on this Schedd.\n", __PRETTY_FUNCTION__);
            FairShare::isOn = false;
        }
        return;
    } else {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n",
                 __PRETTY_FUNCTION__);
        if (!FairShare::isOn) return;
    }
    RkDaemon* d = RkDaemon::theRkDaemon;
    FairShareHashtable* table = d != nullptr ? d->globalScheddFairShareHashtable() : nullptr;
    if (table != nullptr && table->waitToBeSent())
        d->queueNegotiator(new SendFairShareDataOutboundTransaction(table, *d));
}

int SendQvMachineOutboundTransaction::reInit(int) { return DEQUEUE; }
