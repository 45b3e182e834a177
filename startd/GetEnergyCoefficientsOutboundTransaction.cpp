/*
 * Asks a manager for the energy coefficients and passes the answer to the startd. An empty record
 * is the question; the answer starts with a code that selects what happens next. Code 0 switches
 * the energy function off, -1 means try later, and 1 or more is followed by a coefficient set.
 * Whichever branch runs, the rest of the record is skipped.
 */
#include "startd/GetEnergyCoefficientsOutboundTransaction.h"

#include "energy/QvCoEfficients.h"
#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "util/dprintf.h"

namespace {
}  // namespace

GetEnergyCoefficientsOutboundTransaction::GetEnergyCoefficientsOutboundTransaction(int to)
    : OutboundTransAction(GetEnergyCoEfficientsCmd, SockStream), to_whom(to) {
    origin(QV_XactStartd);
    // Only 2 selects the region manager; other values go to the resource manager.
    destination(to == 2 ? QV_XactRegMgr : QV_XactResd);
    dprintfx(D_DAEMON, "GetEnergyCoefficientsOutboundTransaction: Query coefficients from %s.\n",
             to == 2 ? "region manager" : "resource manager");
}

GetEnergyCoefficientsOutboundTransaction::~GetEnergyCoefficientsOutboundTransaction() = default;

const char* GetEnergyCoefficientsOutboundTransaction::peerName() {
    return peerMachine() ? peerMachine()->name().data() : "the manager";
}

void GetEnergyCoefficientsOutboundTransaction::do_command() {
    dprintfx(D_DAEMON, "%s: Enter, query data from %s\n", __PRETTY_FUNCTION__, peerName());
    stream->encode();
    if (!stream->endofrecord(TRUE)) dprintfx(D_ALWAYS, "GetEnergyCoefficients: Failed to send endofrecord.\n");
    stream->decode();
    int code = -2;
    if (!stream->route(code)) {
        // The code is put back to -2 after a failed read, as that value matches none of the
        // branches below and the startd's state is left alone.
        code = -2;
        status_ = 0;
    }
    Startd* s = Startd::theStartd;
    if (code == 0) {
        if (s) s->energyFunctionDisabled();
        dprintfx(D_DAEMON, "%s: The energy function is disabled!\n", __PRETTY_FUNCTION__);
    } else if (code == -1) {
        // A manager that is not ready is only logged; status_ is not set to failure here.
        dprintfx(D_DAEMON, "%s: The energy data is not ready in Region Manager, try later(%d).\n",
                 __PRETTY_FUNCTION__, code);
    } else if (code >= 1) {
        QvCoEfficients* set = new QvCoEfficients;
        Element* e = set;
        if (!Element::route_decode(*stream, e)) {
            dprintfx(D_ALWAYS, "ENERGY: Error while receiving node coefficients from %s .\n", peerName());
            Element::discard(set);
        } else {
            // The startd takes over the set; without a startd it is discarded here. Either way set
            // must not be used afterwards, so the dump below asks the startd for its data.
            int freq = s ? s->takeCoefficients(set) : 0;
            if (!s) Element::discard(set);
            dprintfx(D_DAEMON, "%s: The energy function is enabled, default frequency = %d KHz.\n",
                     __PRETTY_FUNCTION__, freq);
            dprintfx(D_DAEMON, "%s: dump the data received!\n", __PRETTY_FUNCTION__);
            set = nullptr;
            if (s) s->displayCoefficients();
        }
    }
    stream->skiprecord();
    dprintfx(D_DAEMON, "Leave %s:\n", __PRETTY_FUNCTION__);
}

// Counts down from 3: calls one to three see 3, 2 and 1 and answer RETRY, the fourth sees 0 and
// answers DEQUEUE.
int GetEnergyCoefficientsOutboundTransaction::reInit(int) { return _retries-- > 0 ? RETRY : DEQUEUE; }
