#include "schedd/SendFairShareDataOutboundTransaction.h"

#include "FairShare/FairShare.h"
#include "FairShare/FairShareHashtable.h"
#include "fwork/AllCommands.h"
#include "schedd/RkDaemon.h"
#include "sdo/stream/QvStream.h"
#include "util/dprintf.h"

namespace {
}

std::atomic<int> SendFairShareDataOutboundTransaction::cur_total_transactions{0};

SendFairShareDataOutboundTransaction::SendFairShareDataOutboundTransaction(FairShareHashtable* data, RkDaemon& d)
    : OutboundTransAction(SendFairShareDataCmd, SockStream), waitToBeSentFairShareHashtable(data), daemon(d) {
    const int n = ++cur_total_transactions;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n", n);
}

SendFairShareDataOutboundTransaction::~SendFairShareDataOutboundTransaction() {
    const int n = --cur_total_transactions;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n", n);
    FairShareHashtable* t = waitToBeSentFairShareHashtable;
    const char* name = t != nullptr ? t->name().c_str() : "";
    if (return_code > 0) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: Data in %s has been sent successfully to the CM.\n", name);
        const int old = FairShare::fair_share_interval.load();
        if (return_code != old) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from %d to %d to be consistent with "
                     "the CM.\n",
                     old, return_code);
            FairShare::fair_share_interval = return_code;
        }
    } else if (return_code == 0) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: Data in %s hasn't been accepted by the CM because Fair Share Scheduling is "
                 "turned off in the CM. Turn off Fair Share Scheduling on this Schedd.\n",
                 name);
        FairShare::isOn = false;
    } else {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: Failed to send data in %s to the CM.\n", name);
    }
    if (t == nullptr) return;
    if (t == daemon.globalScheddFairShareHashtable()) {
        if (return_code > 0 && t->waitToBeSent()) {
            t->waitToBeSent(false);
            dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "false", name);
        }
    } else {
        delete t;
    }
}

void SendFairShareDataOutboundTransaction::do_command() {
    const char* fn = "virtual void SendFairShareDataOutboundTransaction::do_command()";
    return_code = -1;
    FairShareHashtable* t = waitToBeSentFairShareHashtable;
    if (t == nullptr) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: waitToBeSentFairShareHashtable==NULL. No data to send.\n", fn);
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Sending FairShareData objects in %s to CM.\n", fn, t->name().c_str());
    stream->encode();
    string name = t->name();
    int ok = stream->route(name);
    if (ok) {
        dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "table_name", 108001L, fn);
    } else {
        dprintfx(D_ALWAYS | D_DISPLAY | D_CATALOG, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(), "table_name",
                 108001L, fn);
    }
    t->lock().pr();
    ok = ok && t->route(*stream);
    t->lock().v();
    if (!ok) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send FairShareData objects in %s to CM.\n", fn,
                 t->name().c_str());
        status_ = 0;
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send endofrecord\n", fn);
    if (!(status_ = stream->endofrecord(TRUE))) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to CM.\n", fn);
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: receive acknowledgement from CM\n", fn);
    int rc = -1;
    if ((status_ = receive_ack(rc))) {
        return_code = rc;
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: return_code from CM = %d\n", fn, return_code);
    } else {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive acknowledgement from CM.\n", fn);
    }
}
