/*
 * Carries one control request to a master and brings back its integer. send looks up the machine,
 * queues a transaction and returns the stored answer; do_command makes the exchange, sending the
 * parameters as one record before it turns the stream round to read. _answer starts as NoAnswer
 * and changes only after a successful read, so a failure at an earlier point is what send reports
 * without further bookkeeping.
 */
#include "api/common/ControlOutboundTransaction.h"

#include "api/common/CmdAuthentication.h"
#include "api/common/CtlParms.h"
#include "fwork/AllCommands.h"
#include "fwork/Machine.h"
#include "fwork/RouteDaemon.h"
#include "sdo/stream/QvStream.h"
#include "security/ClusterSecret.h"
#include "util/DebugFlags.h"
#include "util/dprintf.h"

ControlOutboundTransaction::ControlOutboundTransaction(CtlParms* p)
    : OutboundTransAction(ControlCmd, SockStream), _parms(p) {
    origin(QV_XactCommand);
    destination(QV_XactMaster);
    _parms->get_ref(nullptr);
    // The command number must be set before the sealing below, because the seal covers it.
    _parms->setCmd(ControlCmd);
    if (ClusterSecret::process() && enCryptData(_parms, _parms->encryptionData()) != 0)
        dprintfx(D_ALWAYS, "%s: The control parameters cannot be sealed.\n", dprintf_command());
}

ControlOutboundTransaction::~ControlOutboundTransaction() { _parms->rel_ref(nullptr); }

void ControlOutboundTransaction::do_command() {
    stream->encode();
    Element* e = _parms;
    if (!stream->route(e) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send the control parameters to %s.\n", dprintf_command(),
                 peerMachine() ? peerMachine()->name().data() : "");
        status_ = 0;
        return;
    }
    stream->decode();
    int ack = 0;
    if (!xdr_int(stream->xdrs(), &ack)) {
        dprintfx(D_ALWAYS, "%s: No answer to the control request from %s.\n", dprintf_command(),
                 peerMachine() ? peerMachine()->name().data() : "");
        status_ = 0;
        return;
    }
    _answer = ack;
    stream->skiprecord();
}

int ControlOutboundTransaction::reInit(int) { return DEQUEUE; }

int ControlOutboundTransaction::send(const char* host, CtlParms* p, int port) {
    Machine* m = host ? Machine::get_machine(host) : nullptr;
    if (m == nullptr || p == nullptr) return NoAnswer;
    auto* t = new ControlOutboundTransaction(p);
    // The queue's reference goes with the attempt; this one keeps the
    // answer readable afterwards.
    t->get_ref(nullptr);
    if (port < 0)
        m->queueStreamMaster(t);
    else
        m->queueTransaction(t, "master", port, SockStream);
    // Copied out first: the release that follows may destroy t, and with it the reference t holds
    // on the parameters.
    const int answer = t->answer();
    t->rel_ref(nullptr);
    return answer;
}
