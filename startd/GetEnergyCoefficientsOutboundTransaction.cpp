#include "startd/GetEnergyCoefficientsOutboundTransaction.h"

#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "startd/Startd.h"
#include "util/dprintf.h"

namespace {
constexpr uint64_t D_TRANS = 0x100000ULL;
}

GetEnergyCoefficientsOutboundTransaction::GetEnergyCoefficientsOutboundTransaction(int whom)
    : OutboundTransAction(GetEnergyCoEfficientsCmd, SockStream), to_whom(whom) {
    origin(QV_XactStartd);
    destination(whom == 2 ? QV_XactRegMgr : QV_XactResd);
    dprintfx(D_TRANS, "GetEnergyCoefficientsOutboundTransaction: Query coefficients from %s.\n",
             whom == 2 ? "region manager" : "resource manager");
}

GetEnergyCoefficientsOutboundTransaction::~GetEnergyCoefficientsOutboundTransaction() = default;

void GetEnergyCoefficientsOutboundTransaction::do_command() {
    const char* peer = peerMachine() ? peerMachine()->name().data() : "";
    dprintfx(D_TRANS, "%s: Enter, query data from %s\n", __PRETTY_FUNCTION__, peer);
    stream->encode();
    if (!stream->endofrecord(TRUE)) dprintfx(0x1, "GetEnergyCoefficients: Failed to send endofrecord.\n");
    stream->decode();
    int code = -2;
    stream->route(code);
    if (code == 0) {
        if (Startd* s = Startd::theStartd) s->isEnergyAware = 0;
        dprintfx(D_TRANS, "%s: The energy function is disabled!\n", __PRETTY_FUNCTION__);
    } else if (code == -1) {
        dprintfx(0x20000, "%s: The energy data is not ready in Region Manager, try later(%d).\n", __PRETTY_FUNCTION__,
                 code);
    }
    stream->skiprecord();
    dprintfx(D_TRANS, "Leave %s:\n", __PRETTY_FUNCTION__);
}

int GetEnergyCoefficientsOutboundTransaction::reInit(int) { return _retries-- > 0 ? RETRY : DEQUEUE; }
